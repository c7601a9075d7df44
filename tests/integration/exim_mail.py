"""Sends real SMTP mail through the test root's Exim, wired on Debian's configuration in one pass and through the pipe route, and checks every mailbox, the queue and the logs."""
import os
import re
import shutil
import signal
import smtplib
import subprocess
import sys
import time

import address_cases
import exim_wiring
import mta_checks
from mta_checks import big_body, check, expect_mail, failures, lines_with_dots, mail_totals, maildir

ROOT, PORT, WORK = sys.argv[1], int(sys.argv[2]), sys.argv[3]
NS_PID = int(os.environ["EXIM_TEST_NS_PID"])
HOMES = os.path.join(ROOT, "home")
PRISTINE = os.path.join(WORK, "exim4.conf.template.debian")
SYSLOG = os.path.join(WORK, "syslog")
IP_TREE = os.path.join(ROOT, "var/internet/ip")
DOMAIN_MAP = os.path.join(IP_TREE, "127.0.0.1/mail/virtdomains.db")
USER_MAP = os.path.join(IP_TREE, "127.0.0.1/virtusers.db")
# c.test's aliases: vdrelay reads this map, the user map and the domain map for later@c.test.
C_ALIAS_MAP = os.path.join(IP_TREE, "192.0.2.2/mail/mail.aliases.db")
RECORDED = os.path.join(ROOT, exim_wiring.RECORDED.lstrip("/"))
SENDER = "sender@mta.test"
# 127.0.0.1 is in Debian's relay_from_hosts, whose RCPT ACL accepts it before it verifies
# recipients; 127.0.0.2, also this machine, is any other client.
LOCAL_CLIENT, OTHER_CLIENT = "127.0.0.1", "127.0.0.2"
# The clients' EHLO name: with smtplib's default, the machine's own name, Exim asked DNS about
# it and waited 5 s each time the resolver did not answer.
EHLO_NAME = "client.test"
WAIT_SECONDS = 30
UNKNOWN_TEXT = "User nobody does not exist in virtual domain a.test."
LOOP_TEXT = "Alias loop detected in the following recipients:"
# Exim's own words when it cannot open the domain map: the reply, and the reason in its main log.
EXIM_DEFERS = "Temporary local problem - please try later"
DOMAIN_MAP_FAILED = "failed to open /var/internet/ip/127.0.0.1/mail/virtdomains.db as a db (v4.1+) file"


def daemon_pid():
    """The Exim daemon."""
    return mta_checks.daemon_pid(NS_PID)


def in_root(*argv, user=None, stdin=None, text_input=None):
    """A command chrooted in the root, inside the daemon's PID namespace so that it ends with the test."""
    cmd = ["nsenter", "--target", str(daemon_pid()), "--pid", "--", "chroot"]
    if user:
        cmd += ["--userspec", f"{user}:{user}"]
    cmd += [ROOT, *argv]
    return subprocess.run(cmd, capture_output=True, text=True, stdin=stdin, input=text_input)


def wait_for(condition, seconds=WAIT_SECONDS):
    return mta_checks.wait_for(condition, seconds)


def smtp_ready():
    return mta_checks.smtp_ready(PORT)


def message(test_id, recipients, body):
    headers = f"From: {SENDER}\nTo: {', '.join(recipients[:3])}\nSubject: {test_id}\nX-Test-Id: {test_id}\n\n"
    return (headers + body).replace("\n", "\r\n").encode("ascii")


def send(test_id, recipients, body, sender=SENDER, client=LOCAL_CLIENT):
    with smtplib.SMTP("127.0.0.1", PORT, EHLO_NAME, timeout=30, source_address=(client, 0)) as smtp:
        refused = smtp.sendmail(sender, recipients, message(test_id, recipients, body))
    named = ", ".join(recipients) if len(recipients) <= 3 else f"{len(recipients)} recipients"
    check(not refused, f"{test_id}: accepted over SMTP from <{sender}> for {named}")


def rcpt_answers(recipients, client=LOCAL_CLIENT, data=None, before_data=None):
    """The answer to each RCPT TO of one transaction, and the message sent to the accepted ones."""
    answers = {}
    with smtplib.SMTP("127.0.0.1", PORT, EHLO_NAME, timeout=30, source_address=(client, 0)) as smtp:
        smtp.ehlo()
        smtp.mail(SENDER)
        for rcpt in recipients:
            code, text = smtp.rcpt(rcpt)
            # Exim folds a long reply over several lines.
            answers[rcpt] = (code, text.decode() if b"\n" not in text or text.startswith(LOOP_TEXT.encode())
                             else " ".join(text.decode().split()))
        if before_data:
            before_data()
        if data is not None:
            smtp.data(data)
        else:
            smtp.rset()
    return answers


def submit(test_id, recipients, body, queue_only=False):
    """A message handed to Exim's sendmail by the local user sender, as a program on the host would."""
    argv = ["/usr/sbin/sendmail", "-i", *(["-odq"] if queue_only else []), "--", *recipients]
    got = in_root(*argv, user="sender", text_input=message(test_id, recipients, body).decode().replace("\r\n", "\n"))
    check(got.returncode == 0, f"{test_id}: taken by sendmail for {', '.join(recipients)} ({got.stderr.strip()})")


def mailbox(box):
    return maildir(os.path.join(HOMES, box, "Maildir"), ("new",))


# The test ids of the delivery reports that must stay frozen in the queue to the end.
frozen_reports = []


def frozen_report(test_id):
    """A report that is frozen, not bounced: Debian's freeze_tell = postmaster sends a notice."""
    frozen_reports.append(test_id)
    expect_mail("pmaster", test_id, kind="frozen notice")


def head(m):
    return m.split(b"\n\n", 1)[0] + b"\n"


def header(m, name):
    found = re.search(b"^" + name.encode() + b":((?:.*)(?:\n[ \t].*)*)$", head(m), re.M | re.I)
    return " ".join(found.group(1).decode().split()) if found else None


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


def waiting(recipient):
    return [q for q in queue() if not q[2] and q[3] == [recipient]]


def run_queue(test_id):
    run = in_root("/usr/sbin/exim4", "-qf")
    check(run.returncode == 0, f"{test_id}: the queue run ends well ({run.stderr.strip()})")


def mainlog():
    with open(os.path.join(ROOT, "var/log/exim4/mainlog"), errors="replace") as f:
        return f.read()


def syslog():
    with open(SYSLOG, errors="replace") as f:
        return f.read()


def mainlog_of(test_id):
    """The main log lines of the messages whose Subject is test_id, by their queue ids."""
    log = mainlog()
    ids = set(re.findall(r"^\S+ \S+ (\S+) <= .*T=\"" + re.escape(test_id) + '"', log, re.M))
    return "\n".join(ln for ln in log.splitlines() if any(f" {i} " in ln for i in ids))


def reload():
    """The daemon reads the configuration that update-exim4.conf wrote (SIGHUP: it starts itself again)."""
    started = mainlog().count(" daemon started: ")
    os.kill(daemon_pid(), signal.SIGHUP)
    wait_for(lambda: mainlog().count(" daemon started: ") > started)
    check(wait_for(smtp_ready), "the daemon takes mail again with the new configuration")


def wire(scheme, blocks, **kw):
    exim_wiring.install(ROOT, PRISTINE, scheme, blocks, PORT, recorder=True, **kw)
    reload()


def expect_delivered(test_id, body, boxes, return_path=SENDER):
    wait_for(lambda: all(copies(b, test_id) for b in boxes))
    time.sleep(0.3)
    for box in boxes:
        expect_mail(box, test_id)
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
    expect_mail("sender", test_id, kind="bounce")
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


def expect_nothing(test_id, boxes):
    time.sleep(1)
    check(not bounces(test_id) and not any(copies(b, test_id) for b in boxes),
          f"{test_id}: nothing delivered and nothing bounced")


def routes_as(user, argv):
    """The guide's check: vdrelay -t run as the user Exim runs it as reads the maps."""
    got = in_root("/usr/sbin/runuser", "-u", user, "--", *argv)
    expected = "jsmith\nalice\nmary@mta.test\n"
    check(got.returncode == 0 and got.stdout == expected,
          f"{' '.join(argv[:-3])} as {user} lists the final recipients ({got.stdout!r}, {got.stderr!r})")


def replace_user_map(data, mode):
    replace_map(USER_MAP, data, mode)


def user_map():
    with open(USER_MAP, "rb") as f:
        return f.read()


def replace_map(path, data, mode=0o644):
    """A map's new content put in place by rename, as the guide's rebuild does."""
    with open(path + ".new", "wb") as f:
        f.write(data)
    os.chmod(path + ".new", mode)
    os.replace(path + ".new", path)


def add_to_map(path, pairs):
    """Records added to a copy of a map, which then takes its place by rename."""
    shutil.copy(path, path + ".new")
    text = "".join(f"{k}\n{v}\n" for k, v in pairs)
    subprocess.run(["db5.3_load", "-T", "-t", "hash", path + ".new"], input=text.encode(), check=True)
    os.chmod(path + ".new", 0o644)
    os.replace(path + ".new", path)


def empty_map():
    """A hash map without records, as an in-place rebuild leaves the file before its records are written."""
    path = os.path.join(WORK, "empty.db")
    if os.path.exists(path):
        os.unlink(path)
    subprocess.run(["db5.3_load", "-T", "-t", "hash", path], input=b"", check=True)
    with open(path, "rb") as f:
        return f.read()


def page_size(data):
    """The page size of a Berkeley DB hash file, from its first (meta) page."""
    if int.from_bytes(data[12:16], "little") != 0x061561:
        sys.exit("the domain map is not a little-endian Berkeley DB hash file")
    return int.from_bytes(data[20:24], "little")


def moved_away(path):
    os.rename(path, path + ".kept")


def dangling(path):
    """The map's path made a symbolic link to a file that is gone."""
    moved_away(path)
    os.symlink(os.path.basename(path) + ".gone", path)


def put_back(path):
    """The map moved away put back in its place."""
    if os.path.lexists(path):
        os.unlink(path)
    os.rename(path + ".kept", path)


def recorded():
    """What the outside domain's recorder wrote down: (test id, recipient address as Exim held it) per delivery."""
    found = []
    for name in sorted(os.listdir(RECORDED)):
        with open(os.path.join(RECORDED, name), "rb") as f:
            text = f.read()
        if b"\n" not in text:
            continue  # still being written
        address, m = text.split(b"\n", 1)
        tag = re.search(rb"^X-Test-Id: (\S+)$", head(m), re.M)
        found.append((tag.group(1).decode() if tag else None, address))
    return found


def address_table(prefix, refused):
    """The address cases, a message each: every final recipient delivered to exactly the address it
    names, byte for byte as Exim holds it, once; refused(recipient, reason) checks the others."""
    cases = {f"{prefix}-{rcpt.split('@')[0]}": (rcpt, sorted(a.encode() for a in delivered))
             for rcpt, delivered in address_cases.deliveries()}
    for test_id, (rcpt, _) in cases.items():
        send(test_id, [rcpt], f"to {rcpt}\n")

    def got(test_id):
        return sorted(address for t, address in recorded() if t == test_id)

    wait_for(lambda: all(len(got(t)) >= len(d) for t, (_, d) in cases.items()))
    time.sleep(0.5)
    for test_id, (rcpt, delivered) in cases.items():
        check(got(test_id) == delivered, f"{test_id}: {rcpt} reaches exactly {delivered} ({got(test_id)})")
    for rcpt, reason in address_cases.refusals():
        refused(rcpt, reason)


def held_until_repaired(test_id, fault, repair, in_queue, at_rcpt=None, logged=None, by_smtp=False):
    """A message that meets a fault is deferred while the fault lasts and delivered once after the
    repair. in_queue: what the main log says of the deferral; at_rcpt: the 451 text a new
    recipient gets meanwhile, from either client (None where the route asks nothing at RCPT);
    logged: vdrelay's reason in syslog; by_smtp: the message comes over SMTP once the fault is
    there, and the daemon's own delivery meets it, where otherwise it is queued before the fault
    and a queue run meets it."""
    body = f"held back by the fault of {test_id}\n"
    if not by_smtp:
        submit(test_id, ["later@c.test"], body, queue_only=True)
    before = syslog().count(logged) if logged else 0
    fault()
    try:
        if at_rcpt is not None:
            for client in (LOCAL_CLIENT, OTHER_CLIENT):
                code, text = rcpt_answers(["later@c.test"], client)["later@c.test"]
                check((code, text) == (451, at_rcpt), f"{test_id}: RCPT from {client} deferred ({code} {text})")
        if by_smtp:
            send(test_id, ["later@c.test"], body)
            wait_for(lambda: all(line in mainlog_of(test_id) for line in in_queue))
        else:
            run_queue(test_id)
        log = mainlog_of(test_id)
        check(all(line in log for line in in_queue) and len(waiting("later@c.test")) == 1,
              f"{test_id}: the message is deferred: {' / '.join(in_queue)}")
        if logged:
            check(wait_for(lambda: syslog().count(logged) > before, 5), f"{test_id}: syslog says why ({logged})")
        expect_nothing(test_id, ["alice"])
    finally:
        repair()
    run_queue(test_id)
    expect_delivered(test_id, body, ["alice"])


def cannot_read(path, cause):
    """vdrelay's deferral for a map that cannot be read now."""
    return f"Cannot read map {path[len(ROOT):]} now ({cause}), try again later"


# The one-pass route: the redirect router fed by ${run}, in the split scheme.

def one_pass_deliveries():
    dots = lines_with_dots()
    # info@a.test is joe@a.test and sales@c.test; joe@a.test and joe@b.test are both jsmith:
    # two domains and an alias in one message, one copy each.
    send("run-dots", ["info@a.test", "joe@b.test"], dots)
    big = big_body(from_lines=True)
    # team@c.test is big@c.test and sales@c.test; big@c.test is alice.
    send("run-big", ["team@c.test", "big@c.test"], big)
    send("run-many", [f"many{i}@a.test" for i in range(60)], "to sixty virtual users of one mailbox\n")
    send("run-dash", ["-dash@c.test", '"a b"@c.test'], "to local parts with a dash and a blank\n")
    # An extension and a valid co-recipient: vdrelay's -x looks up joe after joe+tag.
    send("run-ext", ["joe+tag@a.test", "sales@c.test"], "to an address with an extension\n")
    expect_delivered("run-dots", dots, ["jsmith", "mary"])
    expect_delivered("run-big", big, ["alice", "mary"])
    expect_delivered("run-many", "to sixty virtual users of one mailbox\n", ["jsmith"])
    expect_delivered("run-dash", "to local parts with a dash and a blank\n", ["mary", "alice"])
    expect_delivered("run-ext", "to an address with an extension\n", ["jsmith", "mary"])
    # One pass: one reception, each final recipient delivered from it, no second message.
    log = mainlog_of("run-dots")
    check(log.count(" <= ") == 1 and re.search(r" => jsmith <(info@a.test|joe@b.test)> R=local_user", log)
          and re.search(r" => mary <info@a.test> R=local_user", log) and " U=" not in log,
          f"run-dots: one queue pass, no second message ({log.count(' <= ')} receptions)")
    got = copies("jsmith", "run-dots")
    envelope = header(got[0], "Envelope-to") if got else None
    check(envelope is not None and "info@a.test" in envelope and "joe@b.test" in envelope,
          f"run-dots: Envelope-to names the addresses the sender wrote ({envelope})")
    many = mainlog_of("run-many")
    check(len(re.findall(r" => jsmith <many\d+@a.test> R=local_user", many)) == 1 and " -> " not in many,
          "run-many: Exim removes the duplicates, one delivery for the 60")


def one_pass_refusals():
    for client in (LOCAL_CLIENT, OTHER_CLIENT):
        loops_before = syslog().count(LOOP_TEXT)
        test_id = f"run-mixed-{client}"
        # Mail to other domains is Debian's ACL's business: it relays for 127.0.0.1 alone.
        outside = [] if client == LOCAL_CLIENT else ["someone@elsewhere.example"]
        answers = rcpt_answers(["nobody@a.test", "loop1@b.test", "joe@a.test", "postmaster@a.test", *outside], client,
                               message(test_id, ["joe@a.test", "nobody@a.test"], "one valid, two refused\n"))
        if outside:
            check(answers[outside[0]] == (550, "relay not permitted"),
                  f"{test_id}: Debian's ACL still refuses to relay ({answers[outside[0]]})")
        code, text = answers["nobody@a.test"]
        check(code == 550 and text == UNKNOWN_TEXT, f"{test_id}: RCPT TO:<nobody@a.test> refused with vdrelay's reason ({code} {text})")
        code, text = answers["loop1@b.test"]
        check(code == 550 and text.startswith(LOOP_TEXT), f"{test_id}: RCPT TO:<loop1@b.test> refused as a loop ({code} {text!r})")
        check(answers["joe@a.test"][0] == 250, f"{test_id}: RCPT TO:<joe@a.test> accepted ({answers['joe@a.test']})")
        # Debian's ACL would take postmaster@ unverified; the maps have none for a.test.
        check(answers["postmaster@a.test"] == (550, "User postmaster does not exist in virtual domain a.test."),
              f"{test_id}: RCPT TO:<postmaster@a.test> verified like any other ({answers['postmaster@a.test']})")
        expect_delivered(test_id, "one valid, two refused\n", ["jsmith"])
        time.sleep(1)
        check(not bounces(test_id), f"{test_id}: no bounce")
        check(wait_for(lambda: syslog().count(LOOP_TEXT) == loops_before + 1, 5),
              f"{test_id}: the loop, a fault of the maps, is in syslog")
        check(f"[{client}] F=<{SENDER}> rejected RCPT <nobody@a.test>: {UNKNOWN_TEXT}" in mainlog(),
              f"{test_id}: Exim's main log has the refusal with vdrelay's reason")
    # A valid and an unknown recipient in one locally submitted message: no RCPT to refuse it.
    submit("run-local", ["joe@a.test", "nobody@a.test"], "submitted on the host\n")
    expect_delivered("run-local", "submitted on the host\n", ["jsmith"])
    expect_bounced("run-local", "nobody@a.test", UNKNOWN_TEXT)
    # A virtual user mapped to a local user that Exim does not know: verify routes the target too.
    code, text = rcpt_answers(["ghost@c.test"])["ghost@c.test"]
    check((code, text) == (550, "Unrouteable address"), f"run-ghost: refused at RCPT ({code} {text})")
    # Targets Exim would take as a pipe with arguments, an include, a black hole or a decline:
    # each needs quotes and has no domain, and vdrelay refuses it at RCPT with its reason; the
    # local mary never sees hers.
    for user, target in (("pipeargs", "|/bin/touch /tmp/vdrelay-pipe-ran"), ("include", ":include:/etc/passwd"),
                         ("hole", ":blackhole:"), ("mary", ":unknown:")):
        code, text = rcpt_answers([f"{user}@c.test"])[f"{user}@c.test"]
        said = f"User {user}@c.test mapped to invalid string, quoted local part without a domain: {target}"
        check((code, text) == (550, said), f"run-forbid: {target} refused at RCPT ({code} {text})")
    # A pipe that is one word goes out as it is: the router forbids it, and it never runs.
    send("run-pipe", ["pipe@c.test"], "to a virtual user whose target is a pipe\n")
    expect_mail("sender", "run-pipe", kind="bounce")
    wait_for(lambda: bounces("run-pipe"))
    got = bounces("run-pipe")
    check(len(got) == 1 and header(got[0], "X-Failed-Recipients") == "pipe@c.test"
          and f"\n  pipe to |{exim_wiring.PIPE_MARK}\n    generated by pipe@c.test\n".encode() in got[0]
          and "<pipe@c.test> R=vdrelay: delivery to pipe forbidden" in mainlog_of("run-pipe"),
          "run-pipe: the pipe is bounced as forbidden")
    check(not os.path.exists(os.path.join(ROOT, "tmp/vdrelay-pipe-ran")), "run-pipe: the pipe never ran")
    check(UNKNOWN_TEXT not in syslog(), "with -q no syslog line for the made-up address, at RCPT or in delivery")


def one_pass_sender():
    send("run-null", ["joe@a.test"], "a delivery report\n", sender="")
    expect_delivered("run-null", "a delivery report\n", ["jsmith"], return_path="")


def one_pass_deferrals():
    intact = user_map()
    # A user map cut short (an interrupted copy renamed into place): 75, deferred at RCPT and in
    # the queue; once the map is whole again the queued message is delivered once.
    cut = cannot_read(USER_MAP, "the file ends before its last page, it was cut short")
    held_until_repaired("run-cut", lambda: replace_user_map(intact[: len(intact) // 2], 0o644),
                        lambda: replace_user_map(intact, 0o644), [f"== later@c.test R=vdrelay defer (-1): {cut}"],
                        at_rcpt=cut, logged="it was cut short")
    # A map whose path is a symbolic link to a file that is gone defers like any map vdrelay
    # cannot read now (-q or not, the deferral is logged); the domain map is Exim's to read first
    # (one_pass_domain_map).
    for name, path in (("users", USER_MAP), ("aliases", C_ALIAS_MAP)):
        broken = cannot_read(path, "a symbolic link on its way leads to nothing")
        held_until_repaired(f"run-dangling-{name}", lambda p=path: dangling(p), lambda p=path: put_back(p),
                            [f"== later@c.test R=vdrelay defer (-1): {broken}"], at_rcpt=broken, logged=broken)
    # vdrelay missing: the router's defer branch gives the exit status that Exim saw.
    vdrelay = os.path.join(ROOT, "usr/sbin/vdrelay")
    failed = "vdrelay failed, exit status 127"
    held_until_repaired("run-novdrelay", lambda: os.rename(vdrelay, vdrelay + ".away"),
                        lambda: os.rename(vdrelay + ".away", vdrelay), [f"== later@c.test R=vdrelay defer (-1): {failed}"],
                        at_rcpt=failed)
    check(f"temporarily rejected RCPT <later@c.test>: {failed}" in mainlog(), "run-novdrelay: the main log says why")
    # A vdrelay killed by a signal: Exim's expansion fails, and only the main log says why.
    os.rename(vdrelay, vdrelay + ".real")
    try:
        with open(vdrelay, "w") as f:
            f.write("#!/bin/sh\nkill -KILL $$\n")
        os.chmod(vdrelay, 0o755)
        answer = rcpt_answers(["later@c.test"])["later@c.test"]
    finally:
        os.replace(vdrelay + ".real", vdrelay)
    check(answer == (451, EXIM_DEFERS) and re.search(r"temporarily rejected RCPT <later@c.test>: failed to expand .*: "
                                                     r"command killed by signal 9$", mainlog(), re.M) is not None,
          f"run-killed: deferred, the main log names the signal ({answer})")
    # A user map that Debian-exim cannot read: RCPT, which runs vdrelay as Debian-exim, defers;
    # a queued message is delivered all the same, since delivery runs the router as root.
    submit("run-unreadable", ["later@c.test"], "queued while the map is unreadable\n", queue_only=True)
    replace_user_map(intact, 0o600)
    code, text = rcpt_answers(["joe@a.test"])["joe@a.test"]
    check(code == 451 and "(Permission denied)" in text, f"run-unreadable: RCPT deferred ({code} {text})")
    found = in_root("/usr/sbin/vdcheck", "--user", "Debian-exim")
    check(found.returncode == 1 and "/var/internet/ip/127.0.0.1/virtusers.db: the user Debian-exim cannot read this map"
          in found.stdout, f"run-unreadable: vdcheck --user Debian-exim reports the map (exit {found.returncode})")
    run_queue("run-unreadable")
    expect_delivered("run-unreadable", "queued while the map is unreadable\n", ["alice"])
    replace_user_map(intact, 0o644)


def one_pass_domain_map():
    """Exim reads the domain map itself: a domain added to it alone is a virtual domain at once;
    a map Exim cannot open defers every recipient; one that opens without the domain (cut at a
    page's end, or an in-place rebuild under way) makes it a foreign domain."""
    add_to_map(DOMAIN_MAP, [("new.test", "192.0.2.2")])
    add_to_map(USER_MAP, [("someone@new.test", "alice")])
    send("run-newdomain", ["someone@New.Test"], "to a domain that only the domain map names\n", client=OTHER_CLIENT)
    expect_delivered("run-newdomain", "to a domain that only the domain map names\n", ["alice"])
    check(re.search(r" => alice <someone@new\.test> R=local_user", mainlog_of("run-newdomain"), re.I) is not None,
          "run-newdomain: delivered through vdrelay's mapping")
    # No partial lookups: a subdomain of a virtual domain is another domain.
    code, text = rcpt_answers(["joe@sub.a.test"], OTHER_CLIENT)["joe@sub.a.test"]
    check((code, text) == (550, "relay not permitted"), f"run-subdomain: a subdomain is no virtual domain ({code} {text})")
    # Exim sets $domain to the domain it matches, with no address at hand too.
    matched = {d: in_root("/usr/sbin/exim4", "-be", f"${{if match_domain{{{d}}}{{+vdrelay_domains}}{{yes}}{{no}}}}").stdout
               for d in ("b.test", "sub.b.test")}
    check(matched == {"b.test": "yes\n", "sub.b.test": "no\n"}, f"match_domain sees the map's domains ({matched})")
    with open(DOMAIN_MAP, "rb") as f:
        intact = f.read()
    page = page_size(intact)
    deferred = (451, EXIM_DEFERS)
    # A foreign domain is relayed for 127.0.0.1 (Debian's relay_from_hosts), refused for others.
    foreign = {LOCAL_CLIENT: (250, "Accepted"), OTHER_CLIENT: (550, "relay not permitted")}
    for state, fault, queued in (
            ("missing", lambda: moved_away(DOMAIN_MAP), "deferred"),
            ("dangling", lambda: dangling(DOMAIN_MAP), "deferred"),
            ("unreadable", lambda: replace_map(DOMAIN_MAP, intact, 0o600), "delivered"),
            ("empty", lambda: replace_map(DOMAIN_MAP, b""), "deferred"),
            ("cutinside", lambda: replace_map(DOMAIN_MAP, intact[:-100]), "deferred"),
            ("cutatpage", lambda: replace_map(DOMAIN_MAP, intact[:page]), "foreign"),
            ("unwritten", lambda: replace_map(DOMAIN_MAP, empty_map()), "foreign")):
        test_id = f"run-domainmap-{state}"
        body = f"queued before the domain map was {state}\n"
        submit(test_id, ["joe@b.test"], body, queue_only=True)
        fault()
        try:
            got = {client: rcpt_answers(["joe@a.test", "pmaster@mta.test"], client) for client in (LOCAL_CLIENT, OTHER_CLIENT)}
            run_queue(test_id)
            held = len(waiting("joe@b.test"))
        finally:
            if os.path.lexists(DOMAIN_MAP + ".kept"):
                put_back(DOMAIN_MAP)
            else:
                replace_map(DOMAIN_MAP, intact)
        if queued == "foreign":
            expected = {client: {"joe@a.test": foreign[client], "pmaster@mta.test": (250, "Accepted")} for client in got}
        else:
            expected = {client: {"joe@a.test": deferred, "pmaster@mta.test": deferred} for client in got}
        check(got == expected, f"{test_id}: at RCPT {got}")
        log = mainlog_of(test_id)
        if queued == "deferred":
            check(held == 1 and DOMAIN_MAP_FAILED in log
                  and "== joe@b.test R=vdrelay defer (-1): domains check lookup or other defer" in log,
                  f"{test_id}: the queued message is deferred, and the main log says why")
        if queued == "delivered":
            # Exim's queue run routes as root, which reads a map that Debian-exim at RCPT cannot.
            check(held == 0, f"{test_id}: the queue run delivers it while the map is unreadable to Debian-exim")
        if queued == "foreign":
            # The run's network has no DNS: dnslookup cannot find the MX hosts, and defers.
            routed = [line for line in log.splitlines() if " joe@b.test " in line]
            check(held == 1 and len(routed) == 1 and " == joe@b.test R=dnslookup defer " in routed[0],
                  f"{test_id}: routed as a foreign domain, by dnslookup ({routed})")
        run_queue(test_id)
        expect_delivered(test_id, body, ["jsmith"])
    check(f"temporarily rejected RCPT <joe@a.test>: {DOMAIN_MAP_FAILED}" in mainlog(),
          "Exim's main log says why RCPT was deferred")


def count_runs(test_id, recipients, client):
    """How often vdrelay runs for each recipient: a wrapper in its place counts, then runs it."""
    real = os.path.join(ROOT, "usr/sbin/vdrelay")
    log = os.path.join(ROOT, "tmp/vdrelay-runs")
    shutil.move(real, real + ".real")
    try:
        with open(real, "w") as f:
            f.write('#!/bin/sh\nfor a; do last=$a; done\necho "$last" >> /tmp/vdrelay-runs\nexec /usr/sbin/vdrelay.real "$@"\n')
        os.chmod(real, 0o755)
        with open(log, "w"):
            pass
        os.chmod(log, 0o666)
        at_rcpt = []

        def runs_so_far():
            with open(log) as f:
                at_rcpt.extend(f.read().split())

        rcpt_answers(recipients, client, message(test_id, recipients, "counted\n"), runs_so_far)
        expect_delivered(test_id, "counted\n", ["jsmith"])
        with open(log) as f:
            in_all = f.read().split()
    finally:
        shutil.move(real + ".real", real)
    return {r: (at_rcpt.count(r), in_all.count(r)) for r in recipients}


def one_pass_departures():
    """What each part of the guide's wiring is for: the same mail with the part changed."""
    # vdrelay's runs: once per RCPT from a client Debian's ACL accepts unverified, twice from any
    # other (Debian's own verify = recipient routes it again), and once more at delivery.
    for client, rcpt_runs in ((LOCAL_CLIENT, 1), (OTHER_CLIENT, 2)):
        runs = count_runs(f"run-count-{client}", ["joe@a.test", "nobody@a.test"], client)
        check(runs == {"joe@a.test": (rcpt_runs, rcpt_runs + 1), "nobody@a.test": (1, 1)},
              f"runs from {client}: vdrelay runs {rcpt_runs} times per RCPT of a valid address and once at delivery {runs}")

    # The domains as Debian's relay domains: its ACL verifies them once more at its end.
    wire("split", exim_wiring.run_wiring(), switch=("dc_relay_domains", "+vdrelay_domains"))
    runs = count_runs("run-relaydomains", ["joe@a.test"], OTHER_CLIENT)
    check(runs == {"joe@a.test": (3, 4)}, f"run-relaydomains: 3 runs per RCPT from other clients {runs}")

    # A target that would make the router decline (":unknown:") never reaches it: vdrelay
    # refuses it, so even without no_more the local user mary never gets mail meant for mary@c.test.
    wire("split", dict(exim_wiring.run_wiring(), router=exim_wiring.RUN_ROUTER.replace("  no_more\n", "")))
    code, text = rcpt_answers(["mary@c.test"])["mary@c.test"]
    said = "User mary@c.test mapped to invalid string, quoted local part without a domain: :unknown:"
    check((code, text) == (550, said), f"run-nomore: refused at RCPT without no_more too ({code} {text})")

    # Without the ACL in front of Debian's: a local client's unknown recipient is taken and bounced.
    plain = dict(exim_wiring.run_wiring(), macros=exim_wiring.MACROS.replace("MAIN_ACL_CHECK_RCPT = acl_check_rcpt_vdrelay\n", ""))
    del plain["acl"]
    wire("split", plain)
    answers = rcpt_answers(["nobody@a.test", "joe@a.test"], LOCAL_CLIENT,
                           message("run-noacl", ["joe@a.test", "nobody@a.test"], "no ACL of vdrelay's\n"))
    check(answers["nobody@a.test"][0] == 250, f"run-noacl: Debian's ACL takes an unknown user from 127.0.0.1 ({answers})")
    expect_delivered("run-noacl", "no ACL of vdrelay's\n", ["jsmith"])
    expect_bounced("run-noacl", "nobody@a.test", UNKNOWN_TEXT)
    code, _ = rcpt_answers(["nobody@a.test"], OTHER_CLIENT)["nobody@a.test"]
    check(code == 550, f"run-noacl: Debian's own verify = recipient refuses it from other clients ({code})")

    # ${run,preexpand}: the whole command, the path included, is tainted by the address.
    wire("split", dict(exim_wiring.run_wiring(), router=exim_wiring.RUN_ROUTER.replace("${run{", "${run,preexpand{")))
    code, text = rcpt_answers(["joe@a.test"])["joe@a.test"]
    check(code == 451 and "Attempt to exec tainted path: '/usr/sbin/vdrelay'" in mainlog().rsplit(" daemon started: ", 1)[-1],
          f"run-preexpand: every address deferred, the command is tainted ({code} {text})")

    # Without -q every made-up address at RCPT is a syslog line.
    wire("split", dict(exim_wiring.run_wiring(), router=exim_wiring.RUN_ROUTER.replace(" -q ", " ")))
    code, _ = rcpt_answers(["nobody@a.test"])["nobody@a.test"]
    check(code == 550 and wait_for(lambda: UNKNOWN_TEXT in syslog(), 5), "run-noquiet: without -q the refusal is in syslog")

    # The domain map as Exim's list item in place of the lookup: a map Exim cannot open ends the
    # process that needed it, after a line in the panic log.
    item = "domainlist vdrelay_domains = dbmnz;/var/internet/ip/127.0.0.1/mail/virtdomains.db\n"
    wire("split", dict(exim_wiring.run_wiring(), macros=re.sub(r"^domainlist .*\n", item, exim_wiring.MACROS)))
    moved_away(DOMAIN_MAP)
    try:
        answers = {}
        for rcpt in ("joe@a.test", "pmaster@mta.test"):
            with smtplib.SMTP("127.0.0.1", PORT, EHLO_NAME, timeout=30) as smtp:
                smtp.ehlo()
                smtp.mail(SENDER)
                answers[rcpt] = smtp.rcpt(rcpt)
        foreign_from = "From: someone@elsewhere.test\nSubject: run-listitem\n\nfrom a foreign address\n"
        taken = in_root("/usr/sbin/sendmail", "-i", "--", "pmaster@mta.test", user="sender", text_input=foreign_from)
    finally:
        put_back(DOMAIN_MAP)
    closed = (421, b"Unexpected failure, please try later")
    check(answers == {"joe@a.test": closed, "pmaster@mta.test": closed},
          f"run-listitem: every RCPT is answered 421 and the connection closed ({answers})")
    check(taken.returncode == 1 and DOMAIN_MAP_FAILED in taken.stderr,
          f"run-listitem: sendmail refuses a message from a foreign address (exit {taken.returncode})")

    # The same route in the non-split scheme.
    wire("non-split", exim_wiring.run_wiring())
    send("run-nonsplit", ["joe@a.test"], "one pass, non-split\n")
    expect_delivered("run-nonsplit", "one pass, non-split\n", ["jsmith"])
    code, text = rcpt_answers(["nobody@a.test"])["nobody@a.test"]
    check(code == 550 and text == UNKNOWN_TEXT, f"run-nonsplit: the unknown user refused at RCPT from 127.0.0.1 ({code})")


def one_pass_refused(rcpt, reason):
    code, text = rcpt_answers([rcpt])[rcpt]
    check((code, text) == (550, reason), f"run-addr: RCPT TO:<{rcpt}> refused with vdrelay's reason ({code} {text})")


def pipe_refused(rcpt, reason):
    test_id = f"addr-{rcpt.split('@')[0]}"
    send(test_id, [rcpt], "to an address no form can say\n")
    got = expect_bounced(test_id, rcpt, "local delivery failed")
    check(bool(got) and f"\n\n{reason}\n".encode() in got[0], f"{test_id}: the bounce gives vdrelay's reason")


def one_pass():
    check(wait_for(smtp_ready), "the Exim daemon answers on 127.0.0.1")
    routes_as("Debian-exim", ["/usr/sbin/vdrelay", "-q", "-x", "+", "-t", "info@a.test", "Joe@B.test", "team@c.test"])
    one_pass_deliveries()
    one_pass_refusals()
    one_pass_sender()
    address_table("run-addr", one_pass_refused)
    one_pass_deferrals()
    one_pass_domain_map()
    one_pass_departures()


# The pipe route: an accept router and a pipe transport, in the non-split scheme.

def pipe_deliveries():
    dots = lines_with_dots()
    send("dots", ["info@a.test", "joe@b.test"], dots)
    big = big_body(from_lines=True)
    send("big", ["team@c.test", "big@c.test"], big)
    # 60 virtual users of jsmith: one run must get them all for one copy to arrive.
    send("many", [f"many{i}@a.test" for i in range(60)], "to sixty virtual users of one mailbox\n")
    send("dash", ["-dash@c.test"], "to a virtual user whose name begins with a dash\n")
    send("ext", ["joe+tag@a.test", "sales@c.test"], "to an address with an extension\n")
    expect_delivered("dots", dots, ["jsmith", "mary"])
    expect_delivered("big", big, ["alice", "mary"])
    expect_delivered("many", "to sixty virtual users of one mailbox\n", ["jsmith"])
    expect_delivered("dash", "to a virtual user whose name begins with a dash\n", ["mary"])
    expect_delivered("ext", "to an address with an extension\n", ["jsmith", "mary"])
    # vdrelay's record of a hand-off, at mail.info: the sender, Exim's recipients, the outcome.
    check(re.search(r"^<22>.* vdrelay\[\d+\]: Handed on from <sender@mta.test> for "
                    r"(info@a.test, joe@b.test|joe@b.test, info@a.test): 2 final recipients$", syslog(), re.M)
          is not None, "dots: syslog has vdrelay's record of the hand-off")
    # Exim logs the first address of one delivery with "=>", the others of the same run with "->".
    log = mainlog_of("many")
    first = len(re.findall(r" => many\d+ <many\d+@a.test> R=vdrelay_domains T=vdrelay_pipe", log))
    others = len(re.findall(r" -> many\d+ <many\d+@a.test> R=vdrelay_domains T=vdrelay_pipe", log))
    check(first == 1 and others == 59, f"many: one run of vdrelay for all 60 ({first} =>, {others} ->)")


def pipe_refusals():
    for test_id, recipient, reason in (("unknown", "nobody@a.test", UNKNOWN_TEXT), ("loop", "loop1@b.test", LOOP_TEXT)):
        logged = syslog().count(reason)
        send(test_id, [recipient], "to a virtual user vdrelay refuses\n")
        got = expect_bounced(test_id, recipient, "local delivery failed")
        check(bool(got) and reason.encode() in got[0], f"{test_id}: the bounce holds vdrelay's reason")
        check(wait_for(lambda: syslog().count(reason) == logged + 1, 5), f"{test_id}: syslog says why")


def pipe_second_leg():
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
    frozen_report("nullghost")
    held = frozen()
    check(len(held) == 1 and held[0][1] == "<>" and held[0][3] == ["ghost@mta.test"],
          f"nullghost: the failed report is frozen in the queue, not bounced ({held})")
    # A report that vdrelay refuses (67) is frozen too, in the first leg.
    send("nullunknown", ["nobody@a.test"], "a delivery report to an unknown virtual user\n", sender="")
    frozen_report("nullunknown")
    wait_for(lambda: len(frozen()) == len(frozen_reports))
    held = [q for q in frozen() if q[3] == ["nobody@a.test"]]
    check(len(held) == 1 and held[0][1] == "<>", f"nullunknown: the refused report is frozen, not bounced ({held})")


# The pipe transport's deferral of a run of vdrelay that exited with 75.
PIPE_75 = ("== later@c.test R=vdrelay_domains T=vdrelay_pipe defer (0): "
           "Child process of vdrelay_pipe transport returned 75 (could mean temporary error)")


def pipe_deferred(test_id, fault, repair, reason):
    """vdrelay meets the fault, exits with 75 and says why in syslog."""
    held_until_repaired(test_id, fault, repair, [PIPE_75], logged=reason, by_smtp=True)


def pipe_temporary_failures():
    sendmail = os.path.join(ROOT, "usr/lib/sendmail")
    # No vdrelay for the pipe transport to run (the package removed while Exim is wired): the
    # guide's temp_errors make the mail wait, not bounce.
    vdrelay = os.path.join(ROOT, "usr/sbin/vdrelay")
    held_until_repaired("novdrelay", lambda: os.rename(vdrelay, vdrelay + ".away"),
                        lambda: os.rename(vdrelay + ".away", vdrelay),
                        ["== later@c.test R=vdrelay_domains T=vdrelay_pipe defer (0): Child process of vdrelay_pipe "
                         "transport returned 127"], by_smtp=True)
    # No sendmail for vdrelay to run.
    pipe_deferred("deferred", lambda: shutil.move(sendmail, sendmail + ".away"),
                  lambda: shutil.move(sendmail + ".away", sendmail), "No such file or directory")
    intact = user_map()
    # A user map rebuilt with mode 600, which the pipe user cannot read.
    pipe_deferred("unreadable", lambda: replace_user_map(intact, 0o600), lambda: os.chmod(USER_MAP, 0o644),
                  "(Permission denied)")
    # A user map cut short.
    pipe_deferred("cut", lambda: replace_user_map(intact[: len(intact) // 2], 0o644),
                  lambda: replace_user_map(intact, 0o644), "it was cut short")
    # A symbolic link to a file that is gone, for each map: vdrelay's two defer with 75, and
    # Exim's own lookup of the domain map defers the message before vdrelay is run.
    for name, path in (("users", USER_MAP), ("aliases", C_ALIAS_MAP)):
        pipe_deferred(f"dangling-{name}", lambda p=path: dangling(p), lambda p=path: put_back(p),
                      cannot_read(path, "a symbolic link on its way leads to nothing"))
    held_until_repaired("dangling-domains", lambda: dangling(DOMAIN_MAP), lambda: put_back(DOMAIN_MAP),
                        [DOMAIN_MAP_FAILED, "== later@c.test R=vdrelay_domains defer (-1): domains check lookup or other defer"],
                        at_rcpt=EXIM_DEFERS)


RECIPIENTS = os.path.join(ROOT, "etc/exim4/vdrelay_recipients")


def recipe_list():
    """The guide's recipe: its script builds the list, which keeps its old content when the pipe
    user cannot read a map."""
    script = exim_wiring.list_script()
    ran = in_root("/bin/sh", "-c", script)
    with open(RECIPIENTS) as f:
        listed = f.read()
    check(ran.returncode == 0 and "joe@a.test\n" in listed, f"the guide's script lists the deliverable addresses ({ran.stderr.strip()})")
    intact = user_map()
    replace_user_map(intact, 0o600)
    try:
        ran = in_root("/bin/sh", "-c", script)
    finally:
        replace_user_map(intact, 0o644)
    with open(RECIPIENTS) as f:
        check(f.read() == listed and not os.path.exists(RECIPIENTS + ".new"),
              f"a map the pipe user cannot read leaves the old list in place ({ran.stderr.strip()})")
    return listed.splitlines()


def pipe_refusals_at_rcpt():
    listed = recipe_list()
    check("nobody@a.test" not in listed and "loop1@b.test" not in listed, "the list leaves out the unknown and the loop")
    wire("non-split", exim_wiring.pipe_wiring(recipe=True))
    runs_before = syslog().count("nobody")
    answers = rcpt_answers(["nobody@a.test", "loop1@b.test", "joe@a.test", "Info@A.Test", "joe+tag@a.test"],
                           LOCAL_CLIENT, message("mixed", ["joe@a.test", "joe+tag@a.test"], "one valid, one unknown\n"))
    for rcpt in ["nobody@a.test", "loop1@b.test"]:
        check(answers[rcpt] == (550, "unknown user"), f"recipe: RCPT TO:<{rcpt}> refused with 550 unknown user ({answers[rcpt]})")
    for rcpt in ["joe@a.test", "Info@A.Test", "joe+tag@a.test"]:
        check(answers[rcpt][0] == 250, f"recipe: RCPT TO:<{rcpt}> accepted ({answers[rcpt]})")
    expect_delivered("mixed", "one valid, one unknown\n", ["jsmith", "mary"])
    time.sleep(1)
    check(not bounces("mixed"), "recipe: no bounce for the refused recipients")
    check(syslog().count("nobody") == runs_before, "recipe: vdrelay did not run for the refused recipients")
    # A new list counts at once: Exim reads the file at every lookup.
    with open(RECIPIENTS, "w") as f:
        f.write("".join(a + "\n" for a in listed if a != "joe@b.test"))
    code, _ = rcpt_answers(["joe@b.test"])["joe@b.test"]
    check(code == 550, f"recipe: an address taken off the list is refused without a restart ({code})")
    with open(RECIPIENTS, "w") as f:
        f.write("".join(a + "\n" for a in listed))
    # The same wiring in the split scheme.
    wire("split", exim_wiring.pipe_wiring(recipe=True))
    send("recipe-split", ["joe@b.test"], "the pipe route, split\n")
    expect_delivered("recipe-split", "the pipe route, split\n", ["jsmith"])
    code, _ = rcpt_answers(["nobody@a.test"])["nobody@a.test"]
    check(code == 550, f"recipe-split: the unknown user refused at RCPT from 127.0.0.1 ({code})")


def pipe_departure(name, transport=None, **kw):
    wiring = exim_wiring.pipe_wiring()
    if transport:
        old, new = transport
        if wiring["transport"].count(old) != 1:
            sys.exit(f"departure {name}: {old!r} is not once in the transport")
        wiring["transport"] = wiring["transport"].replace(old, new)
    wire("non-split", wiring, **kw)


def pipe_departures():
    """What each setting of the pipe route is for: the same mail with the setting changed."""
    body = "a departure from the guide\n"
    pipe_departure("tainted", ("-e SENDER", "-f $sender_address"))
    send("tainted", ["joe@a.test"], body)
    # The bounce names the address and no reason; the reason is in the main log only.
    expect_bounced("tainted", "joe@a.test", None)
    check("Tainted arg 4 for vdrelay_pipe transport command" in mainlog_of("tainted"),
          "tainted: the main log says the sender is a tainted argument")
    check(not copies("jsmith", "tainted"), "tainted: -f $sender_address delivers nothing")

    pipe_departure("dashes", ("-e SENDER -- $pipe_addresses", "-e SENDER $pipe_addresses"))
    send("dashes", ["-dash@c.test", "joe@a.test"], body)
    expect_mail("sender", "dashes", kind="bounce")
    wait_for(lambda: bounces("dashes"))
    time.sleep(0.5)
    got = bounces("dashes")
    check(len(got) == 1 and not copies("jsmith", "dashes") and not copies("mary", "dashes"),
          f"dashes: without -- a recipient beginning with - fails the whole run ({len(got)} bounce)")

    pipe_departure("prefix", ("  message_prefix =\n", ""))
    send("prefix", ["joe@a.test"], body)
    expect_mail("jsmith", "prefix")
    wait_for(lambda: copies("jsmith", "prefix") or bounces("prefix"))
    time.sleep(0.5)
    got = copies("jsmith", "prefix")
    # Exim's sendmail drops a leading "From " line: the copy is the same with the default prefix.
    check(len(got) == 1 and not got[0].startswith(b"From ") and b"\nFrom " not in head(got[0])
          and got[0].split(b"\n\n", 1)[1] == body.encode() and header(got[0], "Return-Path") == f"<{SENDER}>",
          "prefix: with the default From line the copy is still the message as sent")
    send("prefixnull", ["joe@a.test"], body, sender="")
    expect_mail("jsmith", "prefixnull")
    wait_for(lambda: copies("jsmith", "prefixnull"))
    got = copies("jsmith", "prefixnull")
    check(len(got) == 1 and header(got[0], "Return-Path") == "<>",
          "prefix: and the null sender stays null (the From line names MAILER-DAEMON)")

    pipe_departure("suffix", ("  message_suffix =\n", ""))
    send("suffix", ["joe@a.test"], body)
    expect_mail("jsmith", "suffix")
    wait_for(lambda: copies("jsmith", "suffix"))
    got = copies("jsmith", "suffix")
    check(len(got) == 1 and got[0].split(b"\n\n", 1)[1] == (body + "\n").encode(),
          "suffix: without message_suffix = the body gains a newline")

    pipe_departure("batch", ("batch_max = 1000", "batch_max = 50"))
    send("batch", [f"many{i}@a.test" for i in range(60)], body)
    expect_mail("jsmith", "batch", 2)
    wait_for(lambda: len(copies("jsmith", "batch")) >= 2)
    time.sleep(0.5)
    got = len(copies("jsmith", "batch"))
    check(got == 2, f"batch: batch_max = 50 splits 60 users of one mailbox into two runs, two copies ({got})")

    # MAIN_FORCE_SENDER takes away Debian's untrusted_set_sender, local_from_check = false and
    # local_sender_retain = true.
    pipe_departure("forcesender", extra_macros="MAIN_FORCE_SENDER = true\n")
    send("forcesender", ["joe@a.test"], body)
    expect_mail("jsmith", "forcesender")
    wait_for(lambda: copies("jsmith", "forcesender"))
    got = copies("jsmith", "forcesender")
    check(len(got) == 1 and header(got[0], "Return-Path") == "<vdrelay@mta.test>",
          "forcesender: without untrusted_set_sender the -f of the pipe user is ignored")
    check(len(got) == 1 and header(got[0], "Sender") == "<vdrelay@mta.test>",
          f"forcesender: without local_from_check = false a Sender: header is added ({got and header(got[0], 'Sender')})")
    send("forcenull", ["joe@a.test"], body, sender="")
    expect_mail("jsmith", "forcenull")
    wait_for(lambda: copies("jsmith", "forcenull"))
    got = copies("jsmith", "forcenull")
    check(len(got) == 1 and header(got[0], "Return-Path") == "<>",
          "forcesender: the null sender is taken from the pipe user all the same")

    pipe_departure("output", ("return_fail_output", "return_output"))
    send("output", ["joe@a.test"], body)
    expect_mail("jsmith", "output")
    got = expect_bounced("output", "joe@a.test", None)
    check(bool(got) and b"generated during the delivery attempt" in got[0] and b"\nrcps 1\n" in got[0],
          "output: the bounce holds vdrelay's rcps line as the reason")
    check(len(copies("jsmith", "output")) == 1, "output: under return_output the message is delivered and bounced")

    pipe_departure("retry", template_edit=lambda t: without(t, exim_wiring.DEBIAN_RETRY))
    sendmail = os.path.join(ROOT, "usr/lib/sendmail")
    shutil.move(sendmail, sendmail + ".away")
    try:
        send("retry", ["later@c.test"], body)
        expect_mail("sender", "retry", kind="bounce")
        wait_for(lambda: bounces("retry"))
    finally:
        shutil.move(sendmail + ".away", sendmail)
    check(len(bounces("retry")) == 1 and not waiting("later@c.test"),
          "retry: without Debian's retry rule the 75 is a bounce, not a deferral")


def without(text, line):
    if text.count(line) != 1:
        sys.exit(f"Debian's template does not hold {line!r} once")
    return text.replace(line, "")


def pipe_route():
    wire("non-split", exim_wiring.pipe_wiring())
    routes_as("vdrelay", ["/usr/sbin/vdrelay", "-x", "+", "-t", "info@a.test", "Joe@B.test", "team@c.test"])
    pipe_deliveries()
    address_table("addr", pipe_refused)
    pipe_refusals()
    pipe_second_leg()
    pipe_temporary_failures()
    pipe_refusals_at_rcpt()
    pipe_departures()


def nothing_else():
    time.sleep(1)
    left = queue()
    check(len(left) == len(frozen_reports) and all(q[2] for q in left),
          f"only the {len(frozen_reports)} frozen reports are left in the queue ({left})")
    notices = [m for m in mailbox("pmaster") if header(m, "Subject") == "Message frozen"]
    check(len(notices) == len(frozen_reports) and all(sum(q[0].encode() in m for m in notices) == 1 for q in left),
          f"postmaster has a notice of each frozen report ({len(notices)})")
    mail_totals(os.listdir(HOMES), mailbox)
    check(not re.search(r" (=>|\*\*|==) vdrelay(@mta\.test)? ", mainlog()), "nothing went to the pipe user")
    # The outside domain got the address cases' deliveries, once per route, and nothing else.
    expected = 2 * sum(len(delivered) for _, delivered in address_cases.deliveries())
    got = recorded()
    check(len(got) == expected and all((t or "").startswith(("run-addr-", "addr-")) for t, _ in got),
          f"the outside domain got {expected} deliveries, all of them the address cases' ({len(got)})")


started = time.time()
one_pass()
pipe_route()
nothing_else()
print(f"exim integration: {len(failures)} failed ({time.time() - started:.1f} s of mail)")
sys.exit(1 if failures else 0)
