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
