"""What the Postfix checks of both wirings share: commands in the root, SMTP mail, mailboxes, the queue, the log and the envelope sender's road."""
import contextlib
import json
import os
import re
import smtplib
import subprocess
import sys
import time

import mta_checks
from mta_checks import check, expect_mail, mail_totals, maildir

ROOT, PORT = sys.argv[1], int(sys.argv[2])
NS_PID = int(os.environ["POSTFIX_TEST_NS_PID"])
PIPE_USER = "vdrelay"
MAIL = os.path.join(ROOT, "mail")
MAILLOG = os.path.join(ROOT, "var/log/postfix.log")
SYSLOG = os.environ["POSTFIX_TEST_SYSLOG"]
SENDER = "sender@mta.test"
WAIT_SECONDS = 90
USER_MAP = "/var/internet/ip/127.0.0.1/virtusers.db"
DOMAIN_MAP = "/var/internet/ip/127.0.0.1/mail/virtdomains.db"


def daemon_pid():
    """Postfix's master."""
    return mta_checks.daemon_pid(NS_PID)


def in_root(*argv, user=None, stdin=None, check_status=False):
    """A command chrooted in the root, inside the master's PID namespace so that it ends with the
    test (and so that postfix(1) signals the right master); as a user of the root if given."""
    cmd = ["nsenter", "--target", str(daemon_pid()), "--pid", "--", "chroot", ROOT]
    if user:
        cmd += ["runuser", "-u", user, "--"]
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}
    return subprocess.run(cmd + list(argv), capture_output=True, text=True, input=stdin, env=env,
                          check=check_status)


def inside(path):
    return os.path.join(ROOT, path.lstrip("/"))


def smtp_ready():
    return mta_checks.smtp_ready(PORT)


def message(test_id, recipients, body, author=SENDER):
    headers = f"From: {author}\nTo: {', '.join(recipients)}\nSubject: {test_id}\nX-Test-Id: {test_id}\n\n"
    return (headers + body).replace("\n", "\r\n").encode("ascii")


def send(test_id, recipients, body):
    with smtplib.SMTP("127.0.0.1", PORT, timeout=30) as smtp:
        refused = smtp.sendmail(SENDER, recipients, message(test_id, recipients, body))
    named = ", ".join(recipients) if len(recipients) <= 3 else f"{len(recipients)} recipients"
    check(not refused, f"{test_id}: accepted over SMTP for {named}")


def mailbox(box):
    return maildir(os.path.join(MAIL, box))


def test_id_of(msg):
    found = re.search(rb"\nX-Test-Id: (\S+)\n", b"\n" + msg.split(b"\n\n", 1)[0] + b"\n")
    return found.group(1).decode() if found else None


def copies(box, test_id):
    return [m for m in mailbox(box) if test_id_of(m) == test_id]


def bounces(test_id, box="sender"):
    tag = f"X-Test-Id: {test_id}".encode()
    return [m for m in mailbox(box) if b"MAILER-DAEMON" in m.split(b"\n\n", 1)[0] and tag in m]


def wait_for(condition, seconds=WAIT_SECONDS):
    return mta_checks.wait_for(condition, seconds, pause=0.3)


def queue():
    out = in_root("postqueue", "-j", check_status=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def wait_queue_empty():
    return wait_for(lambda: not queue())


def queued(recipient, queue_name):
    """The messages in this queue that have this recipient."""
    return [m for m in queue() if m["queue_name"] == queue_name
            and recipient in [r["address"] for r in m["recipients"]]]


def flush():
    in_root("postqueue", "-f", check_status=True)


def postconf(*settings):
    in_root("postconf", *settings, check_status=True)


def reload():
    in_root("postfix", "reload", check_status=True)
    time.sleep(1)


@contextlib.contextmanager
def master_cf_changed(text, replacement):
    """The master.cf of the guide with one text of it replaced, for a run without a setting."""
    path = inside("/etc/postfix/master.cf")
    with open(path) as f:
        guide = f.read()
    if text not in guide:
        sys.exit(f"master.cf has no {text!r}")
    with open(path, "w") as f:
        f.write(guide.replace(text, replacement))
    reload()
    try:
        yield
    finally:
        with open(path, "w") as f:
            f.write(guide)
        reload()


def expect_delivered(test_id, body, boxes):
    wait_for(lambda: all(copies(b, test_id) for b in boxes))
    for box in boxes:
        expect_mail(box, test_id)
        got = copies(box, test_id)
        check(len(got) == 1, f"{test_id}: exactly one copy in {box} (found {len(got)})")
        if got:
            check(got[0].split(b"\n\n", 1)[1] == body.encode(), f"{test_id}: body byte-identical in {box}")


def expect_bounced(test_id, recipient, reason):
    expect_mail("sender", test_id, kind="bounce")
    wait_for(lambda: bounces(test_id))
    got = bounces(test_id)
    check(len(got) == 1, f"{test_id}: one bounce back to the sender (found {len(got)})")
    if got:
        text = got[0].decode("ascii", "replace")
        check(f"<{recipient}>: {reason}" in text and "Action: failed" in text and "Status: 5.1.1" in text,
              f"{test_id}: the bounce names {recipient} with '{reason}', failed with 5.1.1")


def maillog_since(offset):
    with open(MAILLOG, "rb") as f:
        f.seek(offset)
        return f.read().decode("ascii", "replace")


def maillog_size():
    return os.path.getsize(MAILLOG)


def syslog_size():
    return os.path.getsize(SYSLOG)


def syslog_since(offset):
    with open(SYSLOG, "rb") as f:
        f.seek(offset)
        return f.read().decode("ascii", "replace")


def rcpt_replies(recipients, sender=SENDER):
    with smtplib.SMTP("127.0.0.1", PORT, timeout=30) as smtp:
        smtp.ehlo()
        smtp.mail(sender)
        replies = [smtp.rcpt(r) for r in recipients]
        smtp.rset()
    return replies


def delivery_lines(log, recipient):
    """A delivery agent's lines for this original recipient: they have a relay and a status.
    smtpd's reject line names the recipient too, but has neither."""
    return [line for line in log.splitlines()
            if (f"to=<{recipient}>" in line or f"orig_to=<{recipient}>" in line) and "status=" in line]


def cut_short_copy(path):
    """The map at path, cut short as an interrupted copy leaves it, renamed into place as a copy
    that went live; the whole map is kept beside it, to be renamed back."""
    live = inside(path)
    whole = live + ".whole"
    os.link(live, whole)
    with open(whole, "rb") as f:
        data = f.read()
    with open(live + ".cut", "wb") as f:
        f.write(data[:len(data) // 2])
    os.chmod(live + ".cut", 0o644)
    os.rename(live + ".cut", live)
    return whole


def restore(path, whole):
    os.rename(whole, inside(path))


# The envelope sender's road: the null sender, a quoted sender, a local part beginning with
# "-", and bounces of what goes wrong after routing, which must reach the original sender once.
WRITER = "writer@mta.test"


def send_from(test_id, sender, recipients, body):
    """Sends with this envelope sender, as it stands between MAIL FROM's brackets."""
    try:
        with smtplib.SMTP("127.0.0.1", PORT, timeout=30) as smtp:
            refused = smtp.sendmail(f"<{sender}>", recipients, message(test_id, recipients, body, WRITER))
    except smtplib.SMTPException as error:
        refused = error
    check(not refused, f"{test_id}: accepted over SMTP from <{sender}> for {', '.join(recipients)} ({refused or 'ok'})")


def return_path(msg):
    for line in msg.split(b"\n\n", 1)[0].split(b"\n"):
        if line.startswith(b"Return-Path: "):
            return line[len(b"Return-Path: "):].decode("ascii", "replace")
    return None


def expect_return_path(test_id, box, expected):
    expect_mail(box, test_id)
    got = copies(box, test_id)
    paths = [return_path(m) for m in got]
    check(len(got) == 1 and paths == [expected], f"{test_id}: one copy in {box} with Return-Path {expected} ({paths})")


def mail_naming(test_id):
    """Every message in any mailbox that carries this test's X-Test-Id, as (mailbox, message)."""
    tag = f"X-Test-Id: {test_id}".encode()
    return [(box, m) for box in os.listdir(MAIL) for m in mailbox(box) if tag in m]


def sender_bounces(test_id):
    return bounces(test_id, box="writer")


def sender_road():
    """The same mail, and the same outcome, through either wiring."""
    send_from("sender-kept", WRITER, ["carol@c.test"], "the sender comes through\n")
    # ghost@c.test is ghostuser, whom local delivery does not know: a bounce after routing.
    send_from("ghost", WRITER, ["ghost@c.test"], "to a mapped user that local delivery does not know\n")
    send_from("null-sender", "", ["carol@c.test", "ghost@c.test"], "a bounce stays a bounce\n")
    send_from("quoted", '"a b"@example.org', ["carol@c.test"], "a sender with a quoted local part\n")
    send_from("dash", WRITER, ["-dash@c.test"], "to a virtual user whose name begins with a dash\n")
    send_from("bv", WRITER, ["verify@c.test"], "to an alias whose value begins with -bv@\n")
    wait_for(lambda: copies("carol", "bv") and copies("dave", "dash") and len(sender_bounces("ghost")) > 0)
    check(wait_queue_empty(), "sender: the queue drains")
    time.sleep(1)

    expect_return_path("sender-kept", "carol", f"<{WRITER}>")

    expect_mail("writer", "ghost", kind="bounce")
    ghost = sender_bounces("ghost")
    check(len(ghost) == 1, f"ghost: one bounce to the original sender (found {len(ghost)})")
    if ghost:
        text = ghost[0].decode("ascii", "replace")
        check("<ghostuser@mta.test>" in text and "Action: failed" in text,
              "ghost: the bounce names ghostuser@mta.test as failed")
    check([box for box, _ in mail_naming("ghost")] == ["writer"], "ghost: the bounce is the only mail it made")

    expect_return_path("null-sender", "carol", "<>")
    check([box for box, _ in mail_naming("null-sender")] == ["carol"],
          "null-sender: the failure of ghost@c.test bounces to nobody")

    expect_return_path("quoted", "carol", '<"a b"@example.org>')

    expect_return_path("dash", "dave", f"<{WRITER}>")
    check([box for box, _ in mail_naming("dash")] == ["dave"], "dash: delivered, and nothing else")

    expect_return_path("bv", "carol", f"<{WRITER}>")
    expect_mail("writer", "bv", kind="bounce")
    bv = sender_bounces("bv")
    check(len(bv) == 1 and b"<-bv@0.example>" in bv[0],
          f"bv: -bv@0.example, which routes nowhere, bounces once to the sender (found {len(bv)})")
    check(sorted(box for box, _ in mail_naming("bv")) == ["carol", "writer"],
          "bv: nothing reaches anyone else, no status report")


def totals():
    mail_totals(os.listdir(MAIL), mailbox)
