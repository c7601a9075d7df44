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

// An exclusive flock on a map file, as postmap, postalias and makemap hold one while they
// rebuild the map in place; taken at once (a reader's lock fails the test) and held until
// release or the end of the scope.
class writer_lock {
public:
    explicit writer_lock(const std::string &path);
    ~writer_lock();
    // Writes the locked file again in place with these entries, as the tools' rebuild does,
    // whatever it is named now.
    void rewrite(const map_entries &entries);
    void release();
    writer_lock(const writer_lock &) = delete;
    writer_lock &operator=(const writer_lock &) = delete;

private:
    std::string path_;
    int fd_;
};
// As those tools rebuild a map in place: the same file truncated and written again under the
// exclusive lock, which a reader's shared lock holds off (waited for when wait_for_readers, else
// it must be free at once).
void rebuild_in_place(const std::string &path, const map_entries &entries, bool wait_for_readers);
// True when a writer could take the map's exclusive lock now: no reader holds it.
bool lock_free_now(const std::string &path);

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
