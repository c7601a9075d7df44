// Test map trees: real Berkeley DB hash files built with the library vdrelay reads them with.
#pragma once

#include <string>
#include <utility>
#include <vector>

using map_entries = std::vector<std::pair<std::string, std::string>>;

// The map root the test build of vdrelay reads, and the sendmail path it runs.
std::string test_map_root();
std::string test_sendmail_path();

std::string vdomain_map_path();
std::string vuser_map_path();
std::string alias_map_path(const std::string &ip);

// Writes a hash map (creating its folders), replacing any earlier file.
void write_map(const std::string &path, const map_entries &entries);
// Empties the map tree.
void reset_map_tree();
// An alias key as vdrelay looks it up: the user and its terminating NUL.
std::string alias_key(const std::string &user);

// A whole tree: the virtual-domain map, the virtual-user map and alias maps by IP address.
struct map_tree {
    map_entries domains;
    map_entries users;
    std::vector<std::pair<std::string, map_entries>> aliases; // ip, entries (keys given without NUL)
};
void install_tree(const map_tree &tree);

// The Overview's walk-through: virtual domain d on address A.
map_tree walkthrough_tree();

// Waits until every file of the map tree was last changed more than a second ago on the clock
// the kernel stamps files with: a program that keeps maps open between runs keeps them then.
void let_maps_settle();
// As postmap rebuilds a map in place: the same file, truncated and written under an exclusive
// flock lock, which must be free.
void rebuild_map_in_place(const std::string &path, const map_entries &entries);
// Whether a writer could take the exclusive lock on path now: no reader holds the map.
bool map_lock_free(const std::string &path);
