// The map tree of the socketmap tests, and a reader of address lists as Postfix's parser reads them.
#pragma once

#include "support/maps.h"

#include <string>
#include <vector>

// Domains alpha.test and beta.test share the IP address 10.0.0.1 and so its aliases; gamma.test
// has 10.0.0.2. Users, nested and shared aliases, loops, an alias to a missing user, targets with
// characters that Postfix's address parser would split on, extensions, control bytes.
map_tree socketmap_tree();
// Every key the agreement test asks, for the tree above.
std::vector<std::string> socketmap_tree_keys();

// An "OK" answer's data read as Postfix reads an address list: each address in its internal
// (unquoted) form. Empty, with *problem set, where a byte outside quotes would make Postfix split
// the address, drop part of it, or read it as something else.
std::vector<std::string> read_address_list(const std::string &data, std::string *problem);
