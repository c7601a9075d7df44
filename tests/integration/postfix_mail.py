"""What the Postfix checks of both wirings share: commands in the root, SMTP mail, mailboxes, the queue, the log and the envelope sender's road."""
import contextlib
import json
import os
import re
import smtplib
import subprocess
import sys
import time

import address_cases
import expansion_tree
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
# The aliases of a.test and b.test.
ALIAS_MAP = "/var/internet/ip/192.0.2.1/mail/mail.aliases.db"
# What the recorder of the outside domain wrote down (postfix_setup.py).
RECORDED = os.path.join(MAIL, "recorded")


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
    # The whole header line: one test's id may begin another's.
    tag = f"\nX-Test-Id: {test_id}\n".encode()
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
    # The whole header line: one test's id may begin another's.
    tag = f"\nX-Test-Id: {test_id}\n".encode()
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


# The table of final addresses that a parser would misread (address_cases.py): each case's mail
# is delivered to the recorder, which writes down the recipients as Postfix holds them.
CASE_BODY = "to a final address that a parser would misread\n"


def case_addresses():
    """The recipients of the cases that are delivered."""
    return [address for address, _ in address_cases.deliveries()]


def case_id(address):
    return "case-" + address.split("@")[0]


def recorded(test_id):
    """The recipients that reached the recorder with this test's mail, as bytes."""
    try:
        with open(RECORDED, "rb") as f:
            lines = f.read().split(b"\n")
    except FileNotFoundError:
        return []
    tag = test_id.encode() + b"\t"
    return [line[len(tag):] for line in lines if line.startswith(tag)]


def send_cases(addresses):
    for address in addresses:
        send(case_id(address), [address], CASE_BODY)


def expect_cases_delivered():
    """Each case reaches exactly the addresses it names, each once, byte for byte; nothing else
    of its mail anywhere, no bounce."""
    wanted = {address: sorted(a.encode() for a in delivered)
              for address, delivered in address_cases.deliveries()}
    wait_for(lambda: all(len(recorded(case_id(a))) >= len(w) for a, w in wanted.items()))
    check(wait_queue_empty(), "cases: the queue drains")
    time.sleep(1)
    for address, want in wanted.items():
        got = sorted(recorded(case_id(address)))
        check(got == want, f"cases: {address} delivered to {want}, each once ({got})")
        check(not mail_naming(case_id(address)), f"cases: {address} leaves nothing in any mailbox, no bounce")


# A map that is a symbolic link to a file that is gone, as a map tree moved away under its link
# leaves it: every route defers what needs the map, and delivers it once after the repair.
DANGLING_CAUSE = "a symbolic link on its way leads to nothing"
# Each map with the address that needs it, the mailboxes that address reaches and the test's id.
DANGLING = [(DOMAIN_MAP, "joe@a.test", ["jsmith"], "dangling-domains"),
            (USER_MAP, "joe@b.test", ["jsmith"], "dangling-users"),
            (ALIAS_MAP, "info@b.test", ["jsmith", "mary"], "dangling-aliases")]


def dangling_cause(path):
    return f"Cannot read map {path} now ({DANGLING_CAUSE}), try again later"


def each_map_dangling(while_dangling):
    """Each map in turn becomes a symbolic link to a name where nothing is, while
    while_dangling(path, address, boxes, test_id, body) sends the mail and sees it held; then the
    link's target comes back, the queue is flushed and the mail is delivered once; then the map
    is a file again."""
    for path, address, boxes, test_id in DANGLING:
        body = f"held back while {path} leads to nothing\n"
        live = inside(path)
        os.rename(live, live + ".target")
        os.symlink(os.path.basename(live) + ".gone", live)
        try:
            while_dangling(path, address, boxes, test_id, body)
        finally:
            os.rename(live + ".target", live + ".gone")
        flush()
        expect_delivered(test_id, body, boxes)
        os.rename(live + ".gone", live)
        check(not bounces(test_id), f"{test_id}: nothing bounced")


def send_whole(test_id, recipients, body):
    """Sends one message; a refusal at any stage of the dialogue is a failed check."""
    try:
        with smtplib.SMTP("127.0.0.1", PORT, timeout=60) as smtp:
            refused = smtp.sendmail(SENDER, recipients, message(test_id, recipients, body))
    except smtplib.SMTPException as error:
        refused = error
    check(not refused, f"{test_id}: accepted over SMTP ({refused or 'ok'})")


def expect_tree_delivered(test_id):
    """Every final recipient of the expansion tree reached once, byte for byte; no bounce."""
    want = [a.encode() for a in expansion_tree.delivered()]
    wait_for(lambda: len(recorded(test_id)) >= len(want), 180)
    check(wait_queue_empty(), f"{test_id}: the queue drains")
    time.sleep(1)
    got = sorted(recorded(test_id))
    check(got == want, f"{test_id}: {len(want)} copies, one for each final recipient "
                       f"({len(got)} arrived, {len(set(got))} different)")
    check(not mail_naming(test_id), f"{test_id}: nothing in any mailbox, no bounce")
