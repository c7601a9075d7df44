"""Final recipients that an MTA's address parser would read as something else unless written in vdrelay's one form.

The MTA steps put these entries into their map trees and send mail to each key through every
route: each case is delivered to exactly the one address it names, the same on every route, or
refused on every route. The outside domain is delivered by the step to a recorder that writes
down each recipient address as the MTA holds it (its internal, unquoted form). One target is empty: the user map must be built with a tool that stores
an empty value (db5.3_load; postmap skips such a line)."""

VIRTUAL_DOMAIN = "odd.test"
OUTSIDE_DOMAIN = "out.test"

# (the virtual user at VIRTUAL_DOMAIN, its target in the user map, the addresses delivered)
TARGETS = [
    ("comma", "a,b@out.test", ["a,b@out.test"]),
    ("hash", "#u@out.test", ["#u@out.test"]),
    ("inhash", "in#side@out.test", ["in#side@out.test"]),
    ("blank", "we ird@out.test", ["we ird@out.test"]),
    ("paren", "(c)user@out.test", ["(c)user@out.test"]),
    ("quote", 'say"hi@out.test', ['say"hi@out.test']),
    ("backslash", "back\\slash@out.test", ["back\\slash@out.test"]),
    ("at", "x@y@out.test", ["x@y@out.test"]),
    ("lead", ".lead@out.test", [".lead@out.test"]),
    ("double", "dou..ble@out.test", ["dou..ble@out.test"]),
    ("semi", "semi;colon@out.test", ["semi;colon@out.test"]),
    ("angle", "<angle@out.test", ["<angle@out.test"]),
    ("colon", "co:lon@out.test", ["co:lon@out.test"]),
    ("eight", "j\u00fcrgen@out.test", ["j\u00fcrgen@out.test"]),
    ("plain", "plain.dot-atom@out.test", ["plain.dot-atom@out.test"]),
    # An empty local part: it goes out as ""@out.test.
    ("atonly", "@out.test", ["@out.test"]),
]

# (the alias key, its value in the alias map of VIRTUAL_DOMAIN's IP address, the addresses delivered):
# alias values are split at commas and blanks; a member beginning with '#' is one address.
ALIASES = [
    ("members", "#ext@out.test, plain@odd.test", ["#ext@out.test", "plain.dot-atom@out.test"]),
]

# Refused on every route, with vdrelay's message (the MTAs word their own reply around it):
# a target that is empty, one without a domain that needs quotes, or a domain that no form can say.
REFUSED_TARGETS = [
    # No MTA reads an address in an empty target ("" is dropped or bounced by Exim, and an empty
    # argument discarded by its sendmail; Postfix delivers both to MAILER-DAEMON).
    ("empty", "", "User empty@odd.test mapped to invalid string, empty target"),
    # A local part that needs quotes needs a domain after them: Exim's redirect data takes an item
    # that is wholly one quoted string out of its quotes, and reads "bare,local" as two.
    ("bare", "bare,local", "User bare@odd.test mapped to invalid string, quoted local part without a domain: bare,local"),
    ("blankdomain", "joe@out test", "User blankdomain@odd.test mapped to invalid string, invalid domain: joe@out test"),
    ("nodomain", "joe@", "User nodomain@odd.test mapped to invalid string, invalid domain: joe@"),
]
REFUSED_ALIASES = [
    ("badmember", "joe@out(x).test", "Bad address in alias for badmember@odd.test, invalid domain: joe@out(x).test"),
]


def user_entries():
    """The user-map entries of the cases: key without NUL, target."""
    return [(f"{user}@{VIRTUAL_DOMAIN}", target) for user, target, _ in TARGETS + REFUSED_TARGETS]


def alias_entries():
    """The alias-map entries of the cases: key (the caller adds the NUL), value."""
    return [(key, value) for key, value, _ in ALIASES + REFUSED_ALIASES]


def deliveries():
    """Each recipient address of VIRTUAL_DOMAIN that is delivered, and the addresses it reaches."""
    cases = [(f"{user}@{VIRTUAL_DOMAIN}", delivered) for user, _, delivered in TARGETS]
    return cases + [(f"{key}@{VIRTUAL_DOMAIN}", delivered) for key, _, delivered in ALIASES]


def refusals():
    """Each recipient address of VIRTUAL_DOMAIN that every route refuses, and vdrelay's message."""
    return [(f"{key}@{VIRTUAL_DOMAIN}", message) for key, _, message in REFUSED_TARGETS + REFUSED_ALIASES]
