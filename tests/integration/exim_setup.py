"""Writes the Exim configuration, the users, the mailboxes and the vdrelay map tree into the test root."""
import os
import subprocess
import sys

ROOT, PORT = sys.argv[1], sys.argv[2]
GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../doc/maps.md")
PIPE_USER = "vdrelay"
MAILBOX_USER = "mailstore"
IP = "/var/internet/ip"

# Virtual domains: a.test and b.test share one IP address and so their aliases.
VIRTUAL_DOMAINS = {"a.test": "192.0.2.1", "b.test": "192.0.2.1", "c.test": "192.0.2.2"}
VIRTUAL_USERS = {
    "joe@a.test": "jsmith",
    "joe@b.test": "jsmith",
    "sales@c.test": "mary@mta.test",
    "big@c.test": "alice",
    "later@c.test": "alice",
    # A mapped user that the second leg does not know: its bounce must reach the sender.
    "ghost@c.test": "ghost",
    # A local part that begins with "-" is an address like any other.
    "-dash@c.test": "mary",
}
# More virtual users of one mailbox than a small batch_max would hand to one run.
VIRTUAL_USERS.update({f"many{i}@a.test": "jsmith" for i in range(60)})
ALIASES = {
    "192.0.2.1": {"info": "joe, sales@c.test", "loop1": "loop2", "loop2": "loop1"},
    "192.0.2.2": {"team": "big, Sales@C.test"},
}
# Local mailboxes of the second leg: every one a maildir below /mail.
MAILBOXES = ["jsmith", "mary", "alice", "sender", "postmaster"]

# The wiring of the guide, word for word: the router and transport of vdrelay.
GUIDE_ROUTER = """\
vdrelay_domains:
  driver = accept
  domains = +vdrelay_domains
  transport = vdrelay_pipe
"""
# The guide's recipe that refuses unknown virtual recipients at RCPT.
GUIDE_RECIPE_ROUTERS = """\
vdrelay_domains:
  driver = accept
  domains = +vdrelay_domains
  condition = ${lookup{${lc:$local_part@$domain}}lsearch{/etc/exim4/vdrelay_recipients}{yes}{no}}
  transport = vdrelay_pipe

vdrelay_unknown:
  driver = redirect
  domains = +vdrelay_domains
  allow_fail
  data = :fail: unknown user
"""
GUIDE_TRANSPORT = """\
vdrelay_pipe:
  driver = pipe
  command = /usr/sbin/vdrelay -e SENDER -- $pipe_addresses
  user = vdrelay
  batch_max = 1000
  message_prefix =
  message_suffix =
  return_fail_output
  temp_errors = 75
"""
GUIDE_MAIN = """\
untrusted_set_sender = *
local_from_check = false
local_sender_retain = true
"""
GUIDE_RETRY = """\
*   *   F,2h,15m; G,16h,1h,1.5; F,4d,6h
"""


def guide_blocks():
    """The code blocks of the guide's Exim section."""
    with open(GUIDE) as f:
        text = f.read()
    section = text.split("## 9. Wiring into Exim 4", 1)[-1].split("\n## ", 1)[0]
    return section.split("```")[1::2]


def check_guide():
    """What this test runs is what the guide says, word for word."""
    blocks = guide_blocks()
    for name, text in [("main settings", GUIDE_MAIN), ("router", GUIDE_ROUTER), ("transport", GUIDE_TRANSPORT),
                       ("retry rule", GUIDE_RETRY), ("recipe", GUIDE_RECIPE_ROUTERS)]:
        if not any(text in block for block in blocks):
            sys.exit(f"the guide's Exim section does not hold the {name} that this test runs")


def exim_conf(routers):
    return f"""\
primary_hostname = mta.test
qualify_domain = mta.test
domainlist local_domains = mta.test
domainlist vdrelay_domains = {" : ".join(VIRTUAL_DOMAINS)}
local_interfaces = 127.0.0.1
daemon_smtp_ports = {PORT}
notifier_socket =
host_lookup =
rfc1413_hosts =
tls_advertise_hosts =
smtputf8_advertise_hosts =
log_file_path = /var/log/exim4/%slog
log_selector = +received_recipients +subject
never_users = root
keep_environment =
acl_smtp_rcpt = acl_check_rcpt
{GUIDE_MAIN}
begin acl

acl_check_rcpt:
  accept hosts = :
  deny   message = relay not permitted
         !domains = +local_domains : +vdrelay_domains
  require verify = recipient
  accept

begin routers

{routers}
local_boxes:
  driver = accept
  domains = +local_domains
  local_parts = {" : ".join(MAILBOXES)}
  transport = maildir_box

begin transports

{GUIDE_TRANSPORT}
maildir_box:
  driver = appendfile
  directory = /mail/$local_part_data
  maildir_format
  create_directory
  user = {MAILBOX_USER}
  mode = 0644
  return_path_add

begin retry

{GUIDE_RETRY}"""


def inside(path):
    return os.path.join(ROOT, path.lstrip("/"))


def write(path, text, mode=0o644):
    with open(inside(path), "w") as f:
        f.write(text)
    os.chmod(inside(path), mode)


def run(*argv, **kw):
    subprocess.run(argv, check=True, **kw)


def db_load(path, pairs, key_end=""):
    """A hash map built with db5.3_load -T; in its text a backslash starts an escape, "\\00" is a NUL."""

    def escaped(text):
        return text.replace("\\", "\\\\")

    text = "".join(escaped(k) + key_end + "\n" + escaped(v) + "\n" for k, v in pairs)
    run("db5.3_load", "-T", "-t", "hash", inside(path), input=text.encode())


def build_map_tree():
    """Built as the guide says: no NUL in domain and user keys, NUL in alias keys."""
    os.makedirs(inside(f"{IP}/127.0.0.1/mail"))
    db_load(f"{IP}/127.0.0.1/mail/virtdomains.db", VIRTUAL_DOMAINS.items())
    db_load(f"{IP}/127.0.0.1/virtusers.db", VIRTUAL_USERS.items())
    for address, aliases in ALIASES.items():
        os.makedirs(inside(f"{IP}/{address}/mail"), exist_ok=True)
        db_load(f"{IP}/{address}/mail/mail.aliases.db", aliases.items(), key_end="\\00")
    for top, dirs, files in os.walk(inside(IP)):
        os.chmod(top, 0o755)
        for name in files:
            os.chmod(os.path.join(top, name), 0o644)


def build_instance():
    for user in (PIPE_USER, MAILBOX_USER):
        run("chroot", ROOT, "useradd", "--system", "--no-create-home", "--no-log-init",
            "--shell", "/usr/sbin/nologin", user)
    os.makedirs(inside("/mail"))
    run("chroot", ROOT, "chown", f"{MAILBOX_USER}:", "/mail")
    write("/etc/exim4/exim4.conf", exim_conf(GUIDE_ROUTER))
    # The same with the recipe, for the part of the test that refuses at RCPT.
    write("/etc/exim4/exim4.conf.recipe", exim_conf(GUIDE_RECIPE_ROUTERS))


# Departures from the guide, each with what it costs; the test shows every cost in a real run.
DEPARTURES = {
    "tainted": ("-e SENDER", "-f $sender_address"),
    "dashes": ("-e SENDER -- $pipe_addresses", "-e SENDER $pipe_addresses"),
    "prefix": ("  message_prefix =\n", ""),
    "suffix": ("  message_suffix =\n", ""),
    "batch": ("batch_max = 1000", "batch_max = 50"),
    "setsender": ("untrusted_set_sender = *\n", ""),
    "fromcheck": ("local_from_check = false\nlocal_sender_retain = true\n", ""),
    "retry": (GUIDE_RETRY, ""),
    "output": ("return_fail_output", "return_output"),
}


def write_departures():
    base = exim_conf(GUIDE_ROUTER)
    for name, (old, new) in DEPARTURES.items():
        if base.count(old) != 1:
            sys.exit(f"departure {name}: {old!r} is not once in the configuration")
        write(f"/etc/exim4/exim4.conf.{name}", base.replace(old, new))


check_guide()
build_map_tree()
build_instance()
write_departures()
