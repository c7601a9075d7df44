"""What the MTA steps share: the list of checks, the mail the cases expect, the root's daemon, SMTP readiness, the bodies sent and the maildirs."""
import os
import random
import smtplib
import time

failures = []
# The mail that the cases leave in each mailbox, as (mailbox, test id, kind) -> messages: the
# totals at the end are derived from it, and a case whose mail is checked twice counts once.
expected_mail = {}


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def expect_mail(box, test_id, count=1, kind="copy"):
    """A case leaves count messages of this kind (a copy, a bounce, a notice) in box."""
    expected_mail[(box, test_id, kind)] = count


def mail_totals(boxes, mailbox):
    """Each mailbox holds the mail that the cases left there and nothing else; boxes are the
    mailboxes there are, mailbox(box) the messages in one."""
    expected = {}
    for (box, _, _), count in expected_mail.items():
        expected[box] = expected.get(box, 0) + count
    for box in sorted(set(boxes) | set(expected)):
        got = len(mailbox(box))
        check(got == expected.get(box, 0), f"{box} holds {expected.get(box, 0)} messages in all (found {got})")


def daemon_pid(ns_pid):
    """The MTA's daemon: the one child of unshare, PID 1 of the test's namespace."""
    with open(f"/proc/{ns_pid}/task/{ns_pid}/children") as f:
        children = f.read().split()
    return int(children[0]) if children else None


def wait_for(condition, seconds, pause=0.2):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(pause)
    return condition()


def smtp_ready(port):
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=5) as smtp:
            return smtp.noop()[0] == 250
    except (OSError, smtplib.SMTPException):
        return False


def lines_with_dots():
    return (
        "A body whose lines would trip a careless relay.\n"
        ".\n"
        "The line above holds a lone dot; a sendmail without -i would stop there.\n"
        "..\n"
        ".leading dot\n"
        "..two leading dots\n"
        "...\n"
        "From the start of a line\n"
        "\n"
        "last line\n"
    )


def big_body(from_lines):
    """A 1 MiB body of random lines, some beginning with "." (and with "From " when asked)."""
    rng = random.Random(5)
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:-"
    lines, size = [], 0
    while size < 1024 * 1024:
        line = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 77)))
        if rng.random() < 0.05:
            line = "." + line
        if from_lines and rng.random() < 0.02:
            line = "From " + line
        lines.append(line + "\n")
        size += len(line) + 1
    return "".join(lines)


def maildir(path, subfolders=("new", "cur")):
    """Every message in a maildir, as bytes."""
    found = []
    for sub in subfolders:
        folder = os.path.join(path, sub)
        if os.path.isdir(folder):
            for name in sorted(os.listdir(folder)):
                with open(os.path.join(folder, name), "rb") as f:
                    found.append(f.read())
    return found
