"""The expansion tree of the Postfix step: an answer that Postfix's own re-expansion multiplies past its limit.

wide@tree.test is an alias of 900 virtual users (through nine aliases of 100, as an alias value
holds at most 1,024 bytes); each is mapped to the address of the same name in fan.test, another
virtual domain, where it is an alias of two outside addresses. vdrelay-socketmap's answer for
wide@tree.test names 900 addresses, and cleanup would expand each of them again through the
same map: 1,800 final recipients, past the 1,000 that cleanup takes from the expansion of one
recipient. Every copy must be delivered, each once."""

from address_cases import OUTSIDE_DOMAIN

TREE_DOMAIN, TREE_ADDRESS = "tree.test", "192.0.2.4"
FAN_DOMAIN, FAN_ADDRESS = "fan.test", "192.0.2.5"
WIDE = f"wide@{TREE_DOMAIN}"
USERS = [f"u{n:03d}" for n in range(900)]
GROUPS = {f"g{k}": USERS[k * 100:(k + 1) * 100] for k in range(9)}


def domains():
    return {TREE_DOMAIN: TREE_ADDRESS, FAN_DOMAIN: FAN_ADDRESS}


def user_entries():
    """Each user of tree.test mapped to the address of the same name in fan.test."""
    return [(f"{u}@{TREE_DOMAIN}", f"{u}@{FAN_DOMAIN}") for u in USERS]


def aliases():
    """The aliases of each IP address: the tree's lists, and fan.test's two outside addresses per user."""
    tree = {"wide": ", ".join(GROUPS)}
    tree.update({group: ", ".join(members) for group, members in GROUPS.items()})
    fan = {u: f"{u}-a@{OUTSIDE_DOMAIN}, {u}-b@{OUTSIDE_DOMAIN}" for u in USERS}
    return {TREE_ADDRESS: tree, FAN_ADDRESS: fan}


def delivered():
    """The final recipients of wide@tree.test, each to be reached once."""
    return sorted(f"{u}-{side}@{OUTSIDE_DOMAIN}" for u in USERS for side in "ab")


def addresses():
    """Every address of the tree that vdrelay delivers."""
    return ([WIDE] + [f"{g}@{TREE_DOMAIN}" for g in GROUPS] + [f"{u}@{TREE_DOMAIN}" for u in USERS]
            + [f"{u}@{FAN_DOMAIN}" for u in USERS])
