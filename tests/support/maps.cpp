// Builds real map files for the tests through the 1.85 interface of Berkeley DB.
#include "support/maps.h"

#include <db_185.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

// Builds, replaces and locks the Berkeley DB files of a test's map tree, below one root fixed at
// build time. install_tree empties the root and fills it through write_map, which renames a
// finished file into place, while rebuild_in_place and writer_lock change the existing file under
// an exclusive flock. let_maps_settle belongs after the last write, since it waits on the newest
// time stamp it finds.
std::string test_map_root()
{
    return VDRELAY_MAP_ROOT;
}

std::string test_sendmail_path()
{
    return VDRELAY_SENDMAIL;
}

std::string vdomain_map_path()
{
    return test_map_root() + "/127.0.0.1/mail/virtdomains.db";
}

std::string vuser_map_path()
{
    return test_map_root() + "/127.0.0.1/virtusers.db";
}

std::string alias_map_path(const std::string &ip)
{
    return test_map_root() + "/" + ip + "/mail/mail.aliases.db";
}

void write_map(const std::string &path, const map_entries &entries)
{
    fs::create_directories(fs::path(path).parent_path());
    // Built beside the old file and renamed over it, so a reader with the old file open keeps its
    // content and the path never shows a half-written map.
    std::string temp = path + ".new";
    fs::remove(temp);
    DB *db = dbopen(temp.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644, DB_HASH, nullptr);
    ASSERT_NE(db, nullptr) << "cannot create " << temp;
    for (const auto &[key, value] : entries) {
        DBT k{const_cast<char *>(key.data()), key.size()};
        DBT v{const_cast<char *>(value.data()), value.size()};
        ASSERT_EQ(db->put(db, &k, &v, 0), 0) << "cannot store " << key;
    }
    ASSERT_EQ(db->close(db), 0);
    fs::rename(temp, path);
}

void reset_map_tree()
{
    fs::remove_all(test_map_root());
    fs::create_directories(test_map_root());
}

std::string alias_key(const std::string &user)
{
    // The key for "info" is 5 bytes long. The NUL is made with a count because a literal holding
    // only a NUL would append nothing.
    return user + std::string(1, '\0');
}

namespace {

// The file at path truncated and written again, through the descriptor libdb opens itself.
void write_in_place(const std::string &path, const map_entries &entries)
{
    // O_TRUNC keeps the inode, so locks and descriptors on the file still refer to it; without
    // O_CREAT a missing file is an error.
    DB *db = dbopen(path.c_str(), O_RDWR | O_TRUNC, 0644, DB_HASH, nullptr);
    ASSERT_NE(db, nullptr) << path;
    for (const auto &[key, value] : entries) {
        DBT k{const_cast<char *>(key.data()), key.size()};
        DBT v{const_cast<char *>(value.data()), value.size()};
        ASSERT_EQ(db->put(db, &k, &v, 0), 0) << "cannot store " << key;
    }
    ASSERT_EQ(db->close(db), 0);
}

} // namespace

writer_lock::writer_lock(const std::string &path) : path_(path), fd_(open(path.c_str(), O_RDWR | O_CLOEXEC))
{
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << path << ": a reader holds it";
}

writer_lock::~writer_lock()
{
    release();
}

void writer_lock::rewrite(const map_entries &entries)
{
    ASSERT_GE(fd_, 0) << path_ << ": not locked";
    // The locked file, wherever a rename has put it since.
    write_in_place("/proc/self/fd/" + std::to_string(fd_), entries);
}

void writer_lock::release()
{
    // Closing the descriptor gives up the lock, and -1 makes a second call, such as the
    // destructor's after an explicit release, do nothing.
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

void rebuild_in_place(const std::string &path, const map_entries &entries, bool wait_for_readers)
{
    // An flock belongs to the open file it was taken through, so libdb can open and close the path
    // itself while lock_fd keeps the lock.
    int lock_fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock_fd, 0) << path;
    int locked = flock(lock_fd, wait_for_readers ? LOCK_EX : LOCK_EX | LOCK_NB);
    EXPECT_EQ(locked, 0) << path << ": a reader holds it";
    if (locked == 0)
        write_in_place(path, entries);
    close(lock_fd);
}

bool lock_free_now(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // A fresh open conflicts even with a lock held by this same process. The answer is also false
    // when the file cannot be opened.
    bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0)
        close(fd);
    return free;
}

void install_tree(const map_tree &tree)
{
    reset_map_tree();
    write_map(vdomain_map_path(), tree.domains);
    write_map(vuser_map_path(), tree.users);
    for (const auto &[ip, entries] : tree.aliases) {
        map_entries keyed;
        for (const auto &[user, value] : entries)
            keyed.emplace_back(alias_key(user), value);
        write_map(alias_map_path(ip), keyed);
    }
}

map_tree walkthrough_tree()
{
    map_tree tree;
    tree.domains = {{"d", "10.0.0.1"}};
    tree.users = {{"joe@d", "jsmith"}};
    tree.aliases = {{"10.0.0.1", {{"info", "joe, sales@e"}}}};
    return tree;
}

namespace {

long long nanoseconds(const timespec &t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

} // namespace

void let_maps_settle()
{
    long long newest = 0;
    for (const auto &entry : fs::recursive_directory_iterator(test_map_root())) {
        struct stat st {};
        // ctime counts too, because a chmod moves it and leaves mtime alone.
        if (stat(entry.path().c_str(), &st) == 0)
            newest = std::max({newest, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)});
    }
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        // With the newest stamp at 100.00 s this returns once the clock reads past 101.05 s.
        if (nanoseconds(now) > newest + 1050000000LL)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
