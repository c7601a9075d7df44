// The map tree of the socketmap tests.
#pragma once

#include "support/address_list.h"
#include "support/maps.h"

#include <string>
#include <vector>

// Domains alpha.test and beta.test share the IP address 10.0.0.1 and so its aliases; gamma.test
// has 10.0.0.2. Users, nested and shared aliases, loops, an alias to a missing user, targets with
// characters that Postfix's address parser would split on, extensions, control bytes.
map_tree socketmap_tree();
// Every key the agreement test asks, for the tree above.
std::vector<std::string> socketmap_tree_keys();
