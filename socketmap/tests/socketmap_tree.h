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
// Waits until every file of the map tree was last changed more than a second ago on the clock
// the kernel stamps files with, so that vdrelay-socketmap keeps its maps open between requests.
void let_tree_settle();

// The two ages a tree is tested at: just built, when every request opens the maps anew, and
// settled, when the maps are kept open between requests.
enum class tree_age { just_built, settled };
void install_aged_tree(const map_tree &tree, tree_age age);
std::string tree_age_name(const ::testing::TestParamInfo<tree_age> &info);
