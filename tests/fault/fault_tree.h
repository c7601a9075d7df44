// The map tree of the fault runs: three virtual domains on two IP addresses, aliases that fan out and nest.
#pragma once

#include "support/maps.h"

inline map_tree fault_tree()
{
    map_tree tree;
    tree.domains = {{"d", "10.0.0.1"}, {"e", "10.0.0.1"}, {"f", "10.0.0.2"}};
    tree.users = {{"joe@d", "jsmith"}, {"sue@e", "sue@other.org"}, {"ann@f", "ann"}, {"bob@f", "robert"}};
    tree.aliases = {{"10.0.0.1", {{"info", "joe, sales@outside.org"}, {"staff", "joe sue@e\tann@f"}}},
                    {"10.0.0.2", {{"team", "ann, bob,staff@d"}}}};
    return tree;
}

// The arguments of the typical fault run: aliases on both addresses, a nested one, duplicates.
inline std::vector<std::string> fault_args()
{
    return {"info@d", "Joe@d", "team@F"};
}

// The recipients sendmail gets for fault_args(): duplicates gone, mapped targets whole.
inline std::vector<std::string> fault_delivery()
{
    return {"jsmith", "sue@other.org", "ann", "robert", "sales@outside.org"};
}

// Execs of at most this many arguments (sendmail, -i, --, ten recipients), which the shim makes
// the kernel's limit, carry list_tree()'s list@d in four runs of sendmail.
constexpr unsigned long list_exec_args_max = 13;

// fault_tree() and the alias list@d of 40 outside addresses.
inline map_tree list_tree()
{
    map_tree tree = fault_tree();
    std::string members;
    for (int i = 0; i < 40; i++)
        members += "m" + std::to_string(i) + "@outside.org ";
    tree.aliases[0].second.emplace_back("list", members);
    return tree;
}
