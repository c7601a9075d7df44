"""The Postfix load benchmark's halves: the map tree and every route's wiring in the bench roots, then interleaved rounds of SMTP mail with the mail system's CPU per message, checked message by message."""
import json
import os
import random
import re
import signal
import smtplib
import statistics
import struct
import subprocess
import sys
import threading
import time

IP = "/var/internet/ip"
PIPE_USER = "vdrelay"
MAIL = "/mail"
SENDER = "sender@mta.test"
SENDERS = 8
RECIPIENTS = 5
# The counter file of the socketmap programs (bench/socketmap_counts.h: eight native uint64).
COUNTS = "/var/lib/socketmap-bench/counts"
COUNT_SLOTS = ["connections", "domain", "address", "other map", "OK", "NOTFOUND", "TEMP", "PERM"]
FLOOR = "/usr/local/sbin/socketmap-floor"
FLOOR_TABLE = "/usr/local/share/socketmap-floor/table"
COUNTER = "/usr/local/sbin/socketmap-count"
SOCKETMAP = "/usr/sbin/vdrelay-socketmap"
SOCKETMAP_ARGS = ["-x", "+"]

# Six virtual domains on four IP addresses: d1/d2 and d3/d4 share an address and so its aliases.
DOMAINS = {"d1.test": "192.0.2.1", "d2.test": "192.0.2.1", "d3.test": "192.0.2.2", "d4.test": "192.0.2.2",
           "d5.test": "192.0.2.3", "d6.test": "192.0.2.4"}
USERS_PER_DOMAIN = 300
BOXES = [f"box{i:02}" for i in range(40)]
# Local mailboxes that no message of the load reaches: a copy in one is a bounce or a misroute.
OTHER_BOXES = ["sender", "postmaster"]

# What each route sets on top of Debian's main.cf and master.cf, beside the settings all share,
# and its transport table. The socketmap and pipe routes are wired as the guide's section 8
# wires them: for the socketmap, one spawn(8) service answering both maps, the socket named
# relative to the queue directory (the chrooted daemons open it from there), no limit on its
# processes (a pool smaller than its clients deadlocks), the pipe service that takes a list too
# long for an answer, and nothing else for these domains. The "hash domains" variants let
# Postfix read the virtual-domain map itself, so that trivial-rewrite never asks the socket.
SOCKET = "socketmap:unix:private/vdrelay-socketmap"
HASH_DOMAINS = f"hash:{IP}/127.0.0.1/mail/virtdomains"

# cleanup(8) drops a duplicate recipient only when its original recipient is the same too, unless
# told to forget original recipients: with Postfix's default, a message to joe@ and to an alias
# that names joe reaches joe's mailbox twice on every route through virtual_alias_maps, where
# vdrelay delivers one copy. The guide sets it; the native route sets it too, for the same copies.
ONE_COPY = {"enable_original_recipient": "no"}


def pipe_service(name, argument):
    return (f"{name:9} unix  -       n       n       -       -       pipe\n"
            f"  flags=q user={PIPE_USER} null_sender=\n"
            f"  argv=/usr/sbin/vdrelay -x + -f ${{sender}} -- ${{{argument}}}\n")


def socket_route(argv, domains):
    return {"main": dict(ONE_COPY, virtual_alias_domains=domains, virtual_alias_maps=f"{SOCKET}:address",
                         transport_maps="hash:/etc/postfix/transport"),
            "master": f"vdrelay-socketmap unix -  n       n       -       0       spawn\n"
                      f"  user={PIPE_USER} argv={' '.join(argv)}\n" + pipe_service("vdrelay-list", "mailbox"),
            "transport": "vdrelay.invalid    vdrelay-list:\n"}


def pipe_route():
    """The pipe route of the guide: one next-hop for all virtual domains, and the recipient
    table that refuses unknown users at RCPT."""
    return {"main": {"relay_domains": " ".join(DOMAINS), "transport_maps": "hash:/etc/postfix/transport",
                     "vdrelay_destination_recipient_limit": "1000",
                     "relay_recipient_maps": "hash:/etc/postfix/vdrelay_recipients"},
            "master": pipe_service("vdrelay", "recipient"),
            "transport": "".join(f"{d}    vdrelay:virtual\n" for d in DOMAINS)}


SERVER = [SOCKETMAP] + SOCKETMAP_ARGS
FLOOR_ARGV = [FLOOR, FLOOR_TABLE, COUNTS]
COUNTED = [COUNTER, COUNTS] + SERVER
ROUTES = {
    "native": {"label": "a  native virtual_alias_maps hash",
               "main": dict(ONE_COPY, virtual_alias_domains=" ".join(DOMAINS),
                            virtual_alias_maps="hash:/etc/postfix/vdrelay_virtual"), "master": "", "transport": ""},
    "socketmap": dict(label="b  vdrelay-socketmap", **socket_route(SERVER, f"{SOCKET}:domain")),
    "socketmap-hd": dict(label="b' vdrelay-socketmap, hash domains", **socket_route(SERVER, HASH_DOMAINS)),
    "pipe": dict(label="c  pipe route", **pipe_route()),
    "floor": dict(label="d  floor server", **socket_route(FLOOR_ARGV, f"{SOCKET}:domain")),
    "floor-hd": dict(label="d' floor server, hash domains", **socket_route(FLOOR_ARGV, HASH_DOMAINS)),
    # Counted, never timed: a counter in front of vdrelay-socketmap, in rounds of their own at the end.
    "socketmap-counted": dict(label="b  counted", counted=True, **socket_route(COUNTED, f"{SOCKET}:domain")),
    "socketmap-hd-counted": dict(label="b' counted", counted=True, **socket_route(COUNTED, HASH_DOMAINS)),
}
MEASURED = [name for name, route in ROUTES.items() if not route.get("counted")]
# The floor that each socketmap route is measured against: the same wiring, the floor server.
FLOOR_OF = {"socketmap": "floor", "socketmap-hd": "floor-hd"}
COUNTED_OF = {"socketmap": "socketmap-counted", "socketmap-hd": "socketmap-hd-counted"}

COMMON_MAIN = {
    "myhostname": "mta.test",
    "mydomain": "mta.test",
    "myorigin": "$myhostname",
    "mydestination": "$myhostname, localhost",
    "inet_interfaces": "127.0.0.1",
    "inet_protocols": "ipv4",
    "maillog_file": "/var/log/postfix.log",
    # Deliveries to the mailbox files of /etc/aliases run as this user, who owns them.
    "default_privs": PIPE_USER,
    "delay_warning_time": "0",
    "smtputf8_enable": "no",
}

BODY = "".join(f"Line {i:02} of the body, the same in every message of every route of the load.\n"
               for i in range(24))


def inside(root, path):
    return os.path.join(root, path.lstrip("/"))


def run(*argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def in_root(root, *argv, **kw):
    return run("chroot", root, *argv, **kw)


def write(root, path, text, mode=0o644):
    with open(inside(root, path), "w") as f:
        f.write(text)
    os.chmod(inside(root, path), mode)


# ---------------------------------------------------------------------------------------------
# The map tree, the mailboxes and the tables every route reads, in the base root.

def box_of(domain_index, user_index):
    return BOXES[(user_index * 7 + domain_index * 3) % len(BOXES)]


def user_name(i):
    return f"u{i:03}"


def aliases_of(address_index, other_domain):
    """Forty aliases of one IP address: lists of three users, teams that name a list, lists with
    an address of another IP address's domain, and lists that name one user twice."""
    rng = random.Random(100 + address_index)
    users = [user_name(i) for i in range(USERS_PER_DOMAIN)]
    aliases = {}
    for k in range(20):
        aliases[f"list{k}"] = ", ".join(rng.sample(users, 3))
    for k in range(10):
        aliases[f"team{k}"] = f"list{k}, {rng.choice(users)}"
    for k in range(5):
        aliases[f"ext{k}"] = f"{rng.choice(users)}@{other_domain}, {rng.choice(users)}"
    for k in range(5):
        member = aliases[f"list{k + 10}"].split(", ")[0]
        aliases[f"dup{k}"] = f"list{k + 10}, {member}"
    return aliases


def model():
    """The tree as data: virtual users, aliases per IP address, and what every address reaches."""
    domain_index = {d: i for i, d in enumerate(DOMAINS)}
    users = {f"{user_name(i)}@{d}": box_of(domain_index[d], i) for d in DOMAINS for i in range(USERS_PER_DOMAIN)}
    addresses = sorted(set(DOMAINS.values()))
    aliases = {a: aliases_of(i, "d5.test" if a != "192.0.2.3" else "d1.test") for i, a in enumerate(addresses)}

    def expand(user, domain, depth=0):
        alias = aliases[DOMAINS[domain]].get(user)
        if alias is None:
            return {users[f"{user}@{domain}"]}
        boxes = set()
        for member in alias.split(", "):
            m_user, _, m_domain = member.partition("@")
            boxes |= expand(m_user, m_domain or domain, depth + 1)
        return boxes

    reach = {}
    for domain in DOMAINS:
        for i in range(USERS_PER_DOMAIN):
            reach[f"{user_name(i)}@{domain}"] = expand(user_name(i), domain)
        for name in aliases[DOMAINS[domain]]:
            reach[f"{name}@{domain}"] = expand(name, domain)
    return users, aliases, reach


def build_tree(root):
    """The maps as the guide builds them with postmap: no NUL in domain and user keys, NUL in alias keys."""
    users, aliases, _ = model()
    host = f"{IP}/127.0.0.1"
    os.makedirs(inside(root, f"{host}/mail"))
    write(root, f"{host}/mail/virtdomains", "".join(f"{d} {a}\n" for d, a in DOMAINS.items()))
    in_root(root, "postmap", "-n", f"hash:{host}/mail/virtdomains")
    write(root, f"{host}/virtusers", "".join(f"{u} {t}\n" for u, t in users.items()))
    in_root(root, "postmap", "-n", f"hash:{host}/virtusers")
    for address, table in aliases.items():
        mail = f"{IP}/{address}/mail"
        os.makedirs(inside(root, mail), exist_ok=True)
        # postmap -N rather than postalias: no records of postalias's own, so vdcheck finds the
        # tree clean and its recipient list complete.
        write(root, f"{mail}/mail.aliases", "".join(f"{k} {v}\n" for k, v in table.items()))
        in_root(root, "postmap", "-N", f"hash:{mail}/mail.aliases")
    for top, _, files in os.walk(inside(root, IP)):
        os.chmod(top, 0o755)
        for name in files:
            os.chmod(os.path.join(top, name), 0o644)


def build_mailboxes(root):
    in_root(root, "useradd", "--system", "--no-create-home", "--no-log-init", "--shell", "/usr/sbin/nologin",
            PIPE_USER)
    aliases = "".join(f"{box}: {MAIL}/{box}/\n" for box in BOXES + OTHER_BOXES)
    write(root, "/etc/aliases", aliases + "root: postmaster\n")
    in_root(root, "postalias", "hash:/etc/aliases")
    for box in BOXES + OTHER_BOXES:
        for sub in ("tmp", "new", "cur"):
            os.makedirs(inside(root, f"{MAIL}/{box}/{sub}"))
    in_root(root, "chown", "-R", f"{PIPE_USER}:", MAIL)
    os.makedirs(inside(root, os.path.dirname(COUNTS)))
    with open(inside(root, COUNTS), "wb") as f:
        f.write(bytes(8 * len(COUNT_SLOTS)))
    in_root(root, "chown", "-R", f"{PIPE_USER}:", os.path.dirname(COUNTS))


def vdrelay_lists(root, addresses):
    """vdrelay -t for each address alone, as the pipe user: its final recipients, or None where
    it refuses."""
    script = 'while read -r a; do r=$(vdrelay -t -- "$a" 2>/dev/null | paste -sd, -); printf "%s\\t%s\\n" "$a" "$r"; ' \
             'done'
    got = in_root(root, "runuser", "-u", PIPE_USER, "--", "sh", "-c", script, input="\n".join(addresses) + "\n",
                  capture_output=True, text=True).stdout.splitlines()
    lists = {}
    for address, line in zip(addresses, got):
        key, _, value = line.partition("\t")
        lists[key] = value.split(",") if value else None
    return lists


def netstring(text):
    data = text.encode()
    return str(len(data)).encode() + b":" + data + b","


def read_netstrings(data):
    out = []
    while data:
        length, _, rest = data.partition(b":")
        n = int(length)
        out.append(rest[:n].decode())
        data = rest[n + 1:]
    return out


def socketmap_answers(root, requests):
    """vdrelay-socketmap's replies to these requests, on one connection, as the pipe user."""
    got = in_root(root, "runuser", "-u", PIPE_USER, "--", SOCKETMAP, *SOCKETMAP_ARGS,
                  input=b"".join(netstring(r) for r in requests), capture_output=True).stdout
    return read_netstrings(got)


def build_tables(root, work):
    """The flattened table of the native route, the floor server's table, the pipe route's
    tables; each checked against the model of the tree and against vdrelay itself."""
    _, _, reach = model()
    addresses = sorted(reach)
    lists = vdrelay_lists(root, addresses)
    wrong = [a for a in addresses if lists.get(a) is None or set(lists[a]) != reach[a]]
    if wrong:
        sys.exit(f"vdrelay -t does not route the tree as built, first: {wrong[0]}: {lists.get(wrong[0])}")
    requests = [f"address {a}" for a in addresses] + [f"domain {d}" for d in DOMAINS]
    answers = socketmap_answers(root, requests)
    expected = [f"OK {','.join(lists[a])}" for a in addresses] + [f"OK {DOMAINS[d]}" for d in DOMAINS]
    if answers != expected:
        bad = next((r, a, e) for r, a, e in zip(requests, answers + [""] * len(requests), expected) if a != e)
        sys.exit(f"vdrelay-socketmap answers otherwise than vdrelay -t: {bad}")
    # The native route's table: every address of the virtual domains with its final recipients.
    write(root, "/etc/postfix/vdrelay_virtual", "".join(f"{a} {', '.join(lists[a])}\n" for a in addresses))
    in_root(root, "postmap", "hash:/etc/postfix/vdrelay_virtual")
    # The floor answers what vdrelay-socketmap answered, from memory.
    os.makedirs(inside(root, os.path.dirname(FLOOR_TABLE)))
    write(root, FLOOR_TABLE, "".join(f"{r.replace(' ', chr(9), 1)}\t{a[3:]}\n" for r, a in zip(requests, answers)))
    # The pipe route's recipient table, as the guide's script builds it (vdcheck --recipients,
    # one "OK" a line, postmap).
    listed = in_root(root, "vdcheck", "--recipients", capture_output=True, text=True).stdout.split()
    if listed != addresses:
        sys.exit(f"vdcheck --recipients lists {len(listed)} addresses, the tree has {len(addresses)}")
    write(root, "/etc/postfix/vdrelay_recipients", "".join(f"{a} OK\n" for a in listed))
    in_root(root, "postmap", "hash:/etc/postfix/vdrelay_recipients")
    with open(os.path.join(work, "reach.json"), "w") as f:
        json.dump({a: sorted(boxes) for a, boxes in reach.items()}, f)


# The instances' SMTP ports, one for each route, on the loopback of the run's own network.
FIRST_PORT = 2500


def setup(root, work):
    build_mailboxes(root)
    build_tree(root)
    build_tables(root, work)
    with open(os.path.join(work, "ports.json"), "w") as f:
        json.dump({name: FIRST_PORT + i for i, name in enumerate(ROUTES)}, f)


def wire(root, name, port):
    """Debian's main.cf and master.cf, the settings all routes share, then the route's own."""
    route = ROUTES[name]
    settings = dict(COMMON_MAIN, **route["main"])
    in_root(root, "postconf", "-e", *(f"{k}={v}" for k, v in settings.items()))
    with open(inside(root, "/etc/postfix/master.cf")) as f:
        master = f.read()
    master, n = re.subn(r"^smtp(\s+inet\s)", f"127.0.0.1:{port}\\1", master, flags=re.M)
    if n != 1:
        sys.exit("Debian's master.cf has no smtp inet service")
    with open(inside(root, "/etc/postfix/master.cf"), "w") as f:
        f.write(master + route["master"])
    if route["transport"]:
        write(root, "/etc/postfix/transport", route["transport"])
        in_root(root, "postmap", "hash:/etc/postfix/transport")
    in_root(root, "/usr/lib/postfix/configure-instance.sh", "-", stdout=subprocess.DEVNULL)
    in_root(root, "postfix", "check")


# ---------------------------------------------------------------------------------------------
# The rounds.

class Instance:
    """One route's Postfix: its root, port, cgroup and the PID namespace it runs in."""

    def __init__(self, work, name, port, cgroup, kind):
        self.name, self.port, self.kind = name, port, kind
        self.root = os.path.join(work, name)
        self.cgroup = os.path.join(cgroup, name)
        with open(os.path.join(work, f"{name}.nspid")) as f:
            self.ns_pid = int(f.read())

    def cpu_ms(self):
        """The CPU time of every process that ever ran in the instance's cgroup, in ms."""
        if self.kind == "v2":
            with open(os.path.join(self.cgroup, "cpu.stat")) as f:
                return int(dict(line.split() for line in f)["usage_usec"]) / 1000
        with open(os.path.join(self.cgroup, "cpuacct.usage")) as f:
            return int(f.read()) / 1e6

    def counts(self):
        with open(inside(self.root, COUNTS), "rb") as f:
            return struct.unpack(f"={len(COUNT_SLOTS)}Q", f.read(8 * len(COUNT_SLOTS)))

    def box_dir(self, box):
        return inside(self.root, f"{MAIL}/{box}/new")

    def delivered(self):
        return sum(len(os.listdir(self.box_dir(b))) for b in BOXES + OTHER_BOXES)

    def queued(self):
        spool = inside(self.root, "/var/spool/postfix")
        return sum(len(files) for q in ("maildrop", "incoming", "active", "deferred", "hold", "corrupt")
                   for _, _, files in os.walk(os.path.join(spool, q)))

    def daemon(self):
        with open(f"/proc/{self.ns_pid}/task/{self.ns_pid}/children") as f:
            return int(f.read().split()[0])

    def command(self, *argv):
        """A command in the instance's root and PID namespace (postsuper, postfix)."""
        return subprocess.run(["nsenter", "--target", str(self.daemon()), "--pid", "--", "chroot", self.root,
                               *argv], capture_output=True, text=True)

    def copies(self):
        """(message, mailbox) -> number of copies, from the X-Bench-Id header of every file."""
        found = {}
        for box in BOXES + OTHER_BOXES:
            folder = self.box_dir(box)
            for name in os.listdir(folder):
                with open(os.path.join(folder, name), "rb") as f:
                    head = f.read(4096).split(b"\n\n", 1)[0]
                m = re.search(rb"^X-Bench-Id: (\S+)$", head, re.M)
                key = (m.group(1).decode() if m else f"(no id: {name})", box)
                found[key] = found.get(key, 0) + 1
        return found

    def clear(self):
        for box in BOXES + OTHER_BOXES:
            folder = self.box_dir(box)
            for name in os.listdir(folder):
                os.unlink(os.path.join(folder, name))


def message_lists(count):
    """The recipients of each message: three virtual users and two aliases, all different, one
    address in ten with capitals (smtpd asks the maps in lower case, cleanup as written)."""
    _, aliases, reach = model()
    users = sorted(a for a in reach if a.split("@")[0] not in aliases[DOMAINS[a.split("@")[1]]])
    alias_addresses = sorted(set(reach) - set(users))
    rng = random.Random(7)
    lists = []
    for _ in range(count):
        rcpts = rng.sample(users, 3) + rng.sample(alias_addresses, 2)
        lists.append([r.capitalize().replace("@d", "@D") if rng.random() < 0.1 else r for r in rcpts])
    return lists


def send_all(port, tag, lists):
    """Every message once, from SENDERS clients at once, one SMTP connection per message."""
    next_one = iter(range(len(lists)))
    lock = threading.Lock()
    errors = []

    def client():
        while True:
            with lock:
                i = next(next_one, None)
            if i is None:
                return
            rcpts = lists[i]
            text = (f"From: {SENDER}\nTo: {', '.join(rcpts)}\nSubject: load {i}\nX-Bench-Id: {tag}.{i}\n\n"
                    f"{BODY}").replace("\n", "\r\n")
            try:
                with smtplib.SMTP("127.0.0.1", port, timeout=120) as smtp:
                    refused = smtp.sendmail(SENDER, rcpts, text.encode())
                if refused:
                    errors.append(f"message {i}: refused {refused}")
            except (OSError, smtplib.SMTPException) as e:
                errors.append(f"message {i}: {e}")

    threads = [threading.Thread(target=client) for _ in range(SENDERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


def expected_copies(tag, lists, reach):
    want = {}
    for i, rcpts in enumerate(lists):
        for box in set().union(*(reach[r.lower()] for r in rcpts)):
            want[(f"{tag}.{i}", box)] = 1
    return want


def differences(want, got):
    missing = [k for k in want if k not in got]
    extra = [k for k in got if k not in want]
    twice = [k for k, n in got.items() if k in want and n > 1]
    what = []
    if missing:
        what.append(f"{len(missing)} copies missing (first {missing[0]})")
    if extra:
        what.append(f"{len(extra)} copies in the wrong mailbox (first {extra[0]})")
    if twice:
        what.append(f"{len(twice)} copies delivered more than once (first {twice[0]})")
    return what


def one_round(inst, number, lists, reach):
    """One round: the mail sent, its delivery waited for, every copy checked. The figures, and
    the reasons why they do not count (empty when they do)."""
    tag = f"{inst.name}.{number}"
    want = expected_copies(tag, lists, reach)
    counts0, cpu0, t0 = inst.counts(), inst.cpu_ms(), time.monotonic()
    problems = send_all(inst.port, tag, lists)
    deadline = t0 + 600
    while (inst.delivered() < len(want) or inst.queued()) and time.monotonic() < deadline:
        time.sleep(0.02)
    wall, cpu, counts = time.monotonic() - t0, inst.cpu_ms() - cpu0, inst.counts()
    if problems:
        problems = [f"{len(problems)} messages not taken (first {problems[0]})"]
    if inst.queued():
        problems.append(f"{inst.queued()} queue files left after 600 s")
    problems += differences(want, inst.copies())
    requests = [(b - a) / len(lists) for a, b in zip(counts0, counts)]
    return {"route": inst.name, "round": number, "cpu": cpu / len(lists), "rate": len(lists) / wall, "wall": wall,
            "copies": len(want), "requests": requests, "problems": problems}


def settle(inst):
    """Between rounds: nothing queued (what a failed round left is removed), empty mailboxes."""
    if inst.queued():
        inst.command("postsuper", "-d", "ALL")
    inst.clear()
    time.sleep(1)


def show(got, note=""):
    per = f"{got['requests'][1] + got['requests'][2]:5.1f} socketmap requests per message" \
        if any(got["requests"]) else ""
    status = "" if not got["problems"] else "   NOT COUNTED: " + "; ".join(got["problems"])
    print(f"round {got['round']:>2} {ROUTES[got['route']]['label']:36} {got['copies']:5} copies {got['wall']:6.1f} s "
          f"{got['rate']:6.1f} msg/s {got['cpu']:6.2f} ms CPU/msg {per}{note}{status}", flush=True)


def spread(values):
    return f"{min(values):.2f}-{max(values):.2f}"


def report(results, rounds):
    good = [g for g in results if not g["problems"]]
    by_route = {name: [g for g in good if g["route"] == name] for name in MEASURED}
    cycles = {}
    for g in good:
        cycles.setdefault(g["round"], {})[g["route"]] = g
    print()
    print("| route | rounds | CPU ms/msg median (range) | msg/s median (range) | x native CPU | "
          "x floor CPU | x native msg/s | socketmap req/msg |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    medians = {}
    for name, mine in by_route.items():
        if not mine:
            print(f"| {ROUTES[name]['label']} | 0 | no round counted | | | | | |")
            continue
        cpu = [g["cpu"] for g in mine]
        rate = [g["rate"] for g in mine]
        medians[name] = (statistics.median(cpu), statistics.median(rate))
    for name, mine in by_route.items():
        if name not in medians:
            continue
        cpu_med, rate_med = medians[name]
        ratio = {}
        for other, key in (("native", "cpu"), (FLOOR_OF.get(name, "floor"), "cpu"), ("native", "rate")):
            pairs = [c[name][key] / c[other][key] for c in cycles.values() if name in c and other in c]
            ratio[(other, key)] = f"{statistics.median(pairs):.3f} ({spread(pairs)})" if pairs else "-"
        requests = [g["requests"][1] + g["requests"][2] for g in by_route[name]]
        req = f"{statistics.median(requests):.2f}" if any(requests) else ""
        print(f"| {ROUTES[name]['label']} | {len(mine)} | {cpu_med:.2f} ({spread([g['cpu'] for g in mine])}) | "
              f"{rate_med:.1f} ({spread([g['rate'] for g in mine])}) | {ratio[('native', 'cpu')]} | "
              f"{ratio[(FLOOR_OF.get(name, 'floor'), 'cpu')]} | {ratio[('native', 'rate')]} | {req} |")
    print("\nRatios are medians over the rounds of the ratio within each cycle (a b c d ... run back "
          "to back), with their range; b and b' are set against the floor of the same wiring (d, d').")
    return medians, cycles


def quietest(cycles):
    """The third of the complete cycles (at least one) in which the mail systems spent the least
    CPU in all: the machine's other load raises every route's CPU time, so those are the rounds
    it disturbed least."""
    whole = [c for c in cycles.values() if all(n in c for n in MEASURED)]
    whole.sort(key=lambda c: sum(g["cpu"] for g in c.values()))
    return whole[:max(1, len(whole) // 3)]


def goal_lines(cycles):
    print()
    calm = quietest(cycles)
    for name, floor in FLOOR_OF.items():
        for other, goal in ((floor, 1.05), ("native", 1.2)):
            pairs = [c[name]["cpu"] / c[other]["cpu"] for c in cycles.values() if name in c and other in c]
            if pairs:
                med = statistics.median(pairs)
                quiet = [c[name]["cpu"] / c[other]["cpu"] for c in calm]
                print(f"{ROUTES[name]['label'].split(None, 1)[1]} / {ROUTES[other]['label'].split(None, 1)[1]}: "
                      f"CPU per message {med:.3f} (rounds {spread(pairs)}; the {len(quiet)} quietest "
                      f"{statistics.median(quiet):.3f}); goal at most {goal}: {'met' if med <= goal else 'missed'}")
    for name, floor in FLOOR_OF.items():
        extra = [(c[name]["cpu"] - c[floor]["cpu"]) / (c[floor]["requests"][1] + c[floor]["requests"][2]) * 1000
                 for c in cycles.values() if name in c and floor in c and any(c[floor]["requests"])]
        if extra:
            print(f"{ROUTES[name]['label'].split(None, 1)[1]} spends {statistics.median(extra):.0f} microseconds of "
                  f"the mail system's CPU per socketmap request more than the floor server (rounds "
                  f"{min(extra):.0f} to {max(extra):.0f})")
    pairs = [c["socketmap-hd"]["cpu"] / c["socketmap"]["cpu"] for c in cycles.values()
             if "socketmap" in c and "socketmap-hd" in c]
    if pairs:
        med = statistics.median(pairs)
        print(f"virtual_alias_domains from the hash domain map instead of the socketmap: CPU per message "
              f"{med:.3f} times (rounds {spread(pairs)}): {'cheaper' if med < 1 else 'not cheaper'}")


def count_table(counted):
    print("\nSocketmap requests per message, by map and answer (the floors count themselves in every "
          "round; vdrelay-socketmap is counted through socketmap-count in rounds of its own, not timed):")
    print("| route | rounds | connections | domain | address | OK | NOTFOUND | TEMP/PERM/other map |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, mine in counted.items():
        if not mine:
            continue
        med = [statistics.median(g["requests"][i] for g in mine) for i in range(len(COUNT_SLOTS))]
        print(f"| {ROUTES[name]['label']} | {len(mine)} | {med[0]:.3f} | {med[1]:.2f} | {med[2]:.2f} | {med[4]:.2f} | "
              f"{med[5]:.2f} | {med[3] + med[6] + med[7]:.2f} |")


# Profiled under the load, one round each after all others: where the server's CPU goes.
PROFILED = ["socketmap", "floor"]
PERF_COMMS = {"socketmap": "vdrelay-socketm", "floor": "socketmap-floor"}


def perf_report(data, root, *options):
    got = subprocess.run(["perf", "report", "-i", data, "--stdio", "--symfs", root, "--kallsyms", "/proc/kallsyms",
                          *options],
                         capture_output=True, text=True)
    return [line for line in got.stdout.splitlines() if line.strip() and not line.startswith("#")]


def by_library(lines):
    """perf's "dso,sym" lines summed by library: perf's own "dso" order leaves the kernel out."""
    shares = {}
    for line in lines:
        fields = line.split()
        if len(fields) >= 3 and fields[0].endswith("%"):
            shares[fields[1]] = shares.get(fields[1], 0.0) + float(fields[0][:-1])
    return [f"{share:6.2f}%  {dso}" for dso, share in sorted(shares.items(), key=lambda kv: -kv[1]) if share >= 0.5]


def profile_round(inst, lists, reach, cgroup):
    """One more round with perf sampling the cycles of the instance's cgroup: the share of each
    program in the mail system's CPU, then the server's own cycles by library and by function."""
    mount = max((m for m in mounts() if cgroup.startswith(m + "/")), key=len)
    data = os.path.join(os.path.dirname(inst.root), f"{inst.name}.perf.data")
    comm = PERF_COMMS[inst.name]
    settle(inst)
    perf = subprocess.Popen(["perf", "record", "-q", "-a", "-F", "4000", "-e", "cycles", "-G",
                             os.path.relpath(inst.cgroup, mount), "-o", data], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    time.sleep(1)
    got = one_round(inst, "p", lists, reach)
    perf.send_signal(signal.SIGINT)
    perf.wait()
    show(got, "   (profiled: perf samples every process of the instance)")
    label = ROUTES[inst.name]["label"]
    programs = perf_report(data, inst.root, "--sort", "comm", "--percent-limit", "0.5")
    functions = perf_report(data, inst.root, "--comm", comm, "--percentage", "relative", "--sort", "dso,sym")
    for title, lines in (("the mail system's cycles by program", programs[:12]),
                         (f"{comm}'s cycles by library", by_library(functions)[:8]),
                         (f"{comm}'s cycles by function", functions[:15])):
        print(f"\nperf, {label}: {title}")
        for line in lines:
            print("   " + line)
    got["route"] = f"{inst.name} (profiled)"
    return got


def mounts():
    with open("/proc/self/mounts") as f:
        return [line.split()[1] for line in f]


def main(work, cgroup, kind, rounds, count, profile, routes):
    with open(os.path.join(work, "ports.json")) as f:
        ports = json.load(f)
    with open(os.path.join(work, "reach.json")) as f:
        reach = {a: set(b) for a, b in json.load(f).items()}
    instances = {name: Instance(work, name, ports[name], cgroup, kind) for name in routes}
    for inst in instances.values():
        ok = False
        deadline = time.monotonic() + 60
        while not ok and time.monotonic() < deadline:
            try:
                with smtplib.SMTP("127.0.0.1", inst.port, timeout=5) as smtp:
                    ok = smtp.noop()[0] == 250
            except (OSError, smtplib.SMTPException):
                time.sleep(0.3)
        if not ok:
            sys.exit(f"the Postfix of {inst.name} does not answer on port {inst.port}")
    lists = message_lists(count)
    measured = [n for n in MEASURED if n in instances]
    print(f"{rounds} measured rounds per route after one warm-up round, interleaved; {count} messages x "
          f"{RECIPIENTS} recipients per round, {SENDERS} SMTP senders, one connection per message, "
          f"Maildir delivery; CPU from each instance's cgroup ({kind}).", flush=True)
    results = []
    for number in range(rounds + 1):
        for name in measured:
            settle(instances[name])
            got = one_round(instances[name], number, lists, reach)
            show(got, "   (warm-up, not counted)" if number == 0 else "")
            if number > 0:
                results.append(got)
    counted = {n: [g for g in results if g["route"] == n and not g["problems"] and any(g["requests"])]
               for n in measured}
    for name, twin in COUNTED_OF.items():
        if twin not in instances:
            continue
        # A warm-up round first, as for the measured routes, then the counted one.
        for number in (0, 1):
            settle(instances[twin])
            got = one_round(instances[twin], number, lists, reach)
            show(got, "   (warm-up)" if number == 0 else "   (counting, not timed)")
            if got["problems"]:
                results.append(got)
        counted[twin] = [got] if not got["problems"] else []
    medians, cycles = report(results, rounds)
    calm = quietest(cycles)
    if calm:
        def against_native(key):
            return ", ".join(f"{ROUTES[n]['label'].split()[0]} "
                             f"{statistics.median(c[n][key] / c['native'][key] for c in calm):.3f}" for n in MEASURED)
        rounds_of = ", ".join(str(next(iter(c.values()))["round"]) for c in calm)
        print(f"The {len(calm)} quietest cycles (least CPU in all), rounds {rounds_of}: CPU per message x native "
              f"{against_native('cpu')}; messages per second x native {against_native('rate')}")
    goal_lines(cycles)
    count_table({n: counted[n] for n in ("socketmap-counted", "floor", "socketmap-hd-counted", "floor-hd")
                 if n in counted})
    if profile and kind != "v2":
        print("\nno profile: perf follows a cgroup of the unified hierarchy (cgroup v2) only")
    elif profile:
        for name in PROFILED:
            if name in instances:
                results.append(profile_round(instances[name], lists, reach, cgroup))
    failed = [g for g in results if g["problems"]]
    print()
    if failed:
        print(f"{len(failed)} rounds failed their checks: their figures are left out")
        sys.exit(1)
    print("every message of every round was delivered exactly once to each of its mailboxes")


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "routes":
        print("\n".join(ROUTES))
    elif mode == "setup":
        setup(sys.argv[2], sys.argv[3])
    elif mode == "wire":
        with open(os.path.join(sys.argv[3], "ports.json")) as f:
            wire(sys.argv[2], sys.argv[4], json.load(f)[sys.argv[4]])
    elif mode == "run":
        main(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]), sys.argv[7] == "profile",
             sys.argv[8:] or list(ROUTES))
    else:
        sys.exit(f"unknown mode {mode}")
