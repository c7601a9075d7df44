"""Real SMTP mail through the test root's Postfix wired with the guide's socketmap route: every mailbox, the queue and the log checked."""
import os
import shutil
import signal
import smtplib
import sys
import threading
import time

import address_cases
import expansion_tree
from mta_checks import big_body, check, expect_mail, failures, lines_with_dots
from postfix_mail import (DANGLING_CAUSE, DOMAIN_MAP, PORT, ROOT, SENDER, USER_MAP, bounces, case_addresses, copies,
                          cut_short_copy, delivery_lines, each_map_dangling, expect_bounced, expect_cases_delivered,
                          expect_delivered, expect_tree_delivered, flush, in_root, inside, mailbox, maillog_since,
                          maillog_size, master_cf_changed, message, postconf, queue, queued, rcpt_replies, reload,
                          restore, send, send_cases, send_whole, sender_road, smtp_ready, syslog_since, syslog_size,
                          test_id_of, totals, wait_for, wait_queue_empty)

# cleanup's answer for an address of a virtual domain that the socketmap does not know.
UNKNOWN = "User unknown in virtual alias table"
SOCKETMAP = "socketmap:unix:private/vdrelay-socketmap:address"
PROGRAM = "/usr/sbin/vdrelay-socketmap"
CROWD_ALIASES = "/var/internet/ip/192.0.2.2/mail/mail.aliases.db"


def socketmap_processes():
    """The vdrelay-socketmap processes that spawn(8) started in the root."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{pid}/root") == ROOT and os.readlink(f"/proc/{pid}/exe") == inside(PROGRAM):
                found.append(int(pid))
        except OSError:
            pass
    return found


GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc", "maps.md")
GUIDE_CHECK = f"cd /var/spool/postfix && postmap -q info@example.com {SOCKETMAP}"


def guide_check():
    """The guide's check: postmap -q, from the queue directory, asks the program as Postfix does."""
    with open(GUIDE) as f:
        check(f"\n{GUIDE_CHECK}\n" in f.read(), "the guide has the check with postmap -q")
    got = in_root("sh", "-c", GUIDE_CHECK.replace("info@example.com", "info@a.test"))
    check(got.returncode == 0 and got.stdout == "jsmith,mary@mta.test\n",
          f"postmap -q from the queue directory gets the final recipients ({got.stdout!r}, {got.stderr!r})")


def deliveries():
    dots = lines_with_dots()
    # info@a.test is joe@a.test and sales@c.test; joe@a.test and joe@b.test are both jsmith:
    # with enable_original_recipient = no cleanup keeps one copy.
    send("dots", ["info@a.test", "joe@b.test"], dots)
    big = big_body(from_lines=False)
    # team@c.test is big@c.test and Sales@C.test (nested aliases); big@c.test is alice.
    send("big", ["team@c.test", "big@c.test"], big)
    many = [f"many{i}@a.test" for i in range(60)]
    send("many", many, "to sixty virtual users of one mailbox\n")
    expect_delivered("dots", dots, ["jsmith", "mary"])
    expect_delivered("many", "to sixty virtual users of one mailbox\n", ["jsmith"])
    expect_delivered("big", big, ["alice", "mary"])
    check(wait_queue_empty(), "deliveries: the queue drains")
    check(not bounces("dots") and not bounces("big") and not bounces("many"), "deliveries: no bounce")


def refused_at_rcpt():
    """smtpd asks the program at RCPT: the unknown user and the loop never enter the queue."""
    log_offset, syslog_offset = maillog_size(), syslog_size()
    refused = ["nobody@a.test", "loop1@b.test"]
    for rcpt, (code, text) in zip(refused, rcpt_replies(refused)):
        text = text.decode("ascii", "replace")
        check(code == 550 and text == f"5.1.1 <{rcpt}>: Recipient address rejected: {UNKNOWN}",
              f"rcpt: RCPT TO {rcpt} gets 550 5.1.1 ({code} {text})")
    time.sleep(1)
    log = maillog_since(log_offset)
    for rcpt in refused:
        check(f"NOQUEUE: reject: RCPT from unknown[127.0.0.1]: 550 5.1.1 <{rcpt}>" in log,
              f"rcpt: smtpd logs the refusal of {rcpt}, before any queue file")
        check(not delivery_lines(log, rcpt), f"rcpt: {rcpt} never reaches a delivery agent or a bounce")
    records = syslog_since(syslog_offset)
    check("vdrelay-socketmap[" in records and "Alias loop detected" in records,
          "rcpt: the program logs the loop, as the maps' content")
    check("nobody@a.test" not in records, "rcpt: an address the maps simply do not know is not logged")


def extension():
    """smtpd and cleanup ask for joe+tag@a.test whole; the program's -x + finds joe@a.test."""
    body = "to an address with an extension and a valid co-recipient\n"
    send("extension", ["joe+tag@a.test", "sales@c.test"], body)
    expect_delivered("extension", body, ["jsmith", "mary"])
    got = copies("jsmith", "extension")
    check(got and b"\nDelivered-To: jsmith@mta.test\n" in got[0], "extension: the copy is jsmith's, no extension")


def without_extensions():
    """Postfix asks a socketmap for the whole address only: without the program's -x,
    joe+tag@a.test is an unknown user."""
    with master_cf_changed("argv=/usr/sbin/vdrelay-socketmap -x +", "argv=/usr/sbin/vdrelay-socketmap"):
        ((code, text),) = rcpt_replies(["joe+tag@a.test"])
    check(code == 550 and text.startswith(b"5.1.1 <joe+tag@a.test>"),
          f"no-x: without -x RCPT TO joe+tag@a.test gets 550 5.1.1 ({code} {text})")


def local_submission():
    """sendmail in the root: cleanup routes each recipient on its own, the valid one delivered
    and only the unknown one bounced. cleanup asks in the case the sender wrote."""
    text = f"From: {SENDER}\nSubject: local-mixed\nX-Test-Id: local-mixed\n\na valid and an unknown recipient\n"
    got = in_root("/usr/sbin/sendmail", "-i", "-f", SENDER, "--", "Joe@A.Test", "nobody@a.test", stdin=text)
    check(got.returncode == 0, f"local-mixed: sendmail takes the message ({got.stderr!r})")
    expect_delivered("local-mixed", "a valid and an unknown recipient\n", ["jsmith"])
    expect_bounced("local-mixed", "nobody@a.test", UNKNOWN)
    got = bounces("local-mixed")
    finals = [line for line in got[0].decode("ascii", "replace").splitlines()
              if line.startswith("Final-Recipient:")] if got else []
    check(finals == ["Final-Recipient: rfc822; nobody@a.test"],
          f"local-mixed: the bounce names only nobody@a.test ({finals})")


def original_recipient():
    """enable_original_recipient = no is what keeps one copy for two addresses of one mailbox:
    with Postfix's default each address the sender wrote gets its own copy."""
    postconf("-e", "enable_original_recipient = yes")
    reload()
    send("orig-yes", ["joe@a.test", "joe@b.test"], "two addresses of one mailbox\n")
    expect_mail("jsmith", "orig-yes", 2)
    wait_for(lambda: len(copies("jsmith", "orig-yes")) >= 2)
    check(wait_queue_empty(), "orig-yes: the queue drains")
    got = copies("jsmith", "orig-yes")
    originals = sorted(m.split(b"\nX-Original-To: ", 1)[1].split(b"\n", 1)[0].decode() for m in got
                       if b"\nX-Original-To: " in m)
    check(originals == ["joe@a.test", "joe@b.test"],
          f"orig-yes: with the default, two copies, each with its own X-Original-To ({originals})")
    postconf("-e", "enable_original_recipient = no")
    reload()
    send("orig-no", ["joe@a.test", "joe@b.test"], "two addresses of one mailbox\n")
    expect_delivered("orig-no", "two addresses of one mailbox\n", ["jsmith"])


def big_list():
    """A list past Postfix's 1000 addresses: the program answers with one address of the pipe
    route, and vdrelay delivers the list."""
    offset = maillog_size()
    send("crowd", ["Crowd+list@C.test"], "to a list of 1200\n")
    expect_crowd("crowd")
    log = maillog_since(offset)
    check('to=<"crowd+list@c.test"@vdrelay.invalid>, orig_to=<Crowd+list@C.test>, relay=vdrelay-list' in log
          and "status=sent (delivered via vdrelay-list service" in log,
          "crowd: the list went to vdrelay-list as \"crowd+list@c.test\"@vdrelay.invalid")


def expect_crowd(test_id):
    expect_mail("crowd", test_id, 1200)
    wait_for(lambda: len(copies("crowd", test_id)) >= 1200)
    check(wait_queue_empty(), f"{test_id}: the queue drains")
    got = copies("crowd", test_id)
    delivered_to = sorted(m.split(b"\nDelivered-To: ", 1)[1].split(b"\n", 1)[0].decode() for m in got)
    check(delivered_to == [f"p{i:04d}@mta.test" for i in range(1200)],
          f"{test_id}: one copy for each of the 1200 members ({len(got)} copies)")
    check(not bounces(test_id), f"{test_id}: no bounce")


def send_all(senders, count, recipients, prefix):
    """count messages from each of several parallel SMTP senders; returns the refusals."""
    refusals = []

    def sender(n):
        for i in range(count):
            test_id = f"{prefix}-{n}-{i}"
            try:
                with smtplib.SMTP("127.0.0.1", PORT, timeout=60) as smtp:
                    refused = smtp.sendmail(SENDER, recipients, message(test_id, recipients, "under load\n"))
                if refused:
                    refusals.append((test_id, refused))
            except (OSError, smtplib.SMTPException) as error:
                refusals.append((test_id, repr(error)))

    threads = [threading.Thread(target=sender, args=(n,)) for n in range(senders)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return refusals


def copies_by_id(box, prefix):
    counts = {}
    for m in mailbox(box):
        test_id = test_id_of(m) or ""
        if test_id.startswith(prefix + "-"):
            counts[test_id] = counts.get(test_id, 0) + 1
    return counts


def expect_each_once(prefix, ids, boxes):
    def arrived():
        return all(len(copies_by_id(box, prefix)) == len(ids) for box in boxes)

    check(wait_for(arrived, 180), f"{prefix}: every message reaches {', '.join(boxes)} within 180 s")
    for box in boxes:
        expect_mail(box, prefix, len(ids))
        counts = copies_by_id(box, prefix)
        twice = [i for i, n in counts.items() if n != 1]
        check(sorted(counts) == sorted(ids) and not twice,
              f"{prefix}: {len(ids)} messages, one copy each in {box} ({len(counts)} arrived, {len(twice)} twice)")
    check(wait_queue_empty(), f"{prefix}: the queue drains")
    bounced = [m for m in mailbox("sender") if f"X-Test-Id: {prefix}-".encode() in m]
    check(not bounced, f"{prefix}: nothing bounced ({len(bounced)})")


def rebuilt_while_mail_flows():
    """postmap and postalias rebuild the user map and an alias map in place, again and again,
    while four senders send; the program reads under their lock and waits for each rebuild."""
    with open(inside("/var/internet/ip/127.0.0.1/virtusers"), encoding="utf-8") as f:
        users = f.read()
    # The map as it was, for what follows, copied: postmap rebuilds it in place (the same file),
    # and it cannot store all of it (an empty target).
    whole = inside(USER_MAP) + ".whole"
    shutil.copy2(inside(USER_MAP), whole)
    # Filler users, so that each rebuild takes a while.
    with open(inside("/var/internet/ip/127.0.0.1/virtusers"), "w", encoding="utf-8") as f:
        f.write(users + "".join(f"filler{i}@a.test nobody{i}\n" for i in range(3000)))
    rebuilds = []
    done = threading.Event()

    def rebuild():
        while not done.is_set():
            in_root("postmap", "-n", "hash:/var/internet/ip/127.0.0.1/virtusers", check_status=True)
            in_root("postalias", "hash:/var/internet/ip/192.0.2.1/mail/mail.aliases", check_status=True)
            rebuilds.append(1)

    rebuilder = threading.Thread(target=rebuild)
    rebuilder.start()
    recipients = ["info@a.test", "joe@b.test", "team@c.test"]
    try:
        refusals = send_all(4, 25, recipients, "rebuild")
    finally:
        done.set()
        rebuilder.join()
    with open(inside("/var/internet/ip/127.0.0.1/virtusers"), "w", encoding="utf-8") as f:
        f.write(users)
    restore(USER_MAP, whole)
    check(not refusals, f"rebuild: every message accepted at the first try ({refusals[:3]})")
    check(len(rebuilds) >= 5, f"rebuild: the maps were rebuilt in place {len(rebuilds)} times while mail flowed")
    ids = [f"rebuild-{n}-{i}" for n in range(4) for i in range(25)]
    expect_each_once("rebuild", ids, ["jsmith", "mary", "alice"])


def unreadable_map():
    """A user map left at mode 600: the program answers TEMP, smtpd says 451 at RCPT, cleanup
    keeps a locally submitted message in the maildrop queue, and the pipe route defers a list
    that it has queued; each is delivered once when the map is readable again."""
    # A list routed while the map is readable, and held in the queue by Postfix until then.
    postconf("-e", "defer_transports = vdrelay-list")
    reload()
    send("crowd-held", ["crowd@c.test"], "to a list of 1200, held\n")
    check(wait_for(lambda: queued('"crowd@c.test"@vdrelay.invalid', "deferred")), "crowd-held: the list waits")

    offset = maillog_size()
    os.chmod(inside(USER_MAP), 0o600)
    os.chmod(inside(CROWD_ALIASES), 0o600)
    ((code, text),) = rcpt_replies(["joe@a.test"])
    check(code == 451 and text == b"4.3.0 <joe@a.test>: Temporary lookup failure",
          f"unreadable: RCPT TO joe@a.test gets 451 4.3.0 ({code} {text})")
    text = f"From: {SENDER}\nSubject: unreadable\nX-Test-Id: unreadable\n\nheld back\n"
    got = in_root("/usr/sbin/sendmail", "-i", "-f", SENDER, "--", "joe@a.test", stdin=text)
    check(got.returncode == 0, f"unreadable: sendmail takes the message ({got.stderr!r})")
    check(wait_for(lambda: "virtual_alias_maps map lookup problem for joe@a.test -- message not accepted, try again"
                   in maillog_since(offset), 20), "unreadable: cleanup does not take the message, to try again")
    check([m["queue_name"] for m in queued("joe@a.test", "maildrop")] == ["maildrop"],
          "unreadable: the message waits in the maildrop queue")

    postconf("-X", "defer_transports")
    reload()
    flush()
    wait_for(lambda: "Cannot read map" in str(queued('"crowd@c.test"@vdrelay.invalid', "deferred")), 30)
    held = queued('"crowd@c.test"@vdrelay.invalid', "deferred")
    reason = held[0]["recipients"][0].get("delay_reason", "") if held else ""
    check(f"Cannot read map {CROWD_ALIASES} now (Permission denied)" in reason,
          f"crowd-held: vdrelay defers the list ({reason})")
    check(not copies("jsmith", "unreadable") and not copies("crowd", "crowd-held"), "unreadable: nothing delivered")
    check(not bounces("unreadable") and not bounces("crowd-held"), "unreadable: nothing bounced")

    os.chmod(inside(USER_MAP), 0o644)
    os.chmod(inside(CROWD_ALIASES), 0o644)
    flush()
    expect_delivered("unreadable", "held back\n", ["jsmith"])
    expect_crowd("crowd-held")


def cut_short_domain_map():
    """A domain map cut short: the program answers TEMP for every address, so the whole host
    says 451 at RCPT, local and outside addresses too; never 5xx. smtpd keeps a failed
    resolution of a sender and recipient for the life of its process, so the check after the
    repair comes from another sender."""
    whole = cut_short_copy(DOMAIN_MAP)
    try:
        replies = rcpt_replies(["joe@a.test", "info@b.test", "jsmith@mta.test"], sender="cut@mta.test")
    finally:
        restore(DOMAIN_MAP, whole)
    check([code for code, _ in replies] == [451, 451, 451],
          f"cut-short: 451 at RCPT for virtual and local addresses ({replies})")
    replies = rcpt_replies(["joe@a.test", "info@b.test", "jsmith@mta.test"], sender="whole@mta.test")
    check([code for code, _ in replies] == [250, 250, 250], f"cut-short: 250 once the whole map is back ({replies})")


def address_table():
    """The table of final addresses through the one-pass route: smtpd asks at RCPT, cleanup
    replaces each recipient by the answer, and reads every address of it back as the one address
    it names; what every route refuses is refused at RCPT, vdrelay's reason in syslog."""
    offset = syslog_size()
    send_cases(case_addresses())
    refusals = address_cases.refusals()
    for (address, _), (code, text) in zip(refusals, rcpt_replies([address for address, _ in refusals])):
        text = text.decode("ascii", "replace")
        check(code == 550 and text == f"5.1.1 <{address}>: Recipient address rejected: {UNKNOWN}",
              f"cases: RCPT TO {address} gets 550 5.1.1 ({code} {text})")
    expect_cases_delivered()
    wait_for(lambda: all(reason in syslog_since(offset) for _, reason in refusals), 10)
    records = syslog_since(offset)
    for address, reason in refusals:
        check(reason in records, f"cases: the program logs why {address} is refused: {reason}")


def dangling_links():
    """Each map a symbolic link to nothing: the program answers TEMP, smtpd says 451 at RCPT, and
    a locally submitted message waits in the maildrop queue until the link leads to the map
    again; then it is delivered once. A probe's sender is its own: smtpd keeps how it resolved a
    sender and recipient."""
    def held(path, address, boxes, test_id, body):
        offset = maillog_size()
        ((code, text),) = rcpt_replies([address], sender=f"{test_id}@mta.test")
        check(code == 451 and text == f"4.3.0 <{address}>: Temporary lookup failure".encode(),
              f"{test_id}: RCPT TO {address} gets 451 4.3.0 ({code} {text})")
        mail = f"From: {SENDER}\nSubject: {test_id}\nX-Test-Id: {test_id}\n\n{body}"
        got = in_root("/usr/sbin/sendmail", "-i", "-f", SENDER, "--", address, stdin=mail)
        check(got.returncode == 0, f"{test_id}: sendmail takes the message ({got.stderr!r})")
        check(wait_for(lambda: f"map lookup problem for {address} -- message not accepted, try again"
                       in maillog_since(offset), 20), f"{test_id}: cleanup does not take the message, to try again")
        check([m["queue_name"] for m in queued(address, "maildrop")] == ["maildrop"],
              f"{test_id}: the message waits in the maildrop queue")
        check(f"Cannot read map {path} now ({DANGLING_CAUSE})" in maillog_since(offset),
              f"{test_id}: Postfix logs the program's reason")
        check(not copies(boxes[0], test_id) and not bounces(test_id), f"{test_id}: nothing delivered, nothing bounced")

    each_map_dangling(held)


def big_expansion():
    """The expansion tree: the answer for wide@tree.test would name 900 addresses of fan.test,
    which cleanup would expand again into 1,800 (past its 1,000); the program counts that
    re-expansion and answers with the pipe route, which delivers every copy once."""
    offset = maillog_size()
    send_whole("tree", [expansion_tree.WIDE], "to an alias of 900 users whose targets fan out\n")
    expect_tree_delivered("tree")
    log = maillog_since(offset)
    check("Alias expansion error" not in log and "unreasonable virtual_alias_maps map expansion size" not in log,
          "tree: cleanup never stops at its expansion limit")
    check(f'to=<"{expansion_tree.WIDE}"@vdrelay.invalid>' in log, "tree: the list goes to vdrelay-list")


def domain_map_away():
    """The domain map moved away for a moment while mail flows, from SMTP clients of mynetworks
    (allowed to relay here, as on Debian's Postfix) and from local senders: the program answers
    TEMP for both maps, so each message waits, at its client (451) or in the maildrop queue, and
    is delivered once when the map is back; nothing is refused, bounced or relayed. Each try has
    a sender of its own, as smtpd keeps how it resolved a sender and recipient."""
    postconf("-e", "smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination")
    reload()
    recipients, boxes = ["joe@a.test", "info@b.test", "team@c.test"], ["jsmith", "mary", "alice"]
    offset, held = maillog_size(), []
    moved = threading.Event()
    refusals, temporary = [], []

    def attempt(test_id, sender):
        """One try, all or nothing: the replies that did not accept the message."""
        with smtplib.SMTP("127.0.0.1", PORT, timeout=60) as smtp:
            smtp.ehlo()
            smtp.mail(sender)
            replies = [smtp.rcpt(r)[0] for r in recipients]
            if any(code != 250 for code in replies):
                smtp.rset()
                return replies
            code = smtp.data(message(test_id, recipients, "while the map was away\n"))[0]
            return [] if code == 250 else [code]

    def smtp_sender(n):
        for i in range(10):
            test_id = f"away-{n}-{i}"
            for tried in range(200):
                try:
                    codes = attempt(test_id, f"sender+{test_id}-{tried}@mta.test")
                except smtplib.SMTPResponseException as error:
                    codes = [error.smtp_code]
                except (OSError, smtplib.SMTPException) as error:
                    codes = [str(error)]
                if not codes:
                    # Paced, so that the messages of each client straddle the map's absence.
                    time.sleep(0.3)
                    break
                if any(isinstance(code, int) and code >= 500 for code in codes):
                    refusals.append((test_id, codes))
                    break
                temporary.append(test_id)
                time.sleep(0.3)

    def local_sender():
        moved.wait()
        for i in range(10):
            test_id = f"away-local-{i}"
            text = f"From: {SENDER}\nSubject: {test_id}\nX-Test-Id: {test_id}\n\nwhile the map was away\n"
            got = in_root("/usr/sbin/sendmail", "-i", "-f", SENDER, "--", *recipients, stdin=text)
            if got.returncode != 0:
                refusals.append((test_id, got.stderr))
        held.append(len([m for m in queue() if m["queue_name"] == "maildrop"]))

    threads = [threading.Thread(target=smtp_sender, args=(n,)) for n in range(4)]
    threads.append(threading.Thread(target=local_sender))
    for thread in threads:
        thread.start()
    time.sleep(1)
    os.rename(inside(DOMAIN_MAP), inside(DOMAIN_MAP) + ".away")
    try:
        moved.set()
        time.sleep(4)
    finally:
        os.rename(inside(DOMAIN_MAP) + ".away", inside(DOMAIN_MAP))
    for thread in threads:
        thread.join()
    flush()
    check(not refusals, f"away: nothing refused ({refusals[:3]})")
    check(temporary and held == [10],
          f"away: the clients were told to try again ({len(temporary)} times), the 10 local messages waited in "
          f"the maildrop queue ({held})")
    ids = [f"away-{n}-{i}" for n in range(4) for i in range(10)] + [f"away-local-{i}" for i in range(10)]
    expect_each_once("away", ids, boxes)
    log = maillog_since(offset)
    check(f"Cannot read map {DOMAIN_MAP} now (it is missing)" in log, "away: Postfix logs the program's reason")
    delivered = [line for line in log.splitlines() if " status=" in line]
    check(all(" relay=local," in line and " status=sent " in line for line in delivered),
          f"away: every delivery local and sent, nothing relayed or bounced "
          f"({[line for line in delivered if ' relay=local,' not in line or ' status=sent ' not in line][:2]})")
    postconf("-e", "smtpd_relay_restrictions = reject_unauth_destination")
    reload()


def data(smtp, msg):
    try:
        return smtp.data(msg)
    except smtplib.SMTPException as error:
        return repr(error)


def killed_program():
    """vdrelay-socketmap killed between two RCPT commands, and killed while a lookup waits for
    its answer: Postfix connects again, and nothing is lost."""
    boxes = ["jsmith", "mary", "alice"]
    body = "the program was killed during this message\n"
    with smtplib.SMTP("127.0.0.1", PORT, timeout=60) as smtp:
        smtp.ehlo()
        smtp.mail(SENDER)
        first = smtp.rcpt("joe@a.test")
        running = socketmap_processes()
        for pid in running:
            os.kill(pid, signal.SIGKILL)
        rest = [smtp.rcpt("info@b.test"), smtp.rcpt("team@c.test")]
        taken = data(smtp, message("killed", ["joe@a.test", "info@b.test", "team@c.test"], body))
    check(running and first[0] == 250 and [r[0] for r in rest] == [250, 250] and taken[0] == 250,
          f"killed: {len(running)} processes killed between RCPTs, the message taken ({first}, {rest}, {taken})")
    expect_delivered("killed", body, boxes)

    with smtplib.SMTP("127.0.0.1", PORT, timeout=60) as smtp:
        smtp.ehlo()
        smtp.mail(SENDER)
        first = smtp.rcpt("joe@a.test")
        stopped = socketmap_processes()
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        answers = []
        waiting = threading.Thread(target=lambda: answers.append(smtp.rcpt("info@b.test")))
        waiting.start()
        time.sleep(2)
        pending = not answers
        for pid in stopped:
            os.kill(pid, signal.SIGKILL)
        waiting.join()
        taken = data(smtp, message("killed-waiting", ["joe@a.test", "info@b.test"], body))
    check(stopped and pending and answers and answers[0][0] == 250 and taken[0] == 250,
          f"killed-waiting: the lookup waited, the program was killed, the message taken ({answers}, {taken})")
    expect_delivered("killed-waiting", body, ["jsmith", "mary"])
    check(not bounces("killed") and not bounces("killed-waiting"), "killed: nothing bounced")


def load():
    """Eight parallel SMTP senders under the guide's process limit: no stall."""
    most = []
    done = threading.Event()

    def watch():
        while not done.is_set():
            most.append(len(socketmap_processes()))
            time.sleep(0.2)

    watcher = threading.Thread(target=watch)
    watcher.start()
    started = time.time()
    try:
        refusals = send_all(8, 40, ["joe@a.test", "info@b.test", "team@c.test", "big@c.test", "sales@c.test"], "load")
    finally:
        done.set()
        watcher.join()
    check(not refusals, f"load: 320 messages from 8 senders accepted in {time.time() - started:.1f} s ({refusals[:3]})")
    ids = [f"load-{n}-{i}" for n in range(8) for i in range(40)]
    expect_each_once("load", ids, ["jsmith", "mary", "alice"])
    print(f"     load: at most {max(most, default=0)} vdrelay-socketmap processes at once", flush=True)


def nothing_else():
    check(wait_queue_empty(), "the queue is empty at the end")
    time.sleep(1)
    totals()


started = time.time()
check(wait_for(smtp_ready), "the Postfix master answers on 127.0.0.1")
guide_check()
deliveries()
refused_at_rcpt()
extension()
without_extensions()
local_submission()
sender_road()
original_recipient()
big_list()
unreadable_map()
cut_short_domain_map()
address_table()
dangling_links()
big_expansion()
domain_map_away()
killed_program()
rebuilt_while_mail_flows()
load()
nothing_else()
print(f"postfix socketmap route: {len(failures)} failed ({time.time() - started:.1f} s of mail)")
sys.exit(1 if failures else 0)
