// Maps that change between requests of one connection: rebuilt in place, renamed, unreadable, locked.
#include "session.h"
#include "socketmap_tree.h"

#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

using strings = std::vector<std::string>;

class map_changes : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_tree(socketmap_tree());
    }
};

std::string deferral(const std::string &path, const std::string &cause)
{
    return "Cannot read map " + path + " now (" + cause + "), try again later";
}

ino_t inode_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

TEST_F(map_changes, a_map_rebuilt_in_place_is_read_by_the_next_request)
{
    socketmap_session session;
    EXPECT_EQ(session.ask("address", "joe@alpha.test").payload, "OK jsmith");
    ino_t before = inode_of(vuser_map_path());
    rebuild_in_place(vuser_map_path(), {{"joe@alpha.test", "jnew"}}, false);
    EXPECT_EQ(inode_of(vuser_map_path()), before);
    EXPECT_EQ(session.ask("address", "joe@alpha.test").payload, "OK jnew");
    rebuild_in_place(vdomain_map_path(), {{"alpha.test", "10.0.0.2"}}, false);
    EXPECT_EQ(session.ask("domain", "alpha.test").payload, "OK 10.0.0.2");
    EXPECT_EQ(session.ask("domain", "beta.test").payload, "NOTFOUND ");
    // alpha.test now reads the aliases of 10.0.0.2.
    EXPECT_EQ(session.ask("address", "info@alpha.test").payload, "NOTFOUND ");
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(session.trailing_output(), "");
}

TEST_F(map_changes, a_map_renamed_into_place_or_away_is_seen_by_the_next_request)
{
    socketmap_session session;
    EXPECT_EQ(session.ask("address", "info@alpha.test").payload, "OK jsmith,sales@outside.example");
    write_map(alias_map_path("10.0.0.1"), {{alias_key("info"), "mary"}});
    EXPECT_EQ(session.ask("address", "info@alpha.test").payload, "OK mary.jones@isp.example");
    fs::rename(vuser_map_path(), vuser_map_path() + ".old");
    // A missing user map knows no user, as for vdrelay.
    EXPECT_EQ(session.ask("address", "joe@alpha.test").payload, "NOTFOUND ");
    fs::rename(vuser_map_path() + ".old", vuser_map_path());
    EXPECT_EQ(session.ask("address", "joe@alpha.test").payload, "OK jsmith");
    EXPECT_EQ(session.finish(), 0);
}

// Root without its overrides reads no file of mode 0, as the unprivileged user of the guide's
// wiring reads no map it has no right to: each map that cannot be read defers, and the request
// after the repair is answered.
TEST_F(map_changes, an_unreadable_map_defers_until_it_is_repaired)
{
    struct {
        std::string path;
        std::string map;
        std::string key;
        std::string answer;
    } cases[] = {
        {vdomain_map_path(), "domain", "alpha.test", "OK 10.0.0.1"},
        {vdomain_map_path(), "address", "joe@alpha.test", "OK jsmith"},
        {vdomain_map_path(), "address", "someone@outside.example", "NOTFOUND "},
        {vuser_map_path(), "address", "joe@alpha.test", "OK jsmith"},
        {alias_map_path("10.0.0.1"), "address", "info@beta.test", "OK jbeta,sales@outside.example"},
    };
    socketmap_session session({}, {wiring::records, true});
    for (const auto &c : cases) {
        std::string what = c.path + " " + c.map + " " + c.key;
        chmod(c.path.c_str(), 0);
        std::string temp = deferral(c.path, "Permission denied");
        EXPECT_EQ(session.ask(c.map, c.key).payload, "TEMP " + temp) << what;
        EXPECT_EQ(session.take_log(), strings{temp}) << what;
        // The failure stays with its request: a request that needs another map is answered.
        if (c.path != vdomain_map_path()) {
            EXPECT_EQ(session.ask("domain", "gamma.test").payload, "OK 10.0.0.2") << what;
        }
        chmod(c.path.c_str(), 0644);
        EXPECT_EQ(session.ask(c.map, c.key).payload, c.answer) << what;
        EXPECT_EQ(session.take_log(), strings{}) << what;
    }
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(session.trailing_output(), "");
}

// A copy cut short (an interrupted copy, a full disk) is no map to answer from.
TEST_F(map_changes, a_map_cut_short_defers_until_it_is_whole)
{
    socketmap_session session;
    std::string path = alias_map_path("10.0.0.1");
    std::string whole = read_file(path);
    write_file(path, whole.substr(0, whole.size() - 1));
    std::string temp = deferral(path, "the file ends before its last page, it was cut short");
    EXPECT_EQ(session.ask("address", "info@alpha.test").payload, "TEMP " + temp);
    EXPECT_EQ(session.take_log(), strings{temp});
    write_file(path, whole);
    EXPECT_EQ(session.ask("address", "info@alpha.test").payload, "OK jsmith,sales@outside.example");
    EXPECT_EQ(session.take_log(), strings{});
    EXPECT_EQ(session.finish(), 0);
}

// Between requests no map is open, so a writer takes its lock at once.
TEST_F(map_changes, no_lock_is_held_between_requests)
{
    socketmap_session session;
    EXPECT_EQ(session.ask("address", "info@alpha.test").payload, "OK jsmith,sales@outside.example");
    EXPECT_EQ(session.ask("domain", "alpha.test").payload, "OK 10.0.0.1");
    for (const std::string &path : {vdomain_map_path(), vuser_map_path(), alias_map_path("10.0.0.1")})
        EXPECT_TRUE(lock_free_now(path)) << path;
    EXPECT_EQ(session.finish(), 0);
}

// The wait for a writer's lock is each request's own: one that used it all up leaves the next
// request the whole wait (1500 ms in this build) again.
TEST_F(map_changes, each_request_has_the_whole_wait_for_locks)
{
    socketmap_session session;
    std::string path = vuser_map_path();
    int writer = open(path.c_str(), O_RDWR);
    ASSERT_EQ(flock(writer, LOCK_EX | LOCK_NB), 0) << "the map is still open";
    std::string temp = deferral(path, "still locked by a writer after 1500 ms");
    EXPECT_EQ(session.ask("address", "joe@alpha.test").payload, "TEMP " + temp);
    EXPECT_EQ(session.take_log(), strings{temp});
    // Had the spent wait stayed, this request would be answered TEMP at once; it waits instead,
    // the map open for its lock, and is answered once the writer is done.
    session.send(netstring("address joe@alpha.test"));
    ASSERT_TRUE(wait_until_open(session.pid(), file_at(path))) << "the program ended";
    close(writer);
    EXPECT_EQ(session.next_reply().payload, "OK jsmith");
    EXPECT_EQ(session.take_log(), strings{});
    EXPECT_EQ(session.finish(), 0);
}

} // namespace
