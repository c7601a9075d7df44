"""Sends real SMTP mail through the test root's Exim and checks every mailbox, the queue and the logs."""
import os
import re
import shutil
import signal
import smtplib
import subprocess
import sys
import time

import mta_checks
from mta_checks import big_body, check, failures, lines_with_dots, maildir

ROOT, PORT, WORK = sys.argv[1], int(sys.argv[2]), sys.argv[3]
NS_PID = int(os.environ["EXIM_TEST_NS_PID"])
MAIL = os.path.join(ROOT, "mail")
SYSLOG = os.path.join(WORK, "syslog")
SENDER = "sender@mta.test"
WAIT_SECONDS = 30


def daemon_pid():
    """The Exim daemon."""
    return mta_checks.daemon_pid(NS_PID)


def in_root(*argv, user=None, stdin=None):
    """A command chrooted in the root, inside the daemon's PID namespace so that it ends with the test."""
    cmd = ["nsenter", "--target", str(daemon_pid()), "--pid", "--", "chroot"]
    if user:
        cmd += ["--userspec", f"{user}:{user}"]
    cmd += [ROOT, *argv]
    return subprocess.run(cmd, capture_output=True, text=True, stdin=stdin)


def wait_for(condition, seconds=WAIT_SECONDS):
    return mta_checks.wait_for(condition, seconds)


def smtp_ready():
    return mta_checks.smtp_ready(PORT)


def message(test_id, recipients, body):
    headers = f"From: {SENDER}\nTo: {', '.join(recipients[:3])}\nSubject: {test_id}\nX-Test-Id: {test_id}\n\n"
    return (headers + body).replace("\n", "\r\n").encode("ascii")


def send(test_id, recipients, body, sender=SENDER):
    with smtplib.SMTP("127.0.0.1", PORT, timeout=30) as smtp:
        refused = smtp.sendmail(sender, recipients, message(test_id, recipients, body))
    named = ", ".join(recipients) if len(recipients) <= 3 else f"{len(recipients)} recipients"
    check(not refused, f"{test_id}: accepted over SMTP from <{sender}> for {named}")


def mailbox(box):
    return maildir(os.path.join(MAIL, box), ("new",))


def head(m):
    return m.split(b"\n\n", 1)[0] + b"\n"


def header(m, name):
    found = re.search(b"^" + name.encode() + b":(.*)$", head(m), re.M | re.I)
    return found.group(1).decode().strip() if found else None


def copies(box, test_id):
    tag = f"\nX-Test-Id: {test_id}\n".encode()
    return [m for m in mailbox(box) if tag in b"\n" + head(m) and not is_bounce(m)]


def is_bounce(m):
    return (header(m, "From") or "").lower().startswith("mail delivery system")


def bounces(test_id, box="sender"):
    tag = f"X-Test-Id: {test_id}".encode()
    return [m for m in mailbox(box) if is_bounce(m) and tag in m]


def queue():
    """The queue as (id, sender, frozen, recipients still to do)."""
    out = in_root("/usr/sbin/exim4", "-bp").stdout
    found = []
    for block in out.strip().split("\n\n"):
        lines = block.splitlines()
        if not lines:
            continue
        first = lines[0].split()
        todo = [ln.strip() for ln in lines[1:] if ln.strip() and not ln.strip().startswith("D ")]
        found.append((first[2], first[3], "*** frozen ***" in lines[0], todo))
    return found


def mainlog():
    path = os.path.join(ROOT, "var/log/exim4/mainlog")
    with open(path, errors="replace") as f:
        return f.read()


def syslog():
    with open(SYSLOG, errors="replace") as f:
        return f.read()


def expect_delivered(test_id, body, boxes, return_path=SENDER):
    wait_for(lambda: all(copies(b, test_id) for b in boxes))
    for box in boxes:
        got = copies(box, test_id)
        check(len(got) == 1, f"{test_id}: exactly one copy in {box} (found {len(got)})")
        if not got:
            continue
        check(got[0].split(b"\n\n", 1)[1] == body.encode(), f"{test_id}: body byte-identical in {box}")
        rp = header(got[0], "Return-Path")
        check(rp == f"<{return_path}>", f"{test_id}: Return-Path in {box} is <{return_path}> ({rp})")
        check(header(got[0], "Sender") is None and header(got[0], "From") == SENDER,
              f"{test_id}: From as sent and no Sender: added in {box}")


def expect_bounced(test_id, recipient, reason):
    wait_for(lambda: bounces(test_id))
    time.sleep(0.5)
    got = bounces(test_id)
    check(len(got) == 1, f"{test_id}: one bounce back to the sender (found {len(got)})")
    if got:
        text = got[0].decode("ascii", "replace")
        said = text.split("The following address(es) failed:", 1)[-1].split("------", 1)[0].strip()
        named = f"\n  {recipient}\n    {reason}" if reason else f"\n  {recipient}\n"
        check(header(got[0], "X-Failed-Recipients") == recipient and named in text,
              f"{test_id}: the bounce names {recipient}: {reason or 'no reason'} ({said[:200]!r})")
    return got


def routes_as_the_pipe_user():
    """The guide's check: vdrelay -t run as the pipe user reads the maps."""
    got = in_root("/usr/sbin/vdrelay", "-t", "info@a.test", "Joe@B.test", "team@c.test", user="vdrelay")
    expected = "jsmith\nalice\nmary@mta.test\n"
    check(got.returncode == 0 and got.stdout == expected,
          f"vdrelay -t as vdrelay lists the final recipients ({got.stdout!r}, {got.stderr!r})")


def deliveries():
    dots = lines_with_dots()
    # info@a.test is joe@a.test and sales@c.test; joe@a.test and joe@b.test are both jsmith:
    # two domains and an alias in one message, one copy each.
    send("dots", ["info@a.test", "joe@b.test"], dots)
    big = big_body(from_lines=True)
    # team@c.test is big@c.test and sales@c.test; big@c.test is alice.
    send("big", ["team@c.test", "big@c.test"], big)
    # 60 virtual users of jsmith: one run must get them all for one copy to arrive.
    send("many", [f"many{i}@a.test" for i in range(60)], "to sixty virtual users of one mailbox\n")
    send("dash", ["-dash@c.test"], "to a virtual user whose name begins with a dash\n")
    expect_delivered("dots", dots, ["jsmith", "mary"])
    expect_delivered("big", big, ["alice", "mary"])
    expect_delivered("many", "to sixty virtual users of one mailbox\n", ["jsmith"])
    expect_delivered("dash", "to a virtual user whose name begins with a dash\n", ["mary"])
    # Exim logs the first address of one delivery with "=>", the others of the same run with "->".
    log = mainlog_of("many")
    first = len(re.findall(r" => many\d+ <many\d+@a.test> R=vdrelay_domains T=vdrelay_pipe", log))
    others = len(re.findall(r" -> many\d+ <many\d+@a.test> R=vdrelay_domains T=vdrelay_pipe", log))
    check(first == 1 and others == 59, f"many: one run of vdrelay for all 60 ({first} =>, {others} ->)")


def mainlog_of(test_id):
    """The main log lines of the message whose Subject is test_id, by its queue id."""
    log = mainlog()
    ids = set(re.findall(r"^\S+ \S+ (\S+) <= .*T=\"" + re.escape(test_id) + '"', log, re.M))
    return "\n".join(ln for ln in log.splitlines() if any(f" {i} " in ln for i in ids))


def refusals():
    send("unknown", ["nobody@a.test"], "to a virtual user without a target\n")
    send("loop", ["loop1@b.test"], "to an alias that loops\n")
    expect_bounced("unknown", "nobody@a.test", "local delivery failed")
    expect_bounced("loop", "loop1@b.test", "local delivery failed")
    log = syslog()
    check("User nobody does not exist in virtual domain a.test." in log, "unknown: syslog says why")
    check("loop" in log.lower(), "loop: syslog says why")


def second_leg():
    # ghost@c.test maps to the local user ghost, whom the second leg does not know.
    send("ghost", ["ghost@c.test"], "to a mapped user unknown to local delivery\n")
    expect_bounced("ghost", "ghost@mta.test", "Unrouteable address")
    # The null sender: delivered with Return-Path <>, and its second-leg failure bounces to nobody.
    send("null", ["joe@a.test"], "a delivery report\n", sender="")
    expect_delivered("null", "a delivery report\n", ["jsmith"], return_path="")
    send("nullghost", ["ghost@c.test"], "a delivery report to a missing user\n", sender="")

    def frozen():
        return [q for q in queue() if q[2]]

    wait_for(lambda: frozen())
    held = frozen()
    check(len(held) == 1 and held[0][1] == "<>" and held[0][3] == ["ghost@mta.test"],
          f"nullghost: the failed report is frozen in the queue, not bounced ({held})")
    # A report that vdrelay refuses (67) is frozen too, in the first leg.
    send("nullunknown", ["nobody@a.test"], "a delivery report to an unknown virtual user\n", sender="")
    wait_for(lambda: len(frozen()) == 2)
    held = [q for q in frozen() if q[3] == ["nobody@a.test"]]
    check(len(held) == 1 and held[0][1] == "<>", f"nullunknown: the refused report is frozen, not bounced ({held})")


def temporary_failure():
    # No sendmail for vdrelay to run: vdrelay ends with 75.
    sendmail = os.path.join(ROOT, "usr/lib/sendmail")
    shutil.move(sendmail, sendmail + ".away")
    body = "held back until sendmail is back\n"
    try:
        send("deferred", ["later@c.test"], body)

        def waiting():
            return [q for q in queue() if not q[2] and q[3] == ["later@c.test"]]

        wait_for(lambda: "returned 75" in mainlog_of("deferred"))
        check(len(waiting()) == 1, "deferred: the message waits in the queue")
        log = mainlog_of("deferred")
        check(re.search(r"== later@c.test R=vdrelay_domains T=vdrelay_pipe defer .*returned 75", log) is not None,
              "deferred: Exim logs the 75 as a deferral")
        check(not copies("alice", "deferred") and not bounces("deferred"), "deferred: nothing delivered or bounced")
    finally:
        shutil.move(sendmail + ".away", sendmail)
    run = in_root("/usr/sbin/exim4", "-qf")
    check(run.returncode == 0, f"deferred: the queue run ends well ({run.stderr.strip()})")
    expect_delivered("deferred", body, ["alice"])


def reload_with_recipe():
    """The guide's recipe: the list from vdcheck, the router condition, then SIGHUP."""
    listing = in_root("/usr/sbin/vdcheck", "--recipients")
    check(listing.returncode in (0, 1) and "joe@a.test\n" in listing.stdout,
          f"vdcheck --recipients lists the deliverable addresses (exit {listing.returncode})")
    with open(os.path.join(ROOT, "etc/exim4/vdrelay_recipients"), "w") as f:
        f.write(listing.stdout)
    os.replace(os.path.join(ROOT, "etc/exim4/exim4.conf.recipe"), os.path.join(ROOT, "etc/exim4/exim4.conf"))
    os.kill(daemon_pid(), signal.SIGHUP)
    time.sleep(1)
    check(wait_for(smtp_ready), "the daemon takes mail again after SIGHUP")
    return listing.stdout.splitlines()


def use_config(name):
    shutil.copy(os.path.join(ROOT, f"etc/exim4/exim4.conf.{name}"), os.path.join(ROOT, "etc/exim4/exim4.conf"))
    os.kill(daemon_pid(), signal.SIGHUP)
    time.sleep(1)
    wait_for(smtp_ready)


def departures():
    """What each setting of the guide is for: the same mail with the setting changed."""
    body = "a departure from the guide\n"
    use_config("tainted")
    send("tainted", ["joe@a.test"], body)
    # The bounce names the address and no reason; the reason is in the main log only.
    expect_bounced("tainted", "joe@a.test", None)
    check("Tainted arg 2 for vdrelay_pipe transport command" in mainlog_of("tainted"),
          "tainted: the main log says the sender is a tainted argument")
    check(not copies("jsmith", "tainted"), "tainted: -f $sender_address delivers nothing")

    use_config("dashes")
    send("dashes", ["-dash@c.test", "joe@a.test"], body)
    wait_for(lambda: bounces("dashes"))
    time.sleep(0.5)
    got = bounces("dashes")
    check(len(got) == 1 and not copies("jsmith", "dashes") and not copies("mary", "dashes"),
          f"dashes: without -- a recipient beginning with - fails the whole run ({len(got)} bounce)")

    use_config("prefix")
    send("prefix", ["joe@a.test"], body)
    wait_for(lambda: copies("jsmith", "prefix") or bounces("prefix"))
    time.sleep(0.5)
    got = copies("jsmith", "prefix")
    # Exim's sendmail drops a leading "From " line: the copy is the same with the default prefix.
    check(len(got) == 1 and not got[0].startswith(b"From ") and b"\nFrom " not in head(got[0])
          and got[0].split(b"\n\n", 1)[1] == body.encode() and header(got[0], "Return-Path") == f"<{SENDER}>",
          "prefix: with the default From line the copy is still the message as sent")
    send("prefixnull", ["joe@a.test"], body, sender="")
    wait_for(lambda: copies("jsmith", "prefixnull"))
    got = copies("jsmith", "prefixnull")
    check(len(got) == 1 and header(got[0], "Return-Path") == "<>",
          "prefix: and the null sender stays null (the From line names MAILER-DAEMON)")

    use_config("suffix")
    send("suffix", ["joe@a.test"], body)
    wait_for(lambda: copies("jsmith", "suffix"))
    got = copies("jsmith", "suffix")
    check(len(got) == 1 and got[0].split(b"\n\n", 1)[1] == (body + "\n").encode(),
          "suffix: without message_suffix = the body gains a newline")

    use_config("batch")
    send("batch", [f"many{i}@a.test" for i in range(60)], body)
    wait_for(lambda: len(copies("jsmith", "batch")) >= 2)
    time.sleep(0.5)
    got = len(copies("jsmith", "batch"))
    check(got == 2, f"batch: batch_max = 50 splits 60 users of one mailbox into two runs, two copies ({got})")

    use_config("setsender")
    send("setsender", ["joe@a.test"], body)
    wait_for(lambda: copies("jsmith", "setsender"))
    got = copies("jsmith", "setsender")
    check(len(got) == 1 and header(got[0], "Return-Path") == "<vdrelay@mta.test>",
          "setsender: without untrusted_set_sender the -f of the pipe user is ignored")
    send("setnull", ["joe@a.test"], body, sender="")
    wait_for(lambda: copies("jsmith", "setnull"))
    got = copies("jsmith", "setnull")
    check(len(got) == 1 and header(got[0], "Return-Path") == "<>",
          "setsender: the null sender is taken from the pipe user all the same")

    use_config("fromcheck")
    send("fromcheck", ["joe@a.test"], body)
    wait_for(lambda: copies("jsmith", "fromcheck"))
    got = copies("jsmith", "fromcheck")
    check(len(got) == 1 and header(got[0], "Sender") == "<vdrelay@mta.test>",
          f"fromcheck: without local_from_check = false a Sender: header is added ({got and header(got[0], 'Sender')})")

    use_config("output")
    send("output", ["joe@a.test"], body)
    got = expect_bounced("output", "joe@a.test", None)
    check(bool(got) and b"generated during the delivery attempt" in got[0] and b"\nrcps 1\n" in got[0],
          "output: the bounce holds vdrelay's rcps line as the reason")
    check(len(copies("jsmith", "output")) == 1, "output: under return_output the message is delivered and bounced")

    use_config("retry")
    sendmail = os.path.join(ROOT, "usr/lib/sendmail")
    shutil.move(sendmail, sendmail + ".away")
    try:
        send("retry", ["later@c.test"], body)
        wait_for(lambda: bounces("retry"))
    finally:
        shutil.move(sendmail + ".away", sendmail)
    check(len(bounces("retry")) == 1 and not [q for q in queue() if q[3] == ["later@c.test"]],
          "retry: without a retry rule the 75 is a bounce, not a deferral")


def refusals_at_rcpt():
    listed = reload_with_recipe()
    check("nobody@a.test" not in listed and "loop1@b.test" not in listed, "the list leaves out the unknown and the loop")
    runs_before = syslog().count("nobody")
    with smtplib.SMTP("127.0.0.1", PORT, timeout=30) as smtp:
        smtp.ehlo()
        smtp.mail(SENDER)
        for rcpt in ["nobody@a.test", "loop1@b.test"]:
            code, text = smtp.rcpt(rcpt)
            check(code == 550 and text == b"unknown user",
                  f"recipe: RCPT TO:<{rcpt}> refused with 550 unknown user ({code} {text.decode()})")
        for rcpt in ["joe@a.test", "Info@A.Test"]:
            code, _ = smtp.rcpt(rcpt)
            check(code == 250, f"recipe: RCPT TO:<{rcpt}> accepted ({code})")
        smtp.data(message("mixed", ["joe@a.test", "nobody@a.test"], "one valid, one unknown\n"))
    expect_delivered("mixed", "one valid, one unknown\n", ["jsmith", "mary"])
    time.sleep(1)
    check(not bounces("mixed"), "recipe: no bounce for the refused recipients")
    check(syslog().count("nobody") == runs_before, "recipe: vdrelay did not run for the refused recipients")
    # A new list counts at once: Exim reads the file at every lookup.
    with open(os.path.join(ROOT, "etc/exim4/vdrelay_recipients"), "w") as f:
        f.write("".join(a + "\n" for a in listed if a != "joe@b.test"))
    with smtplib.SMTP("127.0.0.1", PORT, timeout=30) as smtp:
        smtp.ehlo()
        smtp.mail(SENDER)
        code, _ = smtp.rcpt("joe@b.test")
    check(code == 550, f"recipe: an address taken off the list is refused without a restart ({code})")


def nothing_else():
    time.sleep(1)
    left = queue()
    check(len(left) == 2 and all(q[2] for q in left), f"only the two frozen reports are left in the queue ({left})")
    expected = {"jsmith": 4, "mary": 4, "alice": 2, "sender": 3, "postmaster": 0}
    for box, count in expected.items():
        got = len(mailbox(box))
        check(got == count, f"{box} holds {count} messages in all (found {got})")
    check(not os.path.exists(os.path.join(MAIL, "vdrelay")), "nothing went to the pipe user")


started = time.time()
check(wait_for(smtp_ready), "the Exim daemon answers on 127.0.0.1")
routes_as_the_pipe_user()
deliveries()
refusals()
second_leg()
temporary_failure()
refusals_at_rcpt()
nothing_else()
departures()
print(f"exim integration: {len(failures)} failed ({time.time() - started:.1f} s of mail)")
sys.exit(1 if failures else 0)
