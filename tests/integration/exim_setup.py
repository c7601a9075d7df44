"""Writes the users, the mailboxes and the vdrelay map tree into the test root, and wires Debian's installed exim4-config as the guide says."""
import os
import shutil
import subprocess
import sys

import address_cases
import exim_wiring

ROOT, PORT, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
IP = "/var/internet/ip"

# Virtual domains: a.test and b.test share one IP address and so their aliases.
VIRTUAL_DOMAINS = {"a.test": "192.0.2.1", "b.test": "192.0.2.1", "c.test": "192.0.2.2",
                   address_cases.VIRTUAL_DOMAIN: "192.0.2.3"}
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
    # A blank in the local part: the one-pass route must hand the address over as one argument.
    "a b@c.test": "alice",
    # Targets that Exim would read as a pipe, a file to include, a black hole or a decline:
    # vdrelay refuses each that needs quotes and has no domain, since Exim's redirect data takes
    # a wholly quoted item out of its quotes; a pipe that is a plain word goes out as it is, and
    # the router forbids it.
    "pipe@c.test": "|" + exim_wiring.PIPE_MARK,
    "pipeargs@c.test": "|/bin/touch /tmp/vdrelay-pipe-ran",
    "include@c.test": ":include:/etc/passwd",
    "hole@c.test": ":blackhole:",
    "mary@c.test": ":unknown:",
}
# More virtual users of one mailbox than a small batch_max would hand to one run.
VIRTUAL_USERS.update({f"many{i}@a.test": "jsmith" for i in range(60)})
# The final recipients that a parser would misread, delivered to the outside domain's recorder.
VIRTUAL_USERS.update(address_cases.user_entries())
ALIASES = {
    "192.0.2.1": {"info": "joe, sales@c.test", "loop1": "loop2", "loop2": "loop1"},
    "192.0.2.2": {"team": "big, Sales@C.test"},
    "192.0.2.3": dict(address_cases.alias_entries()),
}
# Local users of the second leg, each with a Maildir in its home (Debian's maildir_home);
# Debian's postinst aliases root, and so postmaster, to pmaster.
MAILBOXES = ["jsmith", "mary", "alice", "sender", "pmaster"]
# Debian's template as the package installed it, for putting the guide's blocks in again.
PRISTINE = os.path.join(WORK, "exim4.conf.template.debian")


def inside(path):
    return os.path.join(ROOT, path.lstrip("/"))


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


def make_users():
    # The pipe user as the Debian package makes it; this root has the programs, not the package.
    run("chroot", ROOT, "adduser", "--system", "--quiet", "--group", "--home", "/nonexistent",
        "--no-create-home", "--shell", "/usr/sbin/nologin", "vdrelay")
    for user in MAILBOXES:
        run("chroot", ROOT, "useradd", "--create-home", "--shell", "/bin/sh", user)


def make_pipe_mark():
    """What a pipe target runs, should Exim ever run it: a mark in /tmp."""
    with open(inside(exim_wiring.PIPE_MARK), "w") as f:
        f.write("#!/bin/sh\ntouch /tmp/vdrelay-pipe-ran\n")
    os.chmod(inside(exim_wiring.PIPE_MARK), 0o755)


def make_recorder():
    """The outside domain's delivery: a file per recipient, its first line the address as Exim holds it."""
    os.makedirs(inside(exim_wiring.RECORDED))
    run("chroot", ROOT, "chown", "Debian-exim:Debian-exim", exim_wiring.RECORDED)
    with open(inside(exim_wiring.RECORDER), "w") as f:
        f.write(exim_wiring.RECORDER_SCRIPT)
    os.chmod(inside(exim_wiring.RECORDER), 0o755)


exim_wiring.check_guide()
build_map_tree()
make_users()
make_recorder()
make_pipe_mark()
shutil.copy(inside("/etc/exim4/exim4.conf.template"), PRISTINE)
exim_wiring.install(ROOT, PRISTINE, "split", exim_wiring.run_wiring(), PORT, recorder=True)
