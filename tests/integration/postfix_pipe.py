"""Real SMTP mail through the test root's Postfix wired with the guide's pipe route: every mailbox, the queue and the log checked."""
import os
import smtplib
import sys
import time

import address_cases
import expansion_tree
from mta_checks import big_body, check, expect_mail, failures, lines_with_dots
from postfix_mail import (PIPE_USER, PORT, ROOT, SENDER, USER_MAP, WRITER, bounces, case_addresses, case_id, copies,
                          cut_short_copy, dangling_cause, delivery_lines, each_map_dangling, expect_bounced,
                          expect_cases_delivered, expect_delivered, expect_return_path, expect_tree_delivered, flush,
                          in_root, inside, maillog_since, maillog_size, master_cf_changed, message, postconf, queued,
                          rcpt_replies, reload, restore, send, send_cases, send_whole, sender_road, smtp_ready,
                          syslog_since, syslog_size, totals, wait_for, wait_queue_empty)

# pipe(8) reports vdrelay's 67 as this, whatever vdrelay's reason.
UNKNOWN = "user unknown"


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
    expect_bounced("unknown", "nobody@a.test", UNKNOWN)
    expect_bounced("loop", "loop1@b.test", UNKNOWN)


def extension():
    """Debian's recipient_delimiter is "+": Postfix hands joe+tag@a.test on whole, and vdrelay's
    -x + finds joe@a.test for it; the co-recipient is delivered with it."""
    offset = syslog_size()
    body = "to an address with an extension and a valid co-recipient\n"
    send("extension", ["joe+tag@a.test", "sales@c.test"], body)
    expect_delivered("extension", body, ["jsmith", "mary"])
    check(not bounces("extension"), "extension: no bounce")
    records = [line for line in syslog_since(offset).splitlines() if "Handed on from <sender@mta.test>" in line]
    check(len(records) == 1 and "joe+tag@a.test" in records[0] and ": 2 final recipients" in records[0],
          f"extension: vdrelay got joe+tag@a.test whole and handed on 2 final recipients ({records})")


def without_extensions():
    """Without -x vdrelay knows joe+tag@a.test as no user, refuses the run, and pipe(8) bounces
    the valid co-recipient with it."""
    with master_cf_changed("argv=/usr/sbin/vdrelay -x + -f", "argv=/usr/sbin/vdrelay -f"):
        send("no-x", ["joe+tag@a.test", "sales@c.test"], "without -x\n")
        wait_for(lambda: bounces("no-x"))
        check(wait_queue_empty(), "no-x: the queue drains")
    expect_mail("sender", "no-x", kind="bounce")
    got = bounces("no-x")
    text = got[0].decode("ascii", "replace") if got else ""
    check(len(got) == 1 and "<joe+tag@a.test>: user unknown" in text and "<sales@c.test>: user unknown" in text,
          f"no-x: without -x one bounce names both, the valid sales@c.test too (found {len(got)})")
    check(not copies("jsmith", "no-x") and not copies("mary", "no-x"), "no-x: nothing delivered")


def deferred_by_vdrelay(test_id, recipient, cause):
    """The message for recipient waits in the deferred queue with vdrelay's reason; no copy, no
    bounce."""
    wait_for(lambda: queued(recipient, "deferred"))
    held = queued(recipient, "deferred")
    check(len(held) == 1, f"{test_id}: the message waits in the deferred queue (found {len(held)})")
    if held:
        reason = held[0]["recipients"][0].get("delay_reason", "")
        check(cause in reason, f"{test_id}: deferred with vdrelay's reason ({reason})")
    check(not copies("jsmith", test_id) and not bounces(test_id), f"{test_id}: nothing delivered, nothing bounced")


def unreadable_map():
    """A user map left at mode 600 after a rebuild as root: vdrelay, run as the pipe user,
    cannot open it, and the message waits until the map is readable again."""
    os.chmod(inside(USER_MAP), 0o600)
    body = "held back while the user map cannot be read\n"
    send("unreadable", ["joe@a.test"], body)
    deferred_by_vdrelay("unreadable", "joe@a.test",
                        f"Cannot read map {USER_MAP} now (Permission denied), try again later")
    os.chmod(inside(USER_MAP), 0o644)
    flush()
    expect_delivered("unreadable", body, ["jsmith"])


def cut_short_map():
    """A user map cut short, as an interrupted copy leaves it, renamed into place: vdrelay sees
    that its pages end early, and the message waits until the whole map is back."""
    whole = cut_short_copy(USER_MAP)
    body = "held back while the user map is cut short\n"
    send("cut-short", ["joe@b.test"], body)
    deferred_by_vdrelay("cut-short", "joe@b.test",
                        f"Cannot read map {USER_MAP} now (the file ends before its last page")
    restore(USER_MAP, whole)
    flush()
    expect_delivered("cut-short", body, ["jsmith"])


def address_table():
    """The table of final addresses through the pipe route: vdrelay hands each final recipient to
    sendmail in its one form, and Postfix reads it back as the one address it names; what every
    route refuses vdrelay refuses (67), and pipe(8) bounces it with vdrelay's reason."""
    offset, syslog_offset = maillog_size(), syslog_size()
    refusals = address_cases.refusals()
    send_cases(case_addresses() + [address for address, _ in refusals])
    expect_cases_delivered()
    log, records = maillog_since(offset), syslog_since(syslog_offset)
    for address, reason in refusals:
        expect_bounced(case_id(address), address, UNKNOWN)
        check(f"to=<{address}>, relay=vdrelay" in log and f"status=bounced (user unknown. Command output: {reason} )"
              in log, f"cases: pipe(8) bounces {address} with vdrelay's reason: {reason}")
        check(reason in records, f"cases: vdrelay logs why {address} is refused")


def big_expansion():
    """The expansion tree: vdrelay hands the 900 addresses of fan.test to sendmail, Postfix hands
    them to vdrelay again in one run, and it hands on their 1,800 outside addresses."""
    send_whole("tree", [expansion_tree.WIDE], "to an alias of 900 users whose targets fan out\n")
    expect_tree_delivered("tree")


def dangling_links():
    """Each map a symbolic link to nothing: vdrelay defers (75) with its reason, and the message
    is delivered once after the link leads to the map again and the queue is flushed."""
    def held(path, address, boxes, test_id, body):
        send(test_id, [address], body)
        deferred_by_vdrelay(test_id, address, dangling_cause(path))

    each_map_dangling(held)


def temporary_failure():
    # Postfix's sendmail now refuses the pipe user, so vdrelay ends with 75.
    postconf("-e", f"authorized_submit_users = !{PIPE_USER}, static:anyone")
    body = "held back until sendmail takes mail again\n"
    send("deferred", ["later@c.test"], body)
    wait_for(lambda: queued("later@c.test", "deferred"))
    held = queued("later@c.test", "deferred")
    check(len(held) == 1, "deferred: the message waits in the deferred queue")
    if held:
        reason = held[0]["recipients"][0].get("delay_reason", "")
        check("temporary failure" in reason, f"deferred: pipe reports a temporary failure ({reason})")
    check(not copies("alice", "deferred"), "deferred: nothing delivered while sendmail refuses")

    postconf("-X", "authorized_submit_users")
    flush()
    expect_delivered("deferred", body, ["alice"])


def big_list():
    """The 1200 local users of crowd@c.test: one run of vdrelay, one copy each."""
    send("crowd", ["crowd@c.test"], "to a list of 1200\n")
    expect_mail("crowd", "crowd", 1200)
    check(wait_for(lambda: len(copies("crowd", "crowd")) >= 1200), "crowd: 1200 copies arrive")
    check(wait_queue_empty(), "crowd: the queue drains")
    got = copies("crowd", "crowd")
    delivered_to = sorted(m.split(b"\nDelivered-To: ", 1)[1].split(b"\n", 1)[0].decode() for m in got)
    check(delivered_to == [f"p{i:04d}@mta.test" for i in range(1200)],
          f"crowd: one copy for each member ({len(got)} copies, {len(set(delivered_to))} members)")


def without_recipient_table():
    """Before the table: vdrelay refuses the whole run at the unknown user, and pipe(8) gives
    that status to both recipients, so the valid one bounces with it."""
    send("mixed-open", ["joe@a.test", "nobody@a.test"], "to one known and one unknown virtual user\n")
    wait_for(lambda: bounces("mixed-open"))
    check(wait_queue_empty(), "mixed-open: the queue drains")
    expect_mail("sender", "mixed-open", kind="bounce")
    got = bounces("mixed-open")
    check(len(got) == 1, f"mixed-open: one bounce back to the sender (found {len(got)})")
    if got:
        text = got[0].decode("ascii", "replace")
        check("<joe@a.test>: user unknown" in text and "<nobody@a.test>: user unknown" in text,
              "mixed-open: the bounce names the valid joe@a.test as well as nobody@a.test")
    check(not copies("jsmith", "mixed-open"), "mixed-open: nothing reaches jsmith")


GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc", "maps.md")
EXAMPLE = "vdrelay-postfix-recipients"
GUIDE_TABLE = "/etc/postfix/vdrelay_recipients"
CROWD_TREE = (["crowd@c.test"] + [f"mid{m}@c.test" for m in range(8)] + [f"leaf{n}@c.test" for n in range(80)])


def guide_recipe():
    """The package's example script, as the guide names it, and the guide's main.cf line."""
    with open(GUIDE) as f:
        text = f.read()
    with open(os.path.join(os.path.dirname(GUIDE), "examples", EXAMPLE)) as f:
        script = f.read()
    setting = f"relay_recipient_maps = hash:{GUIDE_TABLE}"
    check(f"table={GUIDE_TABLE}\n" in script and f"/usr/share/doc/vdrelay/examples/{EXAMPLE}" in text
          and f"\n{setting}\n" in text, "the guide names the recipient table script and has its main.cf line")
    return script, setting


def install_recipient_table():
    script, setting = guide_recipe()
    path = f"/usr/local/sbin/{EXAMPLE}"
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
                      + ["carol@c.test", "ghost@c.test", "-dash@c.test", "verify@c.test"] + CROWD_TREE
                      # The table's addresses that vdrelay delivers, and the expansion tree's.
                      + case_addresses() + expansion_tree.addresses())
    check(listed == expected, f"the table lists the addresses vdrelay delivers ({len(listed)} lines)")
    check(not os.path.exists(ROOT + GUIDE_TABLE + ".list"), "the script leaves no list aside")
    postconf("-e", setting)
    reload()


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
    # Postfix takes joe+tag@a.test for the listed joe@a.test (recipient_delimiter = +), and
    # vdrelay's -x + delivers it.
    recipients = ["joe+tag@a.test", "nobody@a.test"]
    body = "to one known and one unknown virtual user\n"
    with smtplib.SMTP("127.0.0.1", PORT, timeout=30) as smtp:
        refused = smtp.sendmail(SENDER, recipients, message("table-mixed", recipients, body))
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
        handled = delivery_lines(log, rcpt)
        check(not handled, f"table: {rcpt} never reaches a delivery agent, vdrelay or bounce ({handled})")


def null_sender_forms():
    """What the pipe user's sendmail makes of the two spellings of the null sender."""
    for test_id, sender in (("null-empty", ""), ("null-brackets", "<>")):
        text = f"From: {WRITER}\nSubject: {test_id}\nX-Test-Id: {test_id}\n\nnull sender\n"
        got = in_root("/usr/sbin/sendmail", "-i", "-f", sender, "--", "nullbox@mta.test", user=PIPE_USER,
                      stdin=text)
        check(got.returncode == 0, f"{test_id}: sendmail as {PIPE_USER} takes -f {sender!r} ({got.stderr!r})")
    for test_id in ("null-empty", "null-brackets"):
        wait_for(lambda: copies("nullbox", test_id))
        expect_return_path(test_id, "nullbox", "<>")


def second_leg_senders():
    # The mail of the first tests came from SENDER, and so does every copy that vdrelay handed on.
    for box, test_id in (("jsmith", "dots"), ("mary", "dots"), ("alice", "big"), ("alice", "deferred"),
                         ("jsmith", "extension")):
        expect_return_path(test_id, box, f"<{SENDER}>")


def nothing_else():
    check(wait_queue_empty(), "the queue is empty at the end")
    time.sleep(1)
    totals()


started = time.time()
check(wait_for(smtp_ready), "the Postfix master answers on 127.0.0.1")
routes_as_the_pipe_user()
deliveries_and_refusals()
check(wait_queue_empty(), "the queue drains after deliveries and bounces")
extension()
without_extensions()
unreadable_map()
cut_short_map()
dangling_links()
address_table()
big_expansion()
temporary_failure()
big_list()
sender_road()
null_sender_forms()
second_leg_senders()
without_recipient_table()
with_recipient_table()
nothing_else()
print(f"postfix pipe route: {len(failures)} failed ({time.time() - started:.1f} s of mail)")
sys.exit(1 if failures else 0)
