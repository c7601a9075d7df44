// Maps that change between requests of one connection: rebuilt in place, renamed, removed, unreadable, locked.
#include "session.h"
#include "socketmap_tree.h"

#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

using strings = std::vector<std::string>;

// Each test on a tree just built, whose maps every request opens anew (until they are a second
// old), and on a settled one, whose maps are kept open between requests while they are unchanged:
// either way every answer is what a fresh open of the maps gives.
class map_changes : public ::testing::TestWithParam<tree_age> {
protected:
    void SetUp() override
    {
        install_aged_tree(socketmap_tree(), GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(trees, map_changes, ::testing::Values(tree_age::just_built, tree_age::settled), tree_age_name);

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

TEST_P(map_changes, a_map_rebuilt_in_place_is_read_by_the_next_request)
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

TEST_P(map_changes, a_map_renamed_into_place_or_away_is_seen_by_the_next_request)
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
TEST_P(map_changes, an_unreadable_map_defers_until_it_is_repaired)
{
    struct {
        std::string path;
        std::string map;
        std::string key;
        std::string answer;
        std::string shown_key; // in the record
    } cases[] = {
        {vdomain_map_path(), "domain", "Alpha.test", "OK 10.0.0.1", "Alpha.test"},
        {vdomain_map_path(), "address", "joe@alpha.test", "OK jsmith", "joe@alpha.test"},
        {vdomain_map_path(), "address", "someone@outside.example", "NOTFOUND ", "someone@outside.example"},
        // Without the domain map nothing can be told: a key that is no address waits too.
        {vdomain_map_path(), "address", "jsmith", "NOTFOUND ", "jsmith"},
        {vuser_map_path(), "address", "joe@alpha.test", "OK jsmith", "joe@alpha.test"},
        {vuser_map_path(), "address", "J\x7f\\oe@alpha.test", "NOTFOUND ", "J\\x7f\\\\oe@alpha.test"},
        {alias_map_path("10.0.0.1"), "address", "info@beta.test", "OK jbeta,sales@outside.example", "info@beta.test"},
    };
    socketmap_session session({}, {wiring::records, true});
    for (const auto &c : cases) {
        std::string what = c.path + " " + c.map + " " + c.key;
        chmod(c.path.c_str(), 0);
        std::string temp = deferral(c.path, "Permission denied");
        EXPECT_EQ(session.ask(c.map, c.key).payload, "TEMP " + temp) << what;
        EXPECT_EQ(session.take_log(), strings{c.shown_key + ": " + temp}) << what;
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
TEST_P(map_changes, a_map_cut_short_defers_until_it_is_whole)
{
    socketmap_session session;
    std::string path = alias_map_path("10.0.0.1");
    std::string whole = read_file(path);
    write_file(path, whole.substr(0, whole.size() - 1));
    std::string temp = deferral(path, "the file ends before its last page, it was cut short");
    EXPECT_EQ(session.ask("address", "info@alpha.test").payload, "TEMP " + temp);
    EXPECT_EQ(session.take_log(), strings{"info@alpha.test: " + temp});
    write_file(path, whole);
    EXPECT_EQ(session.ask("address", "info@alpha.test").payload, "OK jsmith,sales@outside.example");
    EXPECT_EQ(session.take_log(), strings{});
    EXPECT_EQ(session.finish(), 0);
}

// Between requests no map is open, so a writer takes its lock at once.
TEST_P(map_changes, no_lock_is_held_between_requests)
{
    socketmap_session session;
    EXPECT_EQ(session.ask("address", "info@alpha.test").payload, "OK jsmith,sales@outside.example");
    EXPECT_EQ(session.ask("domain", "alpha.test").payload, "OK 10.0.0.1");
    for (const std::string &path : {vdomain_map_path(), vuser_map_path(), alias_map_path("10.0.0.1")})
        EXPECT_TRUE(lock_free_now(path)) << path;
    EXPECT_EQ(session.finish(), 0);
}

// A writer that locks a map between two requests holds the next one off, kept map or not; the
// wait for a writer's lock is each request's own: one that used it all up leaves the next
// request the whole wait (1500 ms in this build) again.
TEST_P(map_changes, each_request_has_the_whole_wait_for_locks)
{
    socketmap_session session;
    EXPECT_EQ(session.ask("address", "joe@alpha.test").payload, "OK jsmith");
    std::string path = vuser_map_path();
    int writer = open(path.c_str(), O_RDWR);
    ASSERT_EQ(flock(writer, LOCK_EX | LOCK_NB), 0) << "the map is still open";
    std::string temp = deferral(path, "still locked by a writer after 1500 ms");
    EXPECT_EQ(session.ask("address", "joe@alpha.test").payload, "TEMP " + temp);
    EXPECT_EQ(session.take_log(), strings{"joe@alpha.test: " + temp});
    // Had the spent wait stayed, this request would be answered TEMP at once; it waits instead,
    // the map open for its lock, and is answered once the writer is done. The deferral let the
    // map go, so its open is this request's.
    ASSERT_FALSE(holds_open(session.pid(), file_at(path)));
    session.send(netstring("address joe@alpha.test"));
    ASSERT_TRUE(wait_until_open(session.pid(), file_at(path))) << "the program ended";
    close(writer);
    EXPECT_EQ(session.next_reply().payload, "OK jsmith");
    EXPECT_EQ(session.take_log(), strings{});
    EXPECT_EQ(session.finish(), 0);
}

} // namespace

namespace {

// The map files the program holds open, each as often as it has descriptors on it.
strings open_maps(const socketmap_session &session)
{
    strings maps;
    for (const std::string &file : session.open_files()) {
        if (file.size() > 3 && file.compare(file.size() - 3, 3, ".db") == 0)
            maps.push_back(file);
    }
    std::sort(maps.begin(), maps.end());
    return maps;
}

// Each map open once for the library and once for its lock.
strings twice(const strings &paths)
{
    strings both;
    for (const std::string &path : paths)
        both.insert(both.end(), {path, path});
    std::sort(both.begin(), both.end());
    return both;
}

} // namespace

// A settled map stays open between requests, without its lock; one changed within the last second
// is closed with its request, so that a second change in the same tick of the file system's clock
// cannot go unseen.
TEST_P(map_changes, only_settled_maps_stay_open_between_requests)
{
    socketmap_session session;
    EXPECT_EQ(session.ask("address", "info@alpha.test").payload, "OK jsmith,sales@outside.example");
    strings all = twice({vdomain_map_path(), vuser_map_path(), alias_map_path("10.0.0.1")});
    EXPECT_EQ(open_maps(session), GetParam() == tree_age::settled ? all : strings{});
    for (const std::string &path : {vdomain_map_path(), vuser_map_path(), alias_map_path("10.0.0.1")})
        EXPECT_TRUE(lock_free_now(path)) << path;
    // Rebuilt now, the user map is read anew by the next request and closed after it.
    rebuild_in_place(vuser_map_path(), {{"joe@alpha.test", "jnew"}}, false);
    EXPECT_EQ(session.ask("address", "info@alpha.test").payload, "OK jnew,sales@outside.example");
    strings settled = twice({vdomain_map_path(), alias_map_path("10.0.0.1")});
    EXPECT_EQ(open_maps(session), GetParam() == tree_age::settled ? settled : strings{});
    EXPECT_EQ(session.finish(), 0);
}

// Rewritten in place under the writers' lock right after each request, with values of the same
// size, 30 times in a row: some rewrites within one second, some across seconds.
TEST_P(map_changes, a_map_rewritten_again_and_again_is_read_as_it_is)
{
    socketmap_session session;
    EXPECT_EQ(session.ask("address", "info@alpha.test").payload, "OK jsmith,sales@outside.example");
    for (int i = 0; i < 30; i++) {
        char target[8];
        std::snprintf(target, sizeof target, "j%02d", i);
        std::string ip = i % 2 == 0 ? "10.0.0.2" : "10.0.0.1";
        rebuild_in_place(vuser_map_path(), {{"joe@alpha.test", target}, {"ann@gamma.test", target}}, false);
        rebuild_in_place(vdomain_map_path(), {{"alpha.test", ip}, {"gamma.test", "10.0.0.2"}}, false);
        rebuild_in_place(alias_map_path("10.0.0.2"), {{alias_key("all"), std::string("ann, ") + target + "@o.example"}},
                         false);
        std::string what = "rewrite " + std::to_string(i);
        EXPECT_EQ(session.ask("address", "joe@alpha.test").payload, std::string("OK ") + target) << what;
        EXPECT_EQ(session.ask("domain", "alpha.test").payload, "OK " + ip) << what;
        EXPECT_EQ(session.ask("address", "all@gamma.test").payload,
                  std::string("OK ") + target + "," + target + "@o.example")
            << what;
        if (i % 6 == 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(450));
    }
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(session.take_log(), strings{});
}

// A map removed is what a missing map is today (no user, no alias); put back with other content,
// that content is read.
TEST_P(map_changes, a_map_removed_and_put_back)
{
    socketmap_session session;
    EXPECT_EQ(session.ask("address", "joe@alpha.test").payload, "OK jsmith");
    EXPECT_EQ(session.ask("address", "info@alpha.test").payload, "OK jsmith,sales@outside.example");
    fs::remove(vuser_map_path());
    fs::remove(alias_map_path("10.0.0.1"));
    EXPECT_EQ(session.ask("address", "joe@alpha.test").payload, "NOTFOUND ");
    EXPECT_EQ(session.ask("address", "info@alpha.test").payload, "NOTFOUND ");
    EXPECT_EQ(session.ask("address", "sales@outside.example").payload, "NOTFOUND ");
    write_map(vuser_map_path(), {{"joe@alpha.test", "jback"}});
    write_map(alias_map_path("10.0.0.1"), {{alias_key("info"), "joe, mary@outside.example"}});
    EXPECT_EQ(session.ask("address", "info@alpha.test").payload, "OK jback,mary@outside.example");
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(session.take_log(), strings{});
}

// Without the virtual-domain map every request of either map waits (TEMP), as for one that cannot
// be read; the record comes once per connection, not once per request.
TEST_P(map_changes, without_the_domain_map_everything_waits)
{
    std::string temp = deferral(vdomain_map_path(), "it is missing");
    socketmap_session session;
    EXPECT_EQ(session.ask("address", "joe@alpha.test").payload, "OK jsmith");
    fs::rename(vdomain_map_path(), vdomain_map_path() + ".old");
    const std::pair<std::string, std::string> requests[] = {
        {"address", "Joe@alpha.test"}, {"domain", "alpha.test"},      {"domain", "outside.example"},
        {"address", "jsmith"},         {"address", "info@beta.test"}, {"address", "someone@outside.example"},
    };
    for (const auto &[map, key] : requests)
        EXPECT_EQ(session.ask(map, key).payload, "TEMP " + temp) << map << " " << key;
    EXPECT_EQ(session.take_log(), strings{"Joe@alpha.test: " + temp});
    fs::rename(vdomain_map_path() + ".old", vdomain_map_path());
    EXPECT_EQ(session.ask("address", "info@beta.test").payload, "OK jbeta,sales@outside.example");
    EXPECT_EQ(session.ask("domain", "outside.example").payload, "NOTFOUND ");
    fs::remove(vdomain_map_path());
    EXPECT_EQ(session.ask("domain", "alpha.test").payload, "TEMP " + temp);
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(session.take_log(), strings{});
    // The next connection logs it again, once.
    socketmap_session next;
    EXPECT_EQ(next.ask("domain", "alpha.test").payload, "TEMP " + temp);
    EXPECT_EQ(next.ask("domain", "alpha.test").payload, "TEMP " + temp);
    EXPECT_EQ(next.finish(), 0);
    EXPECT_EQ(next.take_log(), strings{"alpha.test: " + temp});
}

// The alias maps of many IP addresses, asked in turn and all in one request: a few are kept, the
// least recently used closed, whatever the number of IP addresses.
TEST(kept_maps, many_ip_addresses_keep_few_maps_open)
{
    constexpr int addresses = 30;
    constexpr std::size_t kept_alias_maps = 8;
    map_tree tree;
    std::string everyone;
    for (int i = 0; i < addresses; i++) {
        std::string n = std::to_string(i);
        tree.domains.emplace_back("d" + n + ".test", "10.1.0." + n);
        tree.aliases.push_back({"10.1.0." + n, {{"a", "m" + n + "@o.example"}}});
        everyone += (everyone.empty() ? "" : ", ") + ("a@d" + n + ".test");
    }
    tree.aliases[0].second.emplace_back("everyone", everyone);
    install_aged_tree(tree, tree_age::settled);
    socketmap_session session;
    // Besides the maps: the standard descriptors, the log's socket, and whatever a tool that runs
    // the program holds; their number must not grow.
    std::size_t others = 0;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < addresses; i++) {
            std::string n = std::to_string(i);
            EXPECT_EQ(session.ask("address", "a@d" + n + ".test").payload, "OK m" + n + "@o.example");
            strings maps = open_maps(session);
            EXPECT_LE(maps.size(), 2 * (kept_alias_maps + 1)) << "after a@d" << n;
            std::size_t not_maps = session.open_files().size() - maps.size();
            if (others == 0)
                others = not_maps;
            EXPECT_EQ(not_maps, others) << "after a@d" << n;
        }
    }
    reply r = session.ask("address", "everyone@d0.test");
    std::string problem;
    EXPECT_EQ(read_address_list(r.payload.substr(3), &problem).size(), static_cast<std::size_t>(addresses));
    EXPECT_LE(open_maps(session).size(), 2 * (kept_alias_maps + 1));
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(session.take_log(), strings{});
}
