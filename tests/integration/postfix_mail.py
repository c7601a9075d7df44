"""Sends real SMTP mail through the test root's Postfix and checks every mailbox, the queue and the log."""
import json
import os
import smtplib
import subprocess
import sys
import time

import mta_checks
from mta_checks import big_body, check, failures, lines_with_dots, maildir

ROOT, PORT = sys.argv[1], int(sys.argv[2])
NS_PID = int(os.environ["POSTFIX_TEST_NS_PID"])
PIPE_USER = "vdrelay"
MAIL = os.path.join(ROOT, "mail")
MAILLOG = os.path.join(ROOT, "var/log/postfix.log")
SENDER = "sender@mta.test"
WAIT_SECONDS = 90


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


def smtp_ready():
    return mta_checks.smtp_ready(PORT)


def send(test_id, recipients, body):
    headers = f"From: {SENDER}\nTo: {', '.join(recipients)}\nSubject: {test_id}\nX-Test-Id: {test_id}\n\n"
    data = (headers + body).replace("\n", "\r\n").encode("ascii")
    with smtplib.SMTP("127.0.0.1", PORT, timeout=30) as smtp:
        refused = smtp.sendmail(SENDER, recipients, data)
    named = ", ".join(recipients) if len(recipients) <= 3 else f"{len(recipients)} recipients"
    check(not refused, f"{test_id}: accepted over SMTP for {named}")


def mailbox(box):
    return maildir(os.path.join(MAIL, box))


def copies(box, test_id):
    tag = f"\nX-Test-Id: {test_id}\n".encode()
    return [m for m in mailbox(box) if tag in m.split(b"\n\n", 1)[0] + b"\n"]


def bounces(test_id):
    tag = f"X-Test-Id: {test_id}".encode()
    return [m for m in mailbox("sender") if b"MAILER-DAEMON" in m.split(b"\n\n", 1)[0] and tag in m]


def wait_for(condition):
    return mta_checks.wait_for(condition, WAIT_SECONDS, pause=0.3)


def queue():
    out = in_root("postqueue", "-j", check_status=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def wait_queue_empty():
    return wait_for(lambda: not queue())


def expect_delivered(test_id, body, boxes):
    wait_for(lambda: all(copies(b, test_id) for b in boxes))
    for box in boxes:
        got = copies(box, test_id)
        check(len(got) == 1, f"{test_id}: exactly one copy in {box} (found {len(got)})")
        if got:
            check(got[0].split(b"\n\n", 1)[1] == body.encode(), f"{test_id}: body byte-identical in {box}")


def expect_bounced(test_id, recipient):
    wait_for(lambda: bounces(test_id))
    got = bounces(test_id)
    check(len(got) == 1, f"{test_id}: one bounce back to the sender (found {len(got)})")
    if got:
        text = got[0].decode("ascii", "replace")
        check(f"<{recipient}>: user unknown" in text and "Action: failed" in text and "Status: 5.1.1" in text,
              f"{test_id}: the bounce names {recipient} as an unknown user, failed with 5.1.1")


def routes_as_the_pipe_user():
    """The guide's check: vdrelay -t run as the pipe user reads the maps."""
    got = in_root("/usr/sbin/vdrelay", "-t", "info@a.test", "Joe@B.test", "team@c.test", user=PIPE_USER)
    expected = "jsmith\nalice\nmary@mta.test\n"
    check(got.returncode == 0 and got.stdout == expected,
          f"vdrelay -t as {PIPE_USER} lists the final recipients ({got.stdout!r}, {got.stderr!r})")


def deliveries_and_refusals():
    dots = lines_with_dots()
    # info@a.test is joe@a.test and sales@c.test; joe@a.test and joe@b.test are both jsmith.
    send("dots", ["info@a.test", "joe@b.test"], dots)
    big = big_body(from_lines=False)
    # team@c.test is big@c.test and sales@c.test; big@c.test is alice.
    send("big", ["team@c.test", "big@c.test"], big)
    send("unknown", ["nobody@a.test"], "to a virtual user without a target\n")
    send("loop", ["loop1@b.test"], "to an alias that loops\n")
    # 60 virtual users of jsmith: one run must get them all for one copy to arrive.
    many = [f"many{i}@a.test" for i in range(60)]
    send("many", many, "to sixty virtual users of one mailbox\n")
    expect_delivered("dots", dots, ["jsmith", "mary"])
    expect_delivered("many", "to sixty virtual users of one mailbox\n", ["jsmith"])
    expect_delivered("big", big, ["alice", "mary"])
    expect_bounced("unknown", "nobody@a.test")
    expect_bounced("loop", "loop1@b.test")


def temporary_failure():
    # Postfix's sendmail now refuses the pipe user, so vdrelay ends with 75.
    in_root("postconf", "-e", f"authorized_submit_users = !{PIPE_USER}, static:anyone", check_status=True)
    body = "held back until sendmail takes mail again\n"
    send("deferred", ["later@c.test"], body)

    def deferred():
        return [m for m in queue() if m["queue_name"] == "deferred"]

    wait_for(deferred)
    held = deferred()
    check(len(held) == 1 and [r["address"] for r in held[0]["recipients"]] == ["later@c.test"],
          "deferred: the message waits in the deferred queue")
    if held:
        reason = held[0]["recipients"][0].get("delay_reason", "")
        check("temporary failure" in reason, f"deferred: pipe reports a temporary failure ({reason})")
    check(not copies("alice", "deferred"), "deferred: nothing delivered while sendmail refuses")

    in_root("postconf", "-X", "authorized_submit_users", check_status=True)
    in_root("postqueue", "-f", check_status=True)
    expect_delivered("deferred", body, ["alice"])


def maillog_since(offset):
    with open(MAILLOG, "rb") as f:
        f.seek(offset)
        return f.read().decode("ascii", "replace")


def maillog_size():
    return os.path.getsize(MAILLOG)


def without_recipient_table():
    """Before the table: vdrelay refuses the whole run at the unknown user, and pipe(8) gives
    that status to both recipients, so the valid one bounces with it."""
    send("mixed-open", ["joe@a.test", "nobody@a.test"], "to one known and one unknown virtual user\n")
    wait_for(lambda: bounces("mixed-open"))
    check(wait_queue_empty(), "mixed-open: the queue drains")
    got = bounces("mixed-open")
    check(len(got) == 1, f"mixed-open: one bounce back to the sender (found {len(got)})")
    if got:
        text = got[0].decode("ascii", "replace")
        check("<joe@a.test>: user unknown" in text and "<nobody@a.test>: user unknown" in text,
              "mixed-open: the bounce names the valid joe@a.test as well as nobody@a.test")
    check(not copies("jsmith", "mixed-open"), "mixed-open: nothing reaches jsmith")


GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc", "maps.md")
GUIDE_TABLE = "/etc/postfix/vdrelay_recipients"


def guide_recipe():
    """The guide's script and its main.cf line, word for word."""
    with open(GUIDE) as f:
        text = f.read()
    start = text.index("```sh\n#!/bin/sh\n# Rebuilds Postfix's table") + len("```sh\n")
    script = text[start:text.index("```", start)]
    setting = f"relay_recipient_maps = hash:{GUIDE_TABLE}"
    check(f"table={GUIDE_TABLE}\n" in script and f"\n{setting}\n" in text,
          "the guide has the recipient table script and its main.cf line")
    return script, setting


def install_recipient_table():
    script, setting = guide_recipe()
    path = "/usr/local/sbin/vdrelay-recipients"
    with open(ROOT + path, "w") as f:
        f.write(script)
    os.chmod(ROOT + path, 0o755)
    got = in_root(path)
    # The tree's looping alias is an error of the maps: the script says so and builds the table.
    check(got.returncode == 0 and "the maps have errors" in got.stderr,
          f"the guide's script builds the table ({got.returncode}, {got.stderr!r})")
    with open(ROOT + GUIDE_TABLE) as f:
        listed = [line.split()[0] for line in f]
    expected = sorted(["big@c.test", "info@a.test", "info@b.test", "joe@a.test", "joe@b.test", "later@c.test",
                       "sales@c.test", "team@c.test"] + [f"many{i}@a.test" for i in range(60)]
                      # The sender road's users and alias; -dash@c.test sorts first.
                      + ["carol@c.test", "ghost@c.test", "-dash@c.test", "verify@c.test"])
    check(listed == expected, f"the table lists the addresses vdrelay delivers ({len(listed)} lines)")
    check(not os.path.exists(ROOT + GUIDE_TABLE + ".list"), "the script leaves no list aside")
    in_root("postconf", "-e", setting, check_status=True)
    in_root("postfix", "reload", check_status=True)
    time.sleep(2)


def rcpt_replies(recipients):
    with smtplib.SMTP("127.0.0.1", PORT, timeout=30) as smtp:
        smtp.ehlo()
        smtp.mail(SENDER)
        replies = [smtp.rcpt(r) for r in recipients]
        smtp.rset()
    return replies


def with_recipient_table():
    install_recipient_table()
    offset = maillog_size()
    for rcpt, (code, text) in zip(["nobody@a.test", "loop1@b.test"], rcpt_replies(["nobody@a.test",
                                                                                  "loop1@b.test"])):
        text = text.decode("ascii", "replace")
        check(code == 550 and text.startswith("5.1.1 "), f"table: RCPT TO {rcpt} gets 550 5.1.1 ({code} {text})")
    dots = lines_with_dots()
    send("table-dots", ["info@a.test", "joe@b.test"], dots)
    expect_delivered("table-dots", dots, ["jsmith", "mary"])
    headers = f"From: {SENDER}\nTo: joe@a.test, nobody@a.test\nSubject: table-mixed\nX-Test-Id: table-mixed\n\n"
    body = "to one known and one unknown virtual user\n"
    with smtplib.SMTP("127.0.0.1", PORT, timeout=30) as smtp:
        refused = smtp.sendmail(SENDER, ["joe@a.test", "nobody@a.test"],
                                (headers + body).replace("\n", "\r\n").encode("ascii"))
    check(list(refused) == ["nobody@a.test"] and refused["nobody@a.test"][0] == 550,
          f"table-mixed: only nobody@a.test is refused at RCPT ({refused})")
    expect_delivered("table-mixed", body, ["jsmith"])
    check(wait_queue_empty(), "table: the queue drains")
    time.sleep(1)
    check(not bounces("table-mixed") and not bounces("table-dots"), "table: no bounce is generated")
    log = maillog_since(offset)
    for rcpt in ("nobody@a.test", "loop1@b.test"):
        check(f"<{rcpt}>: Recipient address rejected: User unknown in relay recipient table" in log,
              f"table: smtpd logs the refusal of {rcpt}")
        # smtpd's reject line names it too; a delivery agent's line has a relay and a status.
        handled = [line for line in log.splitlines() if f"to=<{rcpt}>" in line and "status=" in line]
        check(not handled, f"table: {rcpt} never reaches a delivery agent, vdrelay or bounce ({handled})")


def nothing_else():
    check(wait_queue_empty(), "the queue is empty at the end")
    time.sleep(1)
    expected = {"jsmith": 4, "mary": 3, "alice": 2, "sender": 3, "postmaster": 0}
    for box, count in expected.items():
        got = len(mailbox(box))
        check(got == count, f"{box} holds {count} messages in all (found {got})")


# The envelope sender's road through vdrelay: pipe(8) passes it with -f, and the null sender
# as an empty argument; vdrelay hands it to sendmail, and "--" ends sendmail's options.
WRITER = "writer@mta.test"


def send_from(test_id, sender, recipients, body):
    """Sends with this envelope sender, as it stands between MAIL FROM's brackets."""
    headers = f"From: {WRITER}\nTo: {', '.join(recipients)}\nSubject: {test_id}\nX-Test-Id: {test_id}\n\n"
    data = (headers + body).replace("\n", "\r\n").encode("ascii")
    try:
        with smtplib.SMTP("127.0.0.1", PORT, timeout=30) as smtp:
            refused = smtp.sendmail(f"<{sender}>", recipients, data)
    except smtplib.SMTPException as error:
        refused = error
    check(not refused, f"{test_id}: accepted over SMTP from <{sender}> for {', '.join(recipients)} ({refused or 'ok'})")


def return_path(message):
    for line in message.split(b"\n\n", 1)[0].split(b"\n"):
        if line.startswith(b"Return-Path: "):
            return line[len(b"Return-Path: "):].decode("ascii", "replace")
    return None


def expect_return_path(test_id, box, expected):
    got = copies(box, test_id)
    paths = [return_path(m) for m in got]
    check(len(got) == 1 and paths == [expected], f"{test_id}: one copy in {box} with Return-Path {expected} ({paths})")


def mail_naming(test_id):
    """Every message in any mailbox that carries this test's X-Test-Id, as (mailbox, message)."""
    tag = f"X-Test-Id: {test_id}".encode()
    return [(box, m) for box in os.listdir(MAIL) for m in mailbox(box) if tag in m]


def sender_bounces(test_id):
    return [m for m in mailbox("writer") if b"MAILER-DAEMON" in m.split(b"\n\n", 1)[0]
            and f"X-Test-Id: {test_id}".encode() in m]


def null_sender_forms():
    """What the pipe user's sendmail makes of the two spellings of the null sender."""
    for test_id, sender in (("null-empty", ""), ("null-brackets", "<>")):
        message = f"From: {WRITER}\nSubject: {test_id}\nX-Test-Id: {test_id}\n\nnull sender\n"
        got = in_root("/usr/sbin/sendmail", "-i", "-f", sender, "--", "nullbox@mta.test", user=PIPE_USER,
                      stdin=message)
        check(got.returncode == 0, f"{test_id}: sendmail as {PIPE_USER} takes -f {sender!r} ({got.stderr!r})")
    for test_id in ("null-empty", "null-brackets"):
        wait_for(lambda: copies("nullbox", test_id))
        expect_return_path(test_id, "nullbox", "<>")


def sender_road():
    send_from("sender-kept", WRITER, ["carol@c.test"], "the sender comes through\n")
    # ghost@c.test is ghostuser, whom local delivery does not know: the second leg bounces.
    send_from("ghost", WRITER, ["ghost@c.test"], "to a mapped user that local delivery does not know\n")
    send_from("null-sender", "", ["carol@c.test", "ghost@c.test"], "a bounce stays a bounce\n")
    send_from("quoted", '"a b"@example.org', ["carol@c.test"], "a sender with a quoted local part\n")
    send_from("dash", WRITER, ["-dash@c.test"], "to a virtual user whose name begins with a dash\n")
    send_from("bv", WRITER, ["verify@c.test"], "to an alias whose value begins with -bv@\n")
    null_sender_forms()
    wait_for(lambda: copies("carol", "bv") and copies("dave", "dash") and len(sender_bounces("ghost")) > 0)
    check(wait_queue_empty(), "sender: the queue drains")
    time.sleep(1)

    expect_return_path("sender-kept", "carol", f"<{WRITER}>")
    # The mail of the first tests came from SENDER, and so does every copy that vdrelay handed on.
    for box, test_id in (("jsmith", "dots"), ("mary", "dots"), ("alice", "big"), ("alice", "deferred")):
        expect_return_path(test_id, box, f"<{SENDER}>")

    ghost = sender_bounces("ghost")
    check(len(ghost) == 1, f"ghost: one bounce to the original sender (found {len(ghost)})")
    if ghost:
        text = ghost[0].decode("ascii", "replace")
        check("<ghostuser@mta.test>" in text and "Action: failed" in text,
              "ghost: the bounce names ghostuser@mta.test as failed")
    check([box for box, _ in mail_naming("ghost")] == ["writer"], "ghost: the bounce is the only mail it made")

    expect_return_path("null-sender", "carol", "<>")
    check([box for box, _ in mail_naming("null-sender")] == ["carol"],
          "null-sender: its second-leg failure bounces to nobody")

    expect_return_path("quoted", "carol", '<"a b"@example.org>')

    expect_return_path("dash", "dave", f"<{WRITER}>")
    check([box for box, _ in mail_naming("dash")] == ["dave"], "dash: delivered, and nothing else")

    expect_return_path("bv", "carol", f"<{WRITER}>")
    bv = sender_bounces("bv")
    check(len(bv) == 1 and b"<-bv@0.example>" in bv[0],
          f"bv: -bv@0.example, which routes nowhere, bounces once to the sender (found {len(bv)})")
    check(sorted(box for box, _ in mail_naming("bv")) == ["carol", "writer"],
          "bv: nothing reaches anyone else, no status report")


def sender_totals():
    expected = {"carol": 4, "dave": 1, "writer": 2, "nullbox": 2}
    for box, count in expected.items():
        got = len(mailbox(box))
        check(got == count, f"{box} holds {count} messages in all (found {got})")


started = time.time()
check(wait_for(smtp_ready), "the Postfix master answers on 127.0.0.1")
routes_as_the_pipe_user()
deliveries_and_refusals()
check(wait_queue_empty(), "the queue drains after deliveries and bounces")
temporary_failure()
sender_road()
without_recipient_table()
with_recipient_table()
nothing_else()
sender_totals()
print(f"postfix integration: {len(failures)} failed ({time.time() - started:.1f} s of mail)")
sys.exit(1 if failures else 0)
