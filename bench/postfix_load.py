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
# The counter file of the socketmap programs (bench/socketmap_counts.h: native uint64 slots).
COUNTS = "/var/lib/socketmap-bench/counts"
DAEMONS = ["smtpd", "cleanup", "trivial-rewrite", "other"]
DAEMON_KINDS = ["connections", "domain", "address", "OK", "NOTFOUND"]
COUNT_SLOTS = ["connections", "domain", "address", "other map", "OK", "NOTFOUND", "TEMP", "PERM"] + \
    [f"{daemon} {kind}" for daemon in DAEMONS for kind in DAEMON_KINDS]
FLOOR = "/usr/local/sbin/socketmap-floor"
FLOOR_TABLE = "/usr/local/share/socketmap-floor/table"
COUNTER = "/usr/local/sbin/socketmap-count"

# Six virtual domains on four IP addresses: d1/d2 and d3/d4 share an address and so its aliases.
DOMAINS = {"d1.test": "192.0.2.1", "d2.test": "192.0.2.1", "d3.test": "192.0.2.2", "d4.test": "192.0.2.2",
           "d5.test": "192.0.2.3", "d6.test": "192.0.2.4"}
USERS_PER_DOMAIN = 300
BOXES = [f"box{i:02}" for i in range(40)]
# Local mailboxes that no message of the load reaches: a copy in one is a bounce or a misroute.
OTHER_BOXES = ["sender", "postmaster"]

# The Postfix step's check of the guide's route and the benchmark's wiring read the same blocks:
# the socketmap route as doc/maps.md, section 8.1, gives it, taken from the guide itself, so that
# route b is always the guide's wiring of the checkout. The socket is named relative to the queue
# directory (the chrooted daemons open it from there); the spawn service has no limit on its
# processes (a pool smaller than its clients deadlocks).
GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "doc", "maps.md")
SOCKET = "socketmap:unix:private/vdrelay-socketmap"
HASH_DOMAINS = f"hash:{IP}/127.0.0.1/mail/virtdomains"
SOCKETMAP = "/usr/sbin/vdrelay-socketmap"

# cleanup(8) drops a duplicate recipient only when its original recipient is the same too, unless
# told to forget original recipients: with Postfix's default, a message to joe@ and to an alias
# that names joe reaches joe's mailbox twice on every route through virtual_alias_maps, where
# vdrelay delivers one copy. The guide sets it; the native route sets it too, for the same copies.
ONE_COPY = {"enable_original_recipient": "no"}


def main_settings(block):
    """main.cf lines as name -> value; a line that begins with white space goes on the one before."""
    settings, name = {}, None
    for line in block.splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        if line[0].isspace() and name:
            settings[name] += " " + line.strip()
            continue
        name, _, value = line.partition("=")
        name = name.strip()
        settings[name] = value.strip()
    return settings


# The guide's example host and the bench's (COMMON_MAIN below), as written and in a regular
# expression.
GUIDE_HOST = {"mail.example.net": "mta.test", r"mail\.example\.net": r"mta\.test"}


def guide_wiring(text):
    """The guide's socketmap route: its master.cf services, its main.cf settings and its tables,
    each block known by the words before it ("**master.cf**" or "**master.cf, ...**",
    "**main.cf**", a table's path in backquotes); the check that ends the section is not
    wiring. A block of any other kind stops the benchmark, so that a wiring the guide gains is
    never left out unseen. The guide's example host becomes the bench's."""
    section = text.split("\n### 8.1 ", 1)[1].split("\n### ", 1)[0]
    for guide_name, bench_name in GUIDE_HOST.items():
        section = section.replace(guide_name, bench_name)
    pieces = section.split("```")
    wiring = {"master": "", "main": {}, "tables": {}}
    for before, block in zip(pieces[0::2], pieces[1::2]):
        block = block.split("\n", 1)[1]
        lead = before.strip().split("\n\n")[-1]
        table = re.match(r"`(/etc/postfix/[\w.-]+)`", lead)
        if lead.startswith("**master.cf**") or lead.startswith("**master.cf,"):
            wiring["master"] += block
        elif lead.startswith("**main.cf**"):
            wiring["main"].update(main_settings(block))
        elif table:
            wiring["tables"][table.group(1)] = block
        elif not lead.startswith("**Check**"):
            sys.exit(f"the guide's section 8.1 has a block that the benchmark cannot place: {block[:60]!r}")
    server = re.findall(rf"argv=({re.escape(SOCKETMAP)}\b.*)$", wiring["master"], re.M)
    if len(server) != 1 or SOCKET + ":address" not in wiring["main"].get("virtual_alias_maps", ""):
        sys.exit("the guide's section 8.1 has no spawn service of vdrelay-socketmap behind virtual_alias_maps")
    wiring["server"] = server[0].split()
    return wiring


def with_server(wiring, argv):
    """The same wiring with another program behind the socket."""
    master = wiring["master"].replace("argv=" + " ".join(wiring["server"]), "argv=" + " ".join(argv))
    return dict(wiring, master=master)


def with_domains(wiring, domains):
    return dict(wiring, main=dict(wiring["main"], virtual_alias_domains=domains))


def pipe_service(name, argument):
    return (f"{name:9} unix  -       n       n       -       -       pipe\n"
            f"  flags=q user={PIPE_USER} null_sender=\n"
            f"  argv=/usr/sbin/vdrelay -x + -f ${{sender}} -- ${{{argument}}}\n")


def pipe_route():
    """The pipe route of the guide (8.2): one next-hop for all virtual domains, and the recipient
    table that refuses unknown users at RCPT."""
    return {"main": {"relay_domains": " ".join(DOMAINS), "transport_maps": "hash:/etc/postfix/transport",
                     "vdrelay_destination_recipient_limit": "1000",
                     "relay_recipient_maps": "hash:/etc/postfix/vdrelay_recipients"},
            "master": pipe_service("vdrelay", "recipient"),
            "tables": {"/etc/postfix/transport": "".join(f"{d}    vdrelay:virtual\n" for d in DOMAINS)}}


with open(GUIDE) as guide:
    GUIDE_WIRING = guide_wiring(guide.read())
SERVER = GUIDE_WIRING["server"]
FLOOR_ARGV = [FLOOR, FLOOR_TABLE, COUNTS]
COUNTED = [COUNTER, COUNTS] + SERVER
# The wirings of the socketmap route: the guide's, and the guide's with Postfix reading the
# virtual-domain map itself, so that trivial-rewrite never asks the socket. Each is measured with
# vdrelay-socketmap and with the floor server in the same runs, and counted in rounds of its own.
WIRINGS = {"": ("the guide's wiring", GUIDE_WIRING),
           "-hd": ("hash domains", with_domains(GUIDE_WIRING, HASH_DOMAINS))}
MARKS = {"": "", "-hd": "'"}
ROUTES = {
    "native": {"label": "a  native virtual_alias_maps hash",
               "main": dict(ONE_COPY, virtual_alias_domains=" ".join(DOMAINS),
                            virtual_alias_maps="hash:/etc/postfix/vdrelay_virtual"), "master": "", "tables": {}},
    "pipe": dict(label="c  pipe route", **pipe_route()),
}
for suffix, (what, wiring) in WIRINGS.items():
    mark = MARKS[suffix]
    ROUTES[f"socketmap{suffix}"] = dict(with_server(wiring, SERVER), label=f"b{mark:1} vdrelay-socketmap, {what}")
    ROUTES[f"floor{suffix}"] = dict(with_server(wiring, FLOOR_ARGV), label=f"d{mark:1} floor server, {what}")
    # Counted, never timed: a counter in front of vdrelay-socketmap, in rounds of their own; its
    # instance has a /proc of its own, where the counter tells which daemon asks.
    ROUTES[f"socketmap{suffix}-counted"] = dict(with_server(wiring, COUNTED), label=f"b{mark:1} counted, {what}",
                                                counted=True)
MEASURED = ["native", "socketmap", "socketmap-hd", "pipe", "floor", "floor-hd"]
COUNTED_ROUTES = [name for name, route in ROUTES.items() if route.get("counted")]
# The floor that each socketmap route is measured against: the same wiring, the floor server.
FLOOR_OF = {f"socketmap{suffix}": f"floor{suffix}" for suffix in WIRINGS}
COUNTED_OF = {f"socketmap{suffix}": f"socketmap{suffix}-counted" for suffix in WIRINGS}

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
    got = in_root(root, "runuser", "-u", PIPE_USER, "--", *SERVER,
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


def master_entries(text):
    """master.cf's entries: a line that begins a service and the lines that go on from it."""
    entries = []
    for line in text.splitlines(keepends=True):
        if line[:1].isspace() and entries and not entries[-1].lstrip().startswith("#"):
            entries[-1] += line
        else:
            entries.append(line)
    return entries


def service_of(entry):
    fields = entry.split()
    return tuple(fields[:2]) if len(fields) > 1 and not entry.startswith("#") and not entry[:1].isspace() else None


def with_services(master, services):
    """Debian's master.cf with the wiring's services: one that Debian's has already (the guide's
    cleanup line) takes the place of Debian's, a new one goes at the end."""
    entries = master_entries(master)
    for entry in master_entries(services):
        place = [i for i, e in enumerate(entries) if service_of(entry) and service_of(e) == service_of(entry)]
        if place:
            entries[place[0]] = entry
        else:
            entries.append(entry)
    return "".join(entries)


# The table types that postmap builds; the others (regexp, pcre, ...) Postfix reads as they are.
INDEXED = {"hash", "btree", "lmdb", "cdb", "dbm"}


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
    master = with_services(master, route["master"])
    with open(inside(root, "/etc/postfix/master.cf"), "w") as f:
        f.write(master)
    # Each table as Postfix's settings name it (hash:/etc/postfix/transport: postmap hash:...).
    for path, text in route["tables"].items():
        write(root, path, text)
        kinds = {m.group(1) for value in list(settings.values()) + [master]
                 for m in re.finditer(rf"(\w+):{re.escape(path)}\b", value)}
        if len(kinds) != 1:
            sys.exit(f"the route {name} has the table {path}, which its wiring names {len(kinds)} ways")
        kind = kinds.pop()
        if kind in INDEXED:
            in_root(root, "postmap", f"{kind}:{path}")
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
    with open("/proc/loadavg") as f:
        load_average = float(f.read().split()[0])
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
            "copies": len(want), "requests": requests, "problems": problems, "load": load_average}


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
    print(f"round {got['round']:>2} {ROUTES[got['route']]['label']:40} {got['copies']:5} copies {got['wall']:6.1f} s "
          f"{got['rate']:6.1f} msg/s {got['cpu']:6.2f} ms CPU/msg load {got['load']:5.2f} {per}{note}{status}",
          flush=True)


def spread(values):
    return f"{min(values):.2f}-{max(values):.2f}"


def median_range(values, digits=3):
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def save(work, name, data):
    with open(os.path.join(work, name), "w") as f:
        json.dump(data, f)


def load(work, name):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def reach_of(work):
    with open(os.path.join(work, "reach.json")) as f:
        return {a: set(b) for a, b in json.load(f).items()}


def ready(work, cgroup, kind, names):
    """The instances of these routes, once each answers on its SMTP port."""
    with open(os.path.join(work, "ports.json")) as f:
        ports = json.load(f)
    instances = {name: Instance(work, name, ports[name], cgroup, kind) for name in names}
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
    return instances


# ---------------------------------------------------------------------------------------------
# The runs: each a warm-up round and the measured rounds of every route, the routes in an order
# of the run's own, on instances started for the run.

def run_order(index, runs):
    """The measured routes in run INDEX's order: rotated by an equal share of them from run to run."""
    shift = index * len(MEASURED) // runs
    return MEASURED[shift:] + MEASURED[:shift]


def letter(name):
    return ROUTES[name]["label"].split()[0]


# The ratios of the verdicts, each taken within a cycle (the routes' rounds run back to back):
# (what, route, against, figure, goal, the goal's direction).
RATIOS = [("CPU", "socketmap", "native", "cpu", 1.1, "at most"),
          ("msg/s", "socketmap", "native", "rate", 0.95, "at least"),
          ("CPU", "socketmap", "floor", "cpu", 1.03, "at most"),
          ("CPU", "socketmap-hd", "floor-hd", "cpu", 1.03, "at most"),
          ("CPU", "socketmap-hd", "native", "cpu", None, ""),
          ("msg/s", "socketmap-hd", "native", "rate", None, ""),
          ("CPU", "floor", "native", "cpu", None, ""),
          ("CPU", "floor-hd", "native", "cpu", None, ""),
          ("msg/s", "floor", "native", "rate", None, ""),
          ("CPU", "pipe", "native", "cpu", None, ""),
          ("msg/s", "pipe", "native", "rate", None, ""),
          ("CPU", "socketmap-hd", "socketmap", "cpu", None, ""),
          ("CPU", "floor-hd", "floor", "cpu", None, "")]


def cycles_of(rounds):
    cycles = {}
    for g in rounds:
        if not g["problems"]:
            cycles.setdefault(g["round"], {})[g["route"]] = g
    return cycles


def cycle_ratios(rounds, name, other, key):
    return [c[name][key] / c[other][key] for c in cycles_of(rounds).values() if name in c and other in c]


def run_phase(work, cgroup, kind, index, runs, rounds, count):
    order = run_order(index, runs)
    instances = ready(work, cgroup, kind, order)
    reach = reach_of(work)
    lists = message_lists(count)
    print(f"run {index + 1} of {runs}, order {' '.join(letter(n) for n in order)}: one warm-up round, then {rounds} "
          f"rounds per route; {count} messages x {RECIPIENTS} recipients per round, {SENDERS} SMTP senders, one "
          f"connection per message, Maildir delivery; CPU from each instance's cgroup ({kind}).", flush=True)
    results = []
    for number in range(rounds + 1):
        for name in order:
            settle(instances[name])
            got = one_round(instances[name], number, lists, reach)
            show(got, "   (warm-up, not counted)" if number == 0 else "")
            if number > 0:
                results.append(got)
    save(work, f"run-{index}.json", {"order": order, "rounds": results})
    line = []
    for what, name, other, key, _, _ in RATIOS[:4]:
        pairs = cycle_ratios(results, name, other, key)
        if pairs:
            line.append(f"{letter(name)}/{letter(other)} {what} {median_range(pairs)}")
    print(f"run {index + 1}: " + "; ".join(line), flush=True)


# ---------------------------------------------------------------------------------------------
# After the runs: the counting rounds, the writers' rounds, the profile.

def counting_rounds(instances, lists, reach):
    """Each counted route: a warm-up round, then one whose requests per message are kept."""
    counted = {}
    for name in COUNTED_ROUTES:
        for number in (0, 1):
            settle(instances[name])
            got = one_round(instances[name], number, lists, reach)
            show(got, "   (warm-up)" if number == 0 else "   (counting, not timed)")
        counted[name] = got
    return counted


# The maps rebuilt in place while mail flows, each with the tool and the form the guide gives it
# (section 5): the user map and the domain map with postmap -n, an alias map with postalias.
REBUILDS = [("postmap -n, user map", ["postmap", "-n", f"hash:{IP}/127.0.0.1/virtusers"]),
            ("postmap -n, domain map", ["postmap", "-n", f"hash:{IP}/127.0.0.1/mail/virtdomains"]),
            ("postalias, alias map of 192.0.2.1", ["postalias", f"hash:{IP}/192.0.2.1/mail/mail.aliases"])]
WRITER_ROUNDS = 2
WRITER_PAUSE = 0.1
LOCK_EX = re.compile(r"flock\(\d+, LOCK_EX\)\s+= 0 <([0-9.]+)>")


def rebuild_once(root, argv, trace):
    """One rebuild in place, traced: the time its exclusive locks took to be granted (flock's
    time in the kernel, as strace -T reports it), and the whole rebuild's time, in ms."""
    t0 = time.monotonic()
    got = subprocess.run(["strace", "-f", "--seccomp-bpf", "-qq", "-T", "-e", "trace=flock", "-o", trace,
                          "chroot", root, *argv], capture_output=True, text=True)
    whole = (time.monotonic() - t0) * 1000
    with open(trace) as f:
        waits = [float(m.group(1)) * 1000 for m in LOCK_EX.finditer(f.read())]
    if got.returncode != 0 or not waits:
        return None, whole, f"{' '.join(argv)}: status {got.returncode}, {len(waits)} exclusive locks: {got.stderr[-200:]}"
    return sum(waits), whole, None


def writers_rounds(inst, lists, reach):
    """Mail of the guide's wiring while the maps are rebuilt in place, one after the other with
    a pause between, again and again: every rebuild's wait for its exclusive lock, and the
    rounds' checks as in every round (the readers wait for each rebuild, and must deliver alike)."""
    # postalias reads aliases(5) lines: the alias map's source in that form, the same entries.
    source = inside(inst.root, f"{IP}/192.0.2.1/mail/mail.aliases")
    with open(source) as f:
        entries = [line.split(" ", 1) for line in f.read().splitlines()]
    with open(source, "w") as f:
        f.write("".join(f"{k}: {v}\n" for k, v in entries))
    trace = os.path.join(os.path.dirname(inst.root), "writer.trace")
    waits = {what: [] for what, _ in REBUILDS}
    wholes = {what: [] for what, _ in REBUILDS}
    failures = []
    rounds = []
    for number in range(1, WRITER_ROUNDS + 1):
        settle(inst)
        done = threading.Event()

        def rebuild():
            while not done.is_set():
                for what, argv in REBUILDS:
                    wait, whole, failure = rebuild_once(inst.root, argv, trace)
                    if failure:
                        failures.append(failure)
                    else:
                        waits[what].append(wait)
                        wholes[what].append(whole)
                    time.sleep(WRITER_PAUSE)

        writer = threading.Thread(target=rebuild)
        writer.start()
        try:
            got = one_round(inst, f"w{number}", lists, reach)
        finally:
            done.set()
            writer.join()
        show(got, "   (maps rebuilt in place meanwhile, not timed)")
        rounds.append(got)
    return {"waits": waits, "wholes": wholes, "failures": failures, "rounds": rounds}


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
    lines = []
    for title, found in (("the mail system's cycles by program", programs[:12]),
                         (f"{comm}'s cycles by library", by_library(functions)[:8]),
                         (f"{comm}'s cycles by function", functions[:15])):
        lines.append(f"perf, {label}: {title}")
        lines += ["   " + line for line in found]
    return got, lines


def mounts():
    with open("/proc/self/mounts") as f:
        return [line.split()[1] for line in f]


def extra_phase(work, cgroup, kind, count, profile):
    names = COUNTED_ROUTES + ["socketmap"] + (PROFILED if profile else [])
    instances = ready(work, cgroup, kind, list(dict.fromkeys(names)))
    reach = reach_of(work)
    lists = message_lists(count)
    extra = {"counted": counting_rounds(instances, lists, reach), "profile": []}
    # The guide's wiring warmed up on its new instance first.
    settle(instances["socketmap"])
    show(one_round(instances["socketmap"], 0, lists, reach), "   (warm-up)")
    extra["writers"] = writers_rounds(instances["socketmap"], lists, reach)
    if profile and kind != "v2":
        extra["profile"] = ["no profile: perf follows a cgroup of the unified hierarchy (cgroup v2) only"]
    elif profile:
        for name in PROFILED:
            got, lines = profile_round(instances[name], lists, reach, cgroup)
            extra.setdefault("profiled", []).append(got)
            extra["profile"] += lines
    save(work, "extra.json", extra)


# ---------------------------------------------------------------------------------------------
# The report across the runs.

def route_table(runs, counted):
    rounds = [g for run in runs for g in run["rounds"]]
    print("\n| route | rounds | CPU ms/msg median (range) | msg/s median (range) | x native CPU | x floor CPU | "
          "x native msg/s | socketmap req/msg |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name in MEASURED:
        mine = [g for g in rounds if g["route"] == name and not g["problems"]]
        if not mine:
            print(f"| {ROUTES[name]['label']} | 0 | no round counted | | | | | |")
            continue
        cells = []
        for other, key in (("native", "cpu"), (FLOOR_OF.get(name, "floor"), "cpu"), ("native", "rate")):
            per_run = [statistics.median(p) for p in (cycle_ratios(r["rounds"], name, other, key) for r in runs) if p]
            cells.append(median_range(per_run) if per_run else "-")
        # vdrelay-socketmap's requests from its counted twin, the floors' from their own rounds.
        twin = counted.get(COUNTED_OF.get(name))
        requests = [g["requests"][1] + g["requests"][2] for g in ([twin] if twin else mine)]
        req = f"{statistics.median(requests):.2f}" if any(requests) else "0"
        print(f"| {ROUTES[name]['label']} | {len(mine)} | {median_range([g['cpu'] for g in mine], 2)} | "
              f"{median_range([g['rate'] for g in mine], 1)} | {' | '.join(cells)} | {req} |")
    print("\nCPU and msg/s: the median over every round of every run, with the range. The ratios: the median, "
          "within each run, of the ratio within each cycle (the routes' rounds back to back), then the median of "
          "those over the runs, with their range; b and b' are set against the floor of the same wiring (d, d').")


def ratio_table(runs):
    print("\n| ratio within a cycle | " + " | ".join(f"run {i + 1}" for i in range(len(runs))) +
          " | median of runs (range) | all cycles, median (range) | goal |")
    print("|---|" + "---:|" * (len(runs) + 3))
    verdicts = []
    for what, name, other, key, goal, direction in RATIOS:
        per_cycle = [cycle_ratios(r["rounds"], name, other, key) for r in runs]
        if not all(per_cycle):
            continue
        per_run = [statistics.median(p) for p in per_cycle]
        pooled = [x for p in per_cycle for x in p]
        print(f"| {letter(name)} / {letter(other)} {what} | " + " | ".join(f"{x:.3f}" for x in per_run) +
              f" | {median_range(per_run)} | {median_range(pooled)} | {f'{direction} {goal}' if goal else ''} |")
        if goal:
            med = statistics.median(per_run)
            met = med <= goal if direction == "at most" else med >= goal
            verdicts.append(f"{ROUTES[name]['label'].split(None, 1)[1]} / {ROUTES[other]['label'].split(None, 1)[1]}: "
                            f"{what} {median_range(per_run)} over {len(runs)} runs; goal {direction} {goal}: "
                            f"{'met' if met else 'missed'} by {abs(med - goal):.3f}")
    print("\nRuns: " + "; ".join(f"{i + 1}: order {' '.join(letter(n) for n in r['order'])}, load average "
                                 f"{spread([g['load'] for g in r['rounds']])}" for i, r in enumerate(runs)))
    print()
    for line in verdicts:
        print(line)
    for name, floor in FLOOR_OF.items():
        extra = []
        for run in runs:
            for c in cycles_of(run["rounds"]).values():
                if name in c and floor in c and any(c[floor]["requests"]):
                    requests = c[floor]["requests"][1] + c[floor]["requests"][2]
                    extra.append((c[name]["cpu"] - c[floor]["cpu"]) / requests * 1000)
        if extra:
            print(f"{ROUTES[name]['label'].split(None, 1)[1]} spends {statistics.median(extra):.1f} microseconds of "
                  f"the mail system's CPU per socketmap request more than the floor server (cycles "
                  f"{min(extra):.1f} to {max(extra):.1f})")


def count_tables(runs, counted):
    """Requests per message by map and answer, then by the daemon that asks."""
    rows = {name: g["requests"] for name, g in counted.items() if not g["problems"]}
    for floor in FLOOR_OF.values():
        mine = [g["requests"] for r in runs for g in r["rounds"] if g["route"] == floor and not g["problems"]]
        if mine:
            rows[floor] = [statistics.median(x[i] for x in mine) for i in range(len(COUNT_SLOTS))]
    print("\nSocketmap requests per message, by map and answer (the floors count themselves in every measured "
          "round, the median shown; vdrelay-socketmap is counted through socketmap-count in a round of its own, "
          "not timed):")
    print("| route | new connections | domain | address | OK | NOTFOUND | TEMP/PERM/other map |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, r in rows.items():
        print(f"| {ROUTES[name]['label']} | {r[0]:.3f} | {r[1]:.2f} | {r[2]:.2f} | {r[4]:.2f} | {r[5]:.2f} | "
              f"{r[3] + r[6] + r[7]:.2f} |")
    print("\nBy Postfix daemon, per message (the counted rounds: the peer of each connection, by its process name):")
    print("| route | daemon | new connections | domain | address | OK | NOTFOUND |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for name, g in counted.items():
        if g["problems"]:
            continue
        for d, daemon in enumerate(DAEMONS):
            r = g["requests"][8 + d * len(DAEMON_KINDS):8 + (d + 1) * len(DAEMON_KINDS)]
            if any(r):
                print(f"| {ROUTES[name]['label']} | {daemon} | {r[0]:.3f} | {r[1]:.2f} | {r[2]:.2f} | {r[3]:.2f} | "
                      f"{r[4]:.2f} |")


def writers_table(writers):
    print(f"\nWriters: the maps rebuilt in place, one after the other with {WRITER_PAUSE} s between, during "
          f"{WRITER_ROUNDS} rounds of the guide's wiring ({SENDERS} SMTP senders, the guide's process limit): the "
          f"wait for the exclusive lock (flock's time, strace -T) and the whole rebuild, in ms:")
    print("| rebuild | rebuilds | lock wait median | lock wait max | whole rebuild median | whole rebuild max |")
    print("|---|---:|---:|---:|---:|---:|")
    every = []
    for what, waits in writers["waits"].items():
        if waits:
            wholes = writers["wholes"][what]
            every += waits
            print(f"| {what} | {len(waits)} | {statistics.median(waits):.3f} | {max(waits):.3f} | "
                  f"{statistics.median(wholes):.1f} | {max(wholes):.1f} |")
    if every:
        print(f"| all | {len(every)} | {statistics.median(every):.3f} | {max(every):.3f} | | |")
        print(f"longest wait for the exclusive lock {max(every):.1f} ms: "
              f"{'within' if max(every) < 1000 else 'NOT within'} a second")
    for failure in writers["failures"][:5]:
        print(f"rebuild failed: {failure}")


def report(work):
    runs = []
    while load(work, f"run-{len(runs)}.json") is not None:
        runs.append(load(work, f"run-{len(runs)}.json"))
    extra = load(work, "extra.json") or {"counted": {}, "writers": None, "profile": []}
    route_table(runs, {name: g for name, g in extra["counted"].items() if not g["problems"]})
    ratio_table(runs)
    count_tables(runs, extra["counted"])
    if extra["writers"]:
        writers_table(extra["writers"])
    for line in extra["profile"]:
        print(line)
    everything = [g for r in runs for g in r["rounds"]] + list(extra["counted"].values()) + \
        (extra["writers"]["rounds"] if extra["writers"] else []) + extra.get("profiled", [])
    failed = [g for g in everything if g["problems"]]
    rebuilds_failed = extra["writers"]["failures"] if extra["writers"] else []
    print()
    if failed or rebuilds_failed:
        print(f"{len(failed)} rounds failed their checks, their figures left out; {len(rebuilds_failed)} rebuilds failed")
        for g in failed[:5]:
            print(f"   {g['route']} round {g['round']}: {'; '.join(g['problems'])}")
        sys.exit(1)
    print("every message of every round was delivered exactly once to each of its mailboxes")


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "routes":
        print("\n".join({"measured": MEASURED, "counted": COUNTED_ROUTES, "all": list(ROUTES)}[sys.argv[2]]))
    elif mode == "setup":
        setup(sys.argv[2], sys.argv[3])
    elif mode == "wire":
        with open(os.path.join(sys.argv[3], "ports.json")) as f:
            wire(sys.argv[2], sys.argv[4], json.load(f)[sys.argv[4]])
    elif mode == "run":
        run_phase(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]),
                  int(sys.argv[8]))
    elif mode == "extra":
        extra_phase(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6] == "profile")
    elif mode == "report":
        report(sys.argv[2])
    else:
        sys.exit(f"unknown mode {mode}")
