"""Writes the map tree, the users and the mailboxes into the test root, and the Postfix configuration of one wiring of the guide."""
import os
import re
import shutil
import subprocess
import sys

import address_cases
import expansion_tree

ROOT, PORT, WHAT = sys.argv[1], sys.argv[2], sys.argv[3]
GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc", "maps.md")
PIPE_USER = "vdrelay"
ETC = "/etc/postfix"
MAIL = "/mail"
IP = "/var/internet/ip"

# Virtual domains: a.test and b.test share one IP address and so their aliases. They stand
# for the guide's example.com, example.org and shop.example, which share IP addresses alike.
VIRTUAL_DOMAINS = {"a.test": "192.0.2.1", "b.test": "192.0.2.1", "c.test": "192.0.2.2"}
# The guide's own host name stands for the instance's.
GUIDE_DOMAINS = {"example.com": "a.test", "example.org": "b.test", "shop.example": "c.test",
                 "mail.example.net": "mta.test"}
VIRTUAL_USERS = {
    "joe@a.test": "jsmith",
    "joe@b.test": "jsmith",
    "sales@c.test": "mary@mta.test",
    "big@c.test": "alice",
    "later@c.test": "alice",
}
# More virtual users of one mailbox than Postfix's default of 50 recipients per delivery.
MANY = [f"many{i}@a.test" for i in range(60)]
VIRTUAL_USERS.update({address: "jsmith" for address in MANY})
ALIASES = {
    "192.0.2.1": {"info": "joe, sales@c.test", "loop1": "loop2", "loop2": "loop1"},
    "192.0.2.2": {"team": "big, Sales@C.test"},
}
# Local mailboxes of the instance: every physical user is a maildir.
MAILBOXES = ["jsmith", "mary", "alice", "sender", "postmaster"]

# The envelope sender's road: mailboxes and map entries of their own, so that the totals
# of the mail above stay as they are. ghostuser is unknown to local delivery; the alias
# value sorts its address of domain 0.example before carol, first in sendmail's arguments.
SENDER_USERS = {
    "carol@c.test": "carol",
    "ghost@c.test": "ghostuser",
    "-dash@c.test": "dave",
}
SENDER_ALIASES = {"verify": "-bv@0.example, carol"}
SENDER_MAILBOXES = ["carol", "dave", "writer", "nullbox"]
VIRTUAL_USERS.update(SENDER_USERS)
ALIASES["192.0.2.2"].update(SENDER_ALIASES)
MAILBOXES += SENDER_MAILBOXES

# A list past what one answer to Postfix may hold (1000 addresses): crowd@c.test is 8 aliases
# of 10 aliases of 15 local addresses each (an alias value holds at most 1,024 bytes), 1200
# local users p0000 to p1199 whose mail goes to one maildir, where Delivered-To tells them apart.
CROWD = [f"p{i:04d}@mta.test" for i in range(1200)]
CROWD_BOX = "crowd"
CROWD_ALIASES = {f"leaf{n}": ", ".join(CROWD[n * 15:(n + 1) * 15]) for n in range(80)}
CROWD_ALIASES.update({f"mid{m}": ", ".join(f"leaf{m * 10 + k}" for k in range(10)) for m in range(8)})
CROWD_ALIASES["crowd"] = ", ".join(f"mid{m}" for m in range(8))
ALIASES["192.0.2.2"].update(CROWD_ALIASES)
MAILBOXES.append(CROWD_BOX)

# The table of final addresses that a parser would misread: a virtual domain of its own on an IP
# address of its own, whose maps are built with db5.3_load so that every value is stored as
# written (postalias rewrites a value as an address list; postmap skips an empty one).
CASE_ADDRESS = "192.0.2.3"
VIRTUAL_DOMAINS[address_cases.VIRTUAL_DOMAIN] = CASE_ADDRESS
# The expansion tree (expansion_tree.py): two virtual domains on addresses of their own.
VIRTUAL_DOMAINS.update(expansion_tree.domains())
ALIASES.update(expansion_tree.aliases())
VIRTUAL_USERS.update(expansion_tree.user_entries())
# The recorder writes down each recipient that pipe(8) hands it, as Postfix holds it (${recipient}
# without the q flag is the internal, unquoted form), after the message's X-Test-Id and a tab.
RECORDED = "/mail/recorded"
RECORDER = "/usr/local/bin/record-recipients"
RECORDER_SCRIPT = f"""\
#!/bin/sh
# Writes down each recipient that pipe(8) hands over, after the message's test id.
id=$(sed -n 's/^X-Test-Id: //p')
for rcpt; do printf '%s\\t%s\\n' "$id" "$rcpt"; done >>{RECORDED}
"""
RECORDER_MASTER = f"""\
recorder  unix  -       n       n       -       -       pipe
  user={PIPE_USER} argv={RECORDER} ${{recipient}}
"""


# The test instance around the wiring: its own names, port and log, local mailboxes, and
# Debian's main.cf recipient_delimiter.
BASE_MAIN_CF = """\
compatibility_level = 3.6
maillog_file_prefixes = /var/log
maillog_file = /var/log/postfix.log
myhostname = mta.test
mydomain = mta.test
myorigin = $myhostname
mydestination = $myhostname, localhost
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_banner = $myhostname ESMTP
smtpd_relay_restrictions = reject_unauth_destination
recipient_delimiter = +
relay_transport = error:5.7.1 this instance relays nowhere
default_transport = error:5.7.1 this instance relays nowhere
alias_maps = hash:/etc/postfix/aliases
alias_database = hash:/etc/postfix/aliases
local_recipient_maps = $alias_maps
default_privs = vdrelay
biff = no
smtputf8_enable = no
delay_warning_time = 0
# Postfix refuses an address that begins with '-' unless told otherwise; vdrelay hands such
# an address to sendmail after "--", where it is an address and never an option.
allow_min_user = yes
"""

# The guide's wirings, word for word, with the guide's domain names.
GUIDE_PIPE_MASTER = """\
vdrelay   unix  -       n       n       -       -       pipe
  flags=q user=vdrelay null_sender=
  argv=/usr/sbin/vdrelay -x + -f ${sender} -- ${recipient}
"""
GUIDE_PIPE_MAIN = """\
relay_domains = example.com example.org shop.example
transport_maps = hash:/etc/postfix/transport
# Postfix hands at most this many recipients to one run; beyond it duplicates can survive.
vdrelay_destination_recipient_limit = 1000
"""
GUIDE_PIPE_TRANSPORT = """\
example.com    vdrelay:virtual
example.org    vdrelay:virtual
shop.example   vdrelay:virtual
"""
GUIDE_SOCKETMAP_MASTER = """\
vdrelay-socketmap unix -  n       n       -       0       spawn
  user=vdrelay argv=/usr/sbin/vdrelay-socketmap -x +
vdrelay-list unix -       n       n       -       -       pipe
  flags=q user=vdrelay null_sender=
  argv=/usr/sbin/vdrelay -x + -f ${sender} -- ${mailbox}
"""
# Debian's cleanup line, and the setting the guide puts under it.
GUIDE_SOCKETMAP_CLEANUP = """\
cleanup   unix  n       -       y       -       0       cleanup
  -o virtual_alias_maps=pipemap:{regexp:/etc/postfix/vdrelay_not_local,socketmap:unix:private/vdrelay-socketmap:address}
"""
GUIDE_SOCKETMAP_MAIN = """\
virtual_alias_domains = pipemap:{regexp:/etc/postfix/vdrelay_not_local, socketmap:unix:private/vdrelay-socketmap:domain}
virtual_alias_maps = socketmap:unix:private/vdrelay-socketmap:address
enable_original_recipient = no
transport_maps = hash:/etc/postfix/transport
"""
GUIDE_SOCKETMAP_NOT_LOCAL = """\
if !/(^|@)(mail\\.example\\.net|localhost)$/
/(.+)/    ${1}
endif
"""
GUIDE_SOCKETMAP_TRANSPORT = """\
vdrelay.invalid    vdrelay-list:
"""
NOT_LOCAL = "/etc/postfix/vdrelay_not_local"
WIRINGS = {
    "pipe": {"master.cf": GUIDE_PIPE_MASTER, "main.cf": GUIDE_PIPE_MAIN, "transport": GUIDE_PIPE_TRANSPORT},
    "socketmap": {"master.cf": GUIDE_SOCKETMAP_MASTER, "cleanup line": GUIDE_SOCKETMAP_CLEANUP,
                  "main.cf": GUIDE_SOCKETMAP_MAIN, "vdrelay_not_local": GUIDE_SOCKETMAP_NOT_LOCAL,
                  "transport": GUIDE_SOCKETMAP_TRANSPORT},
}


def inside(path):
    return os.path.join(ROOT, path.lstrip("/"))


def write(path, text, mode=0o644):
    with open(inside(path), "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(inside(path), mode)


def run(*argv):
    """A command chrooted in the root: its own postmap and postalias, users and owners."""
    subprocess.run(["chroot", ROOT, *argv], check=True)


def guide_blocks():
    """The code blocks of the guide's Postfix section."""
    with open(GUIDE) as f:
        text = f.read()
    section = text.split("## 8. Wiring into Postfix", 1)[-1].split("\n## ", 1)[0]
    return section.split("```")[1::2]


def check_guide():
    """What this test runs is what the guide says, word for word."""
    blocks = guide_blocks()
    for wiring, texts in WIRINGS.items():
        for name, text in texts.items():
            if not any(block.lstrip("\n") == text for block in blocks):
                sys.exit(f"the guide's Postfix section has no {name} block of the {wiring} route that this test runs")


def for_test(text):
    """A block of the guide with the test's domains for the guide's, also where a regular
    expression names them."""
    for guide_domain, domain in GUIDE_DOMAINS.items():
        text = re.sub(rf"(?<![\w.-]){re.escape(guide_domain)}(?![\w.-])", domain, text)
        text = text.replace(guide_domain.replace(".", "\\."), domain.replace(".", "\\."))
    return text


def db_load(path, entries):
    """A hash map built with db5.3_load -T, which stores every key and value as given; in its
    text a backslash starts an escape ("\\00" is a NUL)."""
    def escaped(text):
        return text.replace("\\", "\\\\").replace("\0", "\\00")
    text = "".join(f"{escaped(k)}\n{escaped(v)}\n" for k, v in entries)
    subprocess.run(["db5.3_load", "-T", "-t", "hash", inside(path)], input=text.encode(), check=True)


def build_map_tree():
    """Builds the maps as the guide says: no NUL in domain and user keys, NUL in alias keys. The
    user map holds the cases' users too, and the source beside it, in postmap's form, every user
    but the one whose target is empty, which postmap cannot take."""
    host = f"{IP}/127.0.0.1"
    os.makedirs(inside(f"{host}/mail"))
    write(f"{host}/mail/virtdomains", "".join(f"{d} {a}\n" for d, a in VIRTUAL_DOMAINS.items()))
    run("postmap", "-n", f"hash:{host}/mail/virtdomains")
    users = list(VIRTUAL_USERS.items()) + address_cases.user_entries()
    write(f"{host}/virtusers", "".join(f"{u} {t}\n" for u, t in users if t))
    db_load(f"{host}/virtusers.db", users)
    for address, aliases in ALIASES.items():
        mail = f"{IP}/{address}/mail"
        os.makedirs(inside(mail), exist_ok=True)
        write(f"{mail}/mail.aliases", "".join(f"{k}: {v}\n" for k, v in aliases.items()))
        run("postalias", f"hash:{mail}/mail.aliases")
    os.makedirs(inside(f"{IP}/{CASE_ADDRESS}/mail"))
    db_load(f"{IP}/{CASE_ADDRESS}/mail/mail.aliases.db", [(f"{k}\0", v) for k, v in address_cases.alias_entries()])
    for top, dirs, files in os.walk(inside(IP)):
        os.chmod(top, 0o755)
        for name in files:
            os.chmod(os.path.join(top, name), 0o644)
    write(RECORDER, RECORDER_SCRIPT, 0o755)


def build_users_and_mailboxes():
    # The package makes this user; the test root has no package, so the test makes it.
    run("useradd", "--system", "--no-create-home", "--no-log-init", "--shell", "/usr/sbin/nologin", PIPE_USER)
    aliases = "".join(f"{box}: {MAIL}/{box}/\n" for box in MAILBOXES if box != CROWD_BOX)
    aliases += "".join(f"{address.split('@')[0]}: {MAIL}/{CROWD_BOX}/\n" for address in CROWD)
    # Mail that reaches vdrelay without -f is re-injected with the pipe user as its sender:
    # bounces of that go to postmaster.
    aliases += f"{PIPE_USER}: postmaster\n"
    write(f"{ETC}/aliases", aliases)
    run("postalias", f"hash:{ETC}/aliases")
    # Deliveries to files run as default_privs, the pipe user, who owns the mailboxes.
    os.makedirs(inside(MAIL))
    run("chown", f"{PIPE_USER}:", MAIL)


def master_cf(services, cleanup):
    """Debian's own master.cf, whose smtpd, cleanup and trivial-rewrite run chrooted, with its
    SMTP server on the test's port, its cleanup line as the wiring has it, the wiring's services
    and the recorder."""
    with open(inside("/usr/share/postfix/master.cf.dist")) as f:
        text = f.read()
    smtp = re.compile(r"^smtp(\s+inet\s.*smtpd)$", re.M)
    if len(smtp.findall(text)) != 1:
        sys.exit("Debian's master.cf has no single smtp inet line to move to the test's port")
    text = smtp.sub(lambda m: f"127.0.0.1:{PORT}" + m.group(1), text)
    if cleanup:
        line = cleanup.split("\n", 1)[0] + "\n"
        if text.count(line) != 1:
            sys.exit(f"Debian's master.cf has not the one cleanup line {line!r} of the guide")
        text = text.replace(line, cleanup)
    return text + services + RECORDER_MASTER


def empty_mailboxes():
    """Each wiring starts with empty mailboxes and an empty record, so that its totals are its own."""
    for box in os.listdir(inside(MAIL)):
        path = os.path.join(inside(MAIL), box)
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


def add_case_domain(text, line, added):
    """The virtual domains of the cases and of the expansion tree added to a block of the pipe
    route, as the guide adds a domain."""
    if line not in text:
        sys.exit(f"the pipe route's block has no line {line!r}")
    return text.replace(line, line + added)


def configure(wiring):
    blocks = {name: for_test(text) for name, text in WIRINGS[wiring].items()}
    main, transport = blocks["main.cf"], blocks["transport"]
    if wiring == "pipe":
        added = [address_cases.VIRTUAL_DOMAIN] + list(expansion_tree.domains())
        main = add_case_domain(main, "relay_domains = a.test b.test c.test", "".join(f" {d}" for d in added))
        transport += "".join(f"{d}    vdrelay:virtual\n" for d in added)
    else:
        write(NOT_LOCAL, blocks["vdrelay_not_local"])
    transport += "".join(f"{key}    recorder:\n" for key in [address_cases.OUTSIDE_DOMAIN])
    write(f"{ETC}/main.cf", BASE_MAIN_CF + main)
    write(f"{ETC}/master.cf", master_cf(blocks["master.cf"], blocks.get("cleanup line")))
    write(f"{ETC}/transport", transport)
    run("postmap", f"hash:{ETC}/transport")
    empty_mailboxes()


check_guide()
if WHAT == "tree":
    build_map_tree()
    build_users_and_mailboxes()
else:
    configure(WHAT)
