"""The guide's Exim wiring as the test runs it on Debian's exim4-config: its blocks, the check that the guide holds them, and putting them in place in the split or the non-split scheme."""
import os
import re
import subprocess
import sys

import address_cases

GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../doc/maps.md")
GUIDE_SECTION = "## 9. Wiring into Exim 4"

# The switch of update-exim4.conf.conf that lets the virtual domains into Debian's ACL.
SWITCH = ("dc_other_hostnames", "+vdrelay_domains")

# The virtual domains are the keys of vdrelay's own domain map, looked up by Exim itself.
MACROS = """\
domainlist vdrelay_domains = ${lookup{$domain}dbmnz{/var/internet/ip/127.0.0.1/mail/virtdomains.db}{$domain}}
MAIN_ACL_CHECK_RCPT = acl_check_rcpt_vdrelay
"""
ACL = """\
acl_check_rcpt_vdrelay:
  deny
    domains = +vdrelay_domains
    !verify = recipient
  accept
    acl = acl_check_rcpt
"""
# The one-pass route: vdrelay's answer becomes the address's redirection.
RUN_ROUTER = """\
vdrelay:
  driver = redirect
  domains = +vdrelay_domains
  data = ${run{/usr/sbin/vdrelay -q -x + -t -- $local_part@$domain}\\
           {$value}{${if eq{$runrc}{67}{:fail: $value}{:defer: ${if eq{$runrc}{75}{$value}\\
           {vdrelay failed, exit status $runrc${if def:value{: $value}}}}}}}}
  allow_fail
  allow_defer
  forbid_file
  forbid_pipe
  forbid_include
  forbid_blackhole
  no_more
"""
# The pipe route: Exim hands the message to vdrelay, which hands it back to Exim's sendmail.
PIPE_ROUTER = """\
vdrelay_domains:
  driver = accept
  domains = +vdrelay_domains
  transport = vdrelay_pipe
"""
# The pipe route with the list of vdcheck --recipients, so that RCPT refuses the unknown.
PIPE_RECIPE_ROUTERS = """\
vdrelay_domains:
  driver = accept
  domains = +vdrelay_domains
  local_part_suffix = +*
  local_part_suffix_optional
  condition = ${lookup{${lc:$local_part$local_part_suffix@$domain}}lsearch{/etc/exim4/vdrelay_recipients}\\
                {yes}{${lookup{${lc:$local_part@$domain}}lsearch{/etc/exim4/vdrelay_recipients}{yes}{no}}}}
  transport = vdrelay_pipe

vdrelay_unknown:
  driver = redirect
  domains = +vdrelay_domains
  allow_fail
  data = :fail: unknown user
"""
PIPE_TRANSPORT = """\
vdrelay_pipe:
  driver = pipe
  command = /usr/sbin/vdrelay -x + -e SENDER -- $pipe_addresses
  user = vdrelay
  batch_max = 1000
  message_prefix =
  message_suffix =
  return_fail_output
  temp_errors = 75 : 127
"""
# Debian's own retry rule, which the pipe route's deferrals rely on.
DEBIAN_RETRY = "*                      *           F,2h,15m; G,16h,1h,1.5; F,4d,6h\n"

# Where each block goes: its file in the split scheme, and in the non-split scheme the block of
# Debian's template that it goes in front of (the macros go into exim4.conf.localmacros).
SPLIT_FILES = {
    "macros": "conf.d/main/000_localmacros",
    "acl": "conf.d/acl/25_vdrelay_check_rcpt",
    "router": "conf.d/router/190_vdrelay",
    "transport": "conf.d/transport/30_vdrelay_pipe",
}
LOCALMACROS = "exim4.conf.localmacros"
TEMPLATE_BLOCKS = {
    "acl": "acl/30_exim4-config_check_rcpt",
    "router": "router/200_exim4-config_primary",
    "transport": "transport/30_exim4-config_address_file",
}
# The test instance's own settings, not the guide's: a fixed host name, a port of its own, no
# DNS, no notifier socket (an abstract name, which every Exim of one network would share), the subject in the log.
TEST_MACROS_FILE = "conf.d/main/000_test_instance"

# The outside domain of the address cases goes to a recorder in place of the Internet: a pipe
# that writes down each recipient address as Exim holds it, unquoted, from the LOCAL_PART and
# DOMAIN that the pipe transport exports (an expansion of $local_part in the command would be
# tainted), then the message.
# A program that leaves a mark in /tmp when run: a virtual user's pipe target names it.
PIPE_MARK = "/usr/local/sbin/vdrelay-pipe-mark"
RECORDED = "/var/spool/outside"
RECORDER = "/usr/local/sbin/record-outside"
RECORDER_SCRIPT = f"""#!/bin/sh
# Writes down the recipient as Exim holds it, then the message, in a file of its own.
file=$(mktemp {RECORDED}/XXXXXXXX) || exit 75
{{ printf '%s@%s\\n' "$LOCAL_PART" "$DOMAIN" && cat; }} > "$file" || exit 75
"""
OUTSIDE_ROUTER = f"""\
test_outside:
  driver = accept
  domains = {address_cases.OUTSIDE_DOMAIN}
  transport = test_outside
"""
OUTSIDE_TRANSPORT = f"""\
test_outside:
  driver = pipe
  command = {RECORDER}
  user = Debian-exim
  message_prefix =
  message_suffix =
  temp_errors = *
"""
OUTSIDE_FILES = {
    "router": ("conf.d/router/195_test_outside", OUTSIDE_ROUTER),
    "transport": ("conf.d/transport/30_test_outside", OUTSIDE_TRANSPORT),
}


def test_macros(port):
    return f"""\
MAIN_HARDCODE_PRIMARY_HOSTNAME = mta.test
MAIN_HOST_LOOKUP = !*
MAIN_LOG_SELECTOR = +subject +received_recipients +smtp_protocol_error +smtp_syntax_error
daemon_smtp_ports = {port}
notifier_socket =
"""


def run_wiring():
    return {"macros": MACROS, "acl": ACL, "router": RUN_ROUTER}


def pipe_wiring(recipe=False):
    return {"macros": MACROS, "acl": ACL, "router": PIPE_RECIPE_ROUTERS if recipe else PIPE_ROUTER,
            "transport": PIPE_TRANSPORT}


def guide_section():
    with open(GUIDE) as f:
        text = f.read()
    return text.split(GUIDE_SECTION, 1)[-1].split("\n## ", 1)[0]


def guide_blocks():
    """The code blocks of the guide's Exim section."""
    return guide_section().split("```")[1::2]


def list_script():
    """The package's example script that rebuilds the pipe route's list of recipients, which the
    guide's Exim section names."""
    name = "vdrelay-exim-recipients"
    if f"/usr/share/doc/vdrelay/examples/{name}" not in guide_section():
        sys.exit(f"the guide's Exim section does not name the example {name}")
    with open(os.path.join(os.path.dirname(GUIDE), "examples", name)) as f:
        return f.read()


def check_guide():
    """What this test runs is what the guide says, word for word."""
    blocks = guide_blocks()
    for name, text in [("macros", MACROS), ("ACL", ACL), ("one-pass router", RUN_ROUTER),
                       ("pipe router", PIPE_ROUTER), ("pipe recipe routers", PIPE_RECIPE_ROUTERS),
                       ("pipe transport", PIPE_TRANSPORT), ("switch", f"{SWITCH[0]}='{SWITCH[1]}'\n")]:
        if not any(text in block for block in blocks):
            sys.exit(f"the guide's Exim section does not hold the {name} that this test runs")
    # Each block's row of the guide's table names both of its places.
    lines = guide_section().splitlines()
    for kind, rel in SPLIT_FILES.items():
        other = f"`/etc/exim4/{LOCALMACROS}`" if kind == "macros" else f"`### {TEMPLATE_BLOCKS[kind]}`"
        if not any(f"`/etc/exim4/{rel}`" in line and other in line for line in lines):
            sys.exit(f"the guide's Exim section does not put the {kind} where this test does")
    for scheme in ("true", "false"):
        if not any(f"`dc_use_split_config='{scheme}'`" in line for line in lines):
            sys.exit(f"the guide's Exim section does not name dc_use_split_config='{scheme}'")


def before_block(template, block, text):
    """text in front of the comment block of Debian's template that heads block."""
    at = template.index(f"\n### {block}\n")
    start = template.rindex("\n#####", 0, at) + 1
    return template[:start] + text + "\n" + template[start:]


def set_switch(etc, name, value):
    path = os.path.join(etc, "update-exim4.conf.conf")
    with open(path) as f:
        text = f.read()
    text, found = re.subn(f"^{name}=.*$", f"{name}='{value}'", text, flags=re.M)
    if found != 1:
        sys.exit(f"update-exim4.conf.conf holds {found} lines for {name}")
    with open(path, "w") as f:
        f.write(text)


def install(root, pristine_template, scheme, blocks, port, extra_macros="", template_edit=None, switch=SWITCH,
            recorder=False):
    """The blocks in the split or the non-split scheme, then update-exim4.conf, as the guide says.

    pristine_template is Debian's template as installed; template_edit changes its text, in the
    non-split scheme, for a run without one of Debian's own settings; switch is the line of
    update-exim4.conf.conf that names the virtual domains; recorder adds the outside domain's
    router and transport."""
    etc = os.path.join(root, "etc/exim4")
    for rel in [*SPLIT_FILES.values(), LOCALMACROS, TEST_MACROS_FILE, *(f for f, _ in OUTSIDE_FILES.values())]:
        if os.path.exists(os.path.join(etc, rel)):
            os.unlink(os.path.join(etc, rel))
    with open(pristine_template) as f:
        template = f.read()
    for name in ("dc_other_hostnames", "dc_relay_domains"):
        set_switch(etc, name, switch[1] if name == switch[0] else "")
    set_switch(etc, "dc_use_split_config", "true" if scheme == "split" else "false")
    own = test_macros(port) + extra_macros
    if scheme == "split":
        write(os.path.join(etc, TEST_MACROS_FILE), own)
        for kind, text in blocks.items():
            write(os.path.join(etc, SPLIT_FILES[kind]), text)
        for rel, text in OUTSIDE_FILES.values() if recorder else ():
            write(os.path.join(etc, rel), text)
    else:
        write(os.path.join(etc, LOCALMACROS), blocks["macros"] + own)
        for kind, text in blocks.items():
            if kind != "macros":
                template = before_block(template, TEMPLATE_BLOCKS[kind], text)
        # After the guide's blocks, in front of the same blocks of Debian's.
        for kind, (_, text) in OUTSIDE_FILES.items() if recorder else ():
            template = before_block(template, TEMPLATE_BLOCKS[kind], text)
    if template_edit:
        template = template_edit(template)
    write(os.path.join(etc, "exim4.conf.template"), template)
    subprocess.run(["chroot", root, "update-exim4.conf"], check=True)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)
