// The map tree of the socketmap tests.
#pragma once

#include "support/address_list.h"
#include "support/maps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Domains alpha.test and beta.test share the IP address 10.0.0.1 and so its aliases; gamma.test
// has 10.0.0.2. Users, nested and shared aliases, loops, an alias to a missing user, targets with
// characters that Postfix's address parser would split on, extensions, control bytes.
map_tree socketmap_tree();
// Every key the agreement test asks, for the tree above.
std::vector<std::string> socketmap_tree_keys();

// The two ages a tree is tested at: just built, when every request opens the maps anew, and
// settled (let_maps_settle), when the maps are kept open between requests.
enum class tree_age { just_built, settled };
void install_aged_tree(const map_tree &tree, tree_age age);
std::string tree_age_name(const ::testing::TestParamInfo<tree_age> &info);

// What "vdrelay -t" lists for address alone, one address an entry, after checking that it
// exits with 0.
std::vector<std::string> vdrelay_list(const std::string &address);
// Addresses joined by commas, as the data of an answer.
std::string comma_joined(const std::vector<std::string> &addresses);
// Adds the alias name whose expansion is exactly members, in their order, through sub-aliases
// named sub_prefix and a number, so that every value stays within vdrelay's 1024 bytes.
void add_list_alias(map_entries *aliases, const std::string &name, const std::vector<std::string> &members,
                    const std::string &sub_prefix);
