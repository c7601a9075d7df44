"""The Exim load benchmark's two halves: the bench root's users, maps and wiring, then interleaved rounds of SMTP mail through the one-pass route and the pipe route, with the mail system's CPU per message."""
import glob
import os
import random
import shutil
import signal
import smtplib
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tests/integration"))
import exim_wiring  # noqa: E402
import mta_checks  # noqa: E402

MODE, ROOT, PORT, WORK = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
PRISTINE = os.path.join(WORK, "exim4.conf.template.debian")
IP = "/var/internet/ip"
USERS = [f"u{i:02}" for i in range(50)]
# Three virtual domains, two of them sharing one IP address and so their aliases.
DOMAINS = {"a.test": "192.0.2.1", "b.test": "192.0.2.1", "c.test": "192.0.2.2"}
SENDERS = 8
RECIPIENTS = 5
POOL = 200
ROUTES = {"one pass": exim_wiring.run_wiring, "pipe": exim_wiring.pipe_wiring}
BODY = "".join(f"line {i} of a message of about two kilobytes, the same for every route\n" for i in range(30))


def inside(path):
    return os.path.join(ROOT, path.lstrip("/"))


def run(*argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def db_load(path, pairs, key_end=""):
    text = "".join(k + key_end + "\n" + v + "\n" for k, v in pairs)
    run("db5.3_load", "-T", "-t", "hash", inside(path), input=text.encode())


def setup():
    """Every local user a Maildir; each a virtual user in all three domains; team aliases of
    three users each on the shared address, group aliases on the other, some naming a team."""
    rng = random.Random(17)
    os.makedirs(inside(f"{IP}/127.0.0.1/mail"))
    db_load(f"{IP}/127.0.0.1/mail/virtdomains.db", DOMAINS.items())
    db_load(f"{IP}/127.0.0.1/virtusers.db", [(f"{u}@{d}", u) for u in USERS for d in DOMAINS])
    teams = {f"team{j}": ", ".join(rng.sample(USERS, 3)) for j in range(20)}
    groups = {f"group{j}": f"{rng.choice(USERS)}, team{j}@a.test" for j in range(20)}
    for address, aliases in (("192.0.2.1", teams), ("192.0.2.2", groups)):
        os.makedirs(inside(f"{IP}/{address}/mail"), exist_ok=True)
        db_load(f"{IP}/{address}/mail/mail.aliases.db", aliases.items(), key_end="\\00")
    for top, dirs, files in os.walk(inside(IP)):
        os.chmod(top, 0o755)
        for name in files:
            os.chmod(os.path.join(top, name), 0o644)
    run("chroot", ROOT, "adduser", "--system", "--quiet", "--group", "--home", "/nonexistent",
        "--no-create-home", "--shell", "/usr/sbin/nologin", "vdrelay")
    for user in USERS + ["sender", "pmaster"]:
        run("chroot", ROOT, "useradd", "--create-home", "--shell", "/bin/sh", user)
    shutil.copy(inside("/etc/exim4/exim4.conf.template"), PRISTINE)
    exim_wiring.install(ROOT, PRISTINE, "split", exim_wiring.run_wiring(), PORT)


def pool():
    """The recipient lists of the messages: users, team and group aliases, in all domains."""
    rng = random.Random(5)
    lists = []
    for _ in range(POOL):
        rcpts = set()
        while len(rcpts) < RECIPIENTS:
            kind = rng.random()
            if kind < 0.6:
                rcpts.add(f"{rng.choice(USERS)}@{rng.choice(list(DOMAINS))}")
            elif kind < 0.9:
                rcpts.add(f"team{rng.randrange(20)}@{rng.choice(['a.test', 'b.test'])}")
            else:
                rcpts.add(f"group{rng.randrange(20)}@c.test")
        lists.append(sorted(rcpts))
    return lists


def copies_of(rcpts):
    """How many mailboxes one message reaches: vdrelay's final recipients, without duplicates."""
    got = run("chroot", ROOT, "/usr/sbin/vdrelay", "-t", "--", *rcpts, capture_output=True, text=True)
    return len(got.stdout.split())


def daemon_pid():
    return mta_checks.daemon_pid(int(os.environ["EXIM_TEST_NS_PID"]))


def mainlog():
    with open(inside("/var/log/exim4/mainlog"), errors="replace") as f:
        return f.read()


def wire(route):
    exim_wiring.install(ROOT, PRISTINE, "split", ROUTES[route](), PORT)
    started = mainlog().count(" daemon started: ")
    os.kill(daemon_pid(), signal.SIGHUP)
    if not (mta_checks.wait_for(lambda: mainlog().count(" daemon started: ") > started, 30)
            and mta_checks.wait_for(lambda: mta_checks.smtp_ready(PORT), 30)):
        sys.exit("the daemon did not come back after SIGHUP")


def delivered():
    return sum(len(os.listdir(d)) for d in glob.glob(inside("/home/*/Maildir/new")))


def queued():
    return len(glob.glob(inside("/var/spool/exim4/input/*-H")))


def clear_mailboxes():
    for d in glob.glob(inside("/home/*/Maildir/new")):
        for name in os.listdir(d):
            os.unlink(os.path.join(d, name))


class Cpu:
    """The CPU time of every process of the instance, from its cgroup, in milliseconds."""

    def __init__(self, path, kind):
        self.path, self.kind = path, kind

    def now(self):
        if self.kind == "v2":
            with open(os.path.join(self.path, "cpu.stat")) as f:
                return int(dict(line.split() for line in f)["usage_usec"]) / 1000
        with open(os.path.join(self.path, "cpuacct.usage")) as f:
            return int(f.read()) / 1e6


def send_all(lists, count):
    """count messages from SENDERS clients at once, one connection per message."""
    next_one = iter(range(count))
    lock = threading.Lock()
    errors = []

    def client():
        while True:
            with lock:
                i = next(next_one, None)
            if i is None:
                return
            rcpts = lists[i % len(lists)]
            text = f"From: sender@mta.test\nTo: {rcpts[0]}\nSubject: load {i}\n\n{BODY}".replace("\n", "\r\n")
            try:
                # A name of its own: with smtplib's default, the machine's name, Exim asked DNS
                # about it and waited 5 s whenever the resolver did not answer.
                smtp = smtplib.SMTP("127.0.0.1", PORT, "client.test", timeout=60)
                try:
                    refused = smtp.sendmail("sender@mta.test", rcpts, text.encode())
                    # Exim's 221 to QUIT came 200 ms late in every transaction measured here, which
                    # would bound each client's rate: the client does not wait for it.
                    smtp.send(b"QUIT\r\n")
                finally:
                    smtp.close()
                if refused:
                    errors.append(f"message {i}: {refused}")
            except (OSError, smtplib.SMTPException) as e:
                errors.append(f"message {i}: {e}")

    threads = [threading.Thread(target=client) for _ in range(SENDERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


def one_round(route, lists, expected, count, cpu):
    wire(route)
    clear_mailboxes()
    if not mta_checks.wait_for(lambda: queued() == 0, 60):
        sys.exit("the queue did not empty between rounds")
    want = sum(expected[i % len(lists)] for i in range(count))
    cpu0, t0 = cpu.now(), time.monotonic()
    errors = send_all(lists, count)
    if errors:
        sys.exit(f"{route}: {len(errors)} messages not taken, first: {errors[0]}")
    deadline = time.monotonic() + 600
    while (delivered() < want or queued() > 0) and time.monotonic() < deadline:
        time.sleep(0.02)
    wall, used = time.monotonic() - t0, cpu.now() - cpu0
    if delivered() != want or queued():
        sys.exit(f"{route}: {delivered()} of {want} copies delivered, {queued()} messages queued")
    return {"route": route, "wall": wall, "cpu_per_msg": used / count, "rate": count / wall, "copies": want}


def main():
    cgroup, kind, rounds, count = sys.argv[5], sys.argv[6], int(sys.argv[7]), int(sys.argv[8])
    lists = pool()
    expected = [copies_of(rcpts) for rcpts in lists]
    cpu = Cpu(cgroup, kind)
    if not mta_checks.wait_for(lambda: mta_checks.smtp_ready(PORT), 30):
        sys.exit("the Exim daemon does not answer")
    print(f"{rounds} rounds per route of {count} messages x {RECIPIENTS} recipients, {SENDERS} SMTP senders, "
          f"Maildir delivery; CPU from the instance's cgroup ({kind})")
    results = []
    for r in range(rounds):
        # Interleaved, each route first in every other pair.
        for route in (("one pass", "pipe") if r % 2 == 0 else ("pipe", "one pass")):
            got = one_round(route, lists, expected, count, cpu)
            results.append(got)
            print(f"round {r + 1:2} {route:8}: {got['copies']} copies, {got['wall']:6.1f} s, "
                  f"{got['rate']:6.1f} messages/s, {got['cpu_per_msg']:6.2f} ms CPU per message", flush=True)
    medians = {}
    for route in ROUTES:
        mine = [g for g in results if g["route"] == route]
        medians[route] = (statistics.median(g["cpu_per_msg"] for g in mine), statistics.median(g["rate"] for g in mine))
    print()
    print("| route | CPU ms per message (median) | messages per second (median) |")
    print("|---|---:|---:|")
    for route, (ms, rate) in medians.items():
        print(f"| {route} | {ms:.2f} | {rate:.1f} |")
    pairs = [results[i:i + 2] for i in range(0, len(results), 2)]
    cpu_ratios = sorted(ratio(pair, "cpu_per_msg") for pair in pairs)
    rate_ratios = sorted(ratio(pair, "rate") for pair in pairs)
    print(f"one pass / pipe: CPU per message {medians['one pass'][0] / medians['pipe'][0]:.2f} "
          f"(pairs {cpu_ratios[0]:.2f}-{cpu_ratios[-1]:.2f}), messages per second "
          f"{medians['one pass'][1] / medians['pipe'][1]:.2f} (pairs {rate_ratios[0]:.2f}-{rate_ratios[-1]:.2f})")


def ratio(pair, key):
    """One pass over pipe, for the two rounds of one interleaved pair."""
    of = {got["route"]: got[key] for got in pair}
    return of["one pass"] / of["pipe"]

if MODE == "setup":
    setup()
else:
    main()
