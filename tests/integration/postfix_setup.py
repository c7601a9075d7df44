"""Writes the Postfix configuration, the pipe user, the mailboxes and the vdrelay map tree into the test root."""
import os
import subprocess
import sys

ROOT, PORT = sys.argv[1], sys.argv[2]
PIPE_USER = "vdrelay"
ETC = "/etc/postfix"
MAIL = "/mail"
IP = "/var/internet/ip"

# Virtual domains: a.test and b.test share one IP address and so their aliases.
VIRTUAL_DOMAINS = {"a.test": "192.0.2.1", "b.test": "192.0.2.1", "c.test": "192.0.2.2"}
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

MAIN_CF = f"""\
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
relay_domains = {" ".join(VIRTUAL_DOMAINS)}
# One next-hop for all virtual domains: one vdrelay run gets all virtual recipients of a message.
transport_maps = inline:{{ {", ".join(d + "=vdrelay:virtual" for d in VIRTUAL_DOMAINS)} }}
vdrelay_destination_recipient_limit = 1000
relay_transport = error:5.7.1 this instance relays nowhere
default_transport = error:5.7.1 this instance relays nowhere
alias_maps = hash:{ETC}/aliases
alias_database = hash:{ETC}/aliases
local_recipient_maps = $alias_maps
default_privs = {PIPE_USER}
biff = no
smtputf8_enable = no
delay_warning_time = 0
"""

# Postfix refuses an address that begins with '-' unless told otherwise; vdrelay hands such
# an address to sendmail after "--", where it is an address and never an option.
MAIN_CF += "allow_min_user = yes\n"

MASTER_CF = f"""\
127.0.0.1:{PORT} inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000    0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
vdrelay   unix  -       n       n       -       -       pipe
  flags=q user={PIPE_USER} null_sender= argv=/usr/sbin/vdrelay -f ${{sender}} -- ${{recipient}}
"""


def inside(path):
    return os.path.join(ROOT, path.lstrip("/"))


def write(path, text, mode=0o644):
    with open(inside(path), "w") as f:
        f.write(text)
    os.chmod(inside(path), mode)


def run(*argv):
    """A command chrooted in the root: its own postmap and postalias, users and owners."""
    subprocess.run(["chroot", ROOT, *argv], check=True)


def build_map_tree():
    """Builds the maps as the guide says: no NUL in domain and user keys, NUL in alias keys."""
    host = f"{IP}/127.0.0.1"
    os.makedirs(inside(f"{host}/mail"))
    write(f"{host}/mail/virtdomains", "".join(f"{d} {a}\n" for d, a in VIRTUAL_DOMAINS.items()))
    run("postmap", "-n", f"hash:{host}/mail/virtdomains")
    write(f"{host}/virtusers", "".join(f"{u} {t}\n" for u, t in VIRTUAL_USERS.items()))
    run("postmap", "-n", f"hash:{host}/virtusers")
    for address, aliases in ALIASES.items():
        mail = f"{IP}/{address}/mail"
        os.makedirs(inside(mail), exist_ok=True)
        write(f"{mail}/mail.aliases", "".join(f"{k}: {v}\n" for k, v in aliases.items()))
        run("postalias", f"hash:{mail}/mail.aliases")
    for top, dirs, files in os.walk(inside(IP)):
        os.chmod(top, 0o755)
        for name in files:
            os.chmod(os.path.join(top, name), 0o644)


def build_instance():
    run("useradd", "--system", "--no-create-home", "--no-log-init", "--shell", "/usr/sbin/nologin", PIPE_USER)
    write(f"{ETC}/main.cf", MAIN_CF)
    write(f"{ETC}/master.cf", MASTER_CF)
    aliases = "".join(f"{box}: {MAIL}/{box}/\n" for box in MAILBOXES)
    # Mail that reaches vdrelay without -f is re-injected with the pipe user as its sender:
    # bounces of that go to postmaster.
    aliases += f"{PIPE_USER}: postmaster\n"
    write(f"{ETC}/aliases", aliases)
    run("postalias", f"hash:{ETC}/aliases")
    # Deliveries to files run as default_privs, the pipe user, who owns the mailboxes.
    os.makedirs(inside(MAIL))
    run("chown", f"{PIPE_USER}:", MAIL)


build_map_tree()
build_instance()
