// Maps locked by a writer or rebuilt in place, a full table, failures inside libdb: deferred with 75, never refused.
#include "fault_run.h"
#include "fault_tree.h"
#include "promise.h"

#include "vdmap/map_open.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

class map_locks : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_tree(fault_tree());
        install_sendmail_stub();
    }
};

// The three maps a typical run reads.
strings locked_maps()
{
    return {vdomain_map_path(), alias_map_path("10.0.0.1"), vuser_map_path()};
}

long ms_since(clock_type::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

std::string deferral(const std::string &path, const std::string &cause)
{
    return "Cannot read map " + path + " now (" + cause + "), try again later";
}

void expect_only_standard_fds(const std::string &what)
{
    strings fds = sendmail_fds();
    ASSERT_EQ(fds.size(), 3u) << what << ": " << ::testing::PrintToString(fds);
    for (std::size_t i = 0; i < fds.size(); i++)
        EXPECT_EQ(fds[i].substr(0, 2), std::to_string(i) + " ") << what;
}

// A run that meets a writer's lock waits for it with the map open: while the writer holds it the
// run goes on waiting and hands nothing on; once the writer lets go the message goes out as
// usual, and the lock descriptors stay behind when sendmail starts.
TEST_F(map_locks, a_short_rebuild_is_waited_for)
{
    for (const std::string &path : locked_maps()) {
        writer_lock lock(path);
        run_options options = with_stdin(fault_message());
        options.while_running = [&](pid_t pid) {
            EXPECT_TRUE(wait_until_open(pid, file_at(path))) << path << ": the run ended while the map was locked";
            EXPECT_FALSE(has_ended(pid)) << path;
            EXPECT_FALSE(sendmail_ran()) << path << ": handed on while the map was locked";
            lock.release();
        };
        run_result r = run_vdrelay(fault_args(), options);
        expect_delivered(r, fault_delivery(), fault_message(), path);
        expect_only_standard_fds(path);
        EXPECT_EQ(syslog_texts(r), strings{}) << path;
    }
}

// A run keeps the shared lock of every map for as long as it has the map open: while it waits
// for the user map, the last it opens, no writer can take the domain map or the alias map it
// read from and rebuild them under its handles.
TEST_F(map_locks, every_open_map_stays_locked)
{
    writer_lock users(vuser_map_path());
    run_options options = with_stdin(fault_message());
    options.while_running = [&](pid_t pid) {
        ASSERT_TRUE(wait_until_open(pid, file_at(vuser_map_path()))) << "the run ended while the user map was locked";
        strings open_maps;
        for (const std::string &path : {vdomain_map_path(), alias_map_path("10.0.0.1"), alias_map_path("10.0.0.2")}) {
            if (!holds_open(pid, file_at(path)))
                continue;
            open_maps.push_back(path);
            EXPECT_FALSE(lock_free_now(path)) << path << " is open in the run, and a writer could rebuild it";
        }
        EXPECT_EQ(open_maps.size(), 2u) << "the domain map and one alias map: " << ::testing::PrintToString(open_maps);
        users.release();
    };
    run_result r = run_vdrelay(fault_args(), options);
    expect_delivered(r, fault_delivery(), fault_message(), "the user map released");
}

// While sendmail takes the message over, vdrelay holds no map lock: a rebuild waits for no hand-off.
TEST_F(map_locks, no_lock_is_held_while_sendmail_runs)
{
    if (access("/usr/bin/flock", X_OK) != 0)
        FAIL() << "flock(1) from util-linux is needed to probe the locks from the sendmail side";
    std::string report = test_map_root() + "/../locks-seen";
    std::string script = "#!/bin/sh\ncat >/dev/null\n: >" + report + "\n";
    for (const std::string &path : locked_maps())
        script +=
            "/usr/bin/flock -n -x " + path + " true && echo free >>" + report + " || echo held >>" + report + "\n";
    write_file(test_sendmail_path(), script, 0755);
    run_result r = run_vdrelay(fault_args(), with_stdin(fault_message()));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(report), "free\nfree\nfree\n");
}

// A run that never gave up on a lock held for good would hold the MTA's delivery agent for good:
// a minute past the wait, far longer than giving up takes, it is taken to hang.
constexpr int hang_ms = 60000;

// A writer that holds its lock past the bound defers the message: the run ends with 75 while the
// lock is still held, with one record naming the map.
TEST_F(map_locks, a_lock_held_past_the_bound_defers)
{
    std::string cause = "still locked by a writer after " + std::to_string(map_lock_wait_ms) + " ms";
    for (const std::string &path : locked_maps()) {
        writer_lock lock(path);
        for (const char *mode : {"", "-t"}) {
            strings args = fault_args();
            if (mode[0] != '\0')
                args.insert(args.begin(), mode);
            std::string what = path + " mode '" + mode + "'";
            run_options options = with_stdin(fault_message());
            options.while_running = [&](pid_t pid) {
                if (!wait_for_end(pid, map_lock_wait_ms + hang_ms)) {
                    ADD_FAILURE() << what << ": the run did not give up on the lock";
                    lock.release();
                }
            };
            run_result r = run_vdrelay(args, options);
            expect_map_deferral(r, cause, what);
            EXPECT_EQ(syslog_texts(r), strings{deferral(path, cause)}) << what;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_EQ(r.err, deferral(path, cause) + "\n") << what;
        }
    }
}

// The wait is one budget for the whole run, not one for each map: a run that waited half of it
// for one rebuild waits only what is left for the next, and the MTA hears back in time. Two time
// bounds stay, each with room on both sides: the domain map is let go after half the wait, well
// within it; the user map is then held for five sixths of a wait, in which a run left with half
// a wait gives up, and a run that gave the user map a wait of its own would not.
TEST_F(map_locks, one_wait_for_the_whole_run)
{
    const std::string cause = "still locked by a writer after " + std::to_string(map_lock_wait_ms) + " ms";
    const int domain_hold_ms = map_lock_wait_ms / 2;
    const int user_hold_ms = map_lock_wait_ms * 5 / 6;
    writer_lock domains(vdomain_map_path());
    writer_lock users(vuser_map_path());
    run_options options = with_stdin(fault_message());
    options.while_running = [&](pid_t pid) {
        ASSERT_TRUE(wait_until_open(pid, file_at(vdomain_map_path()))) << "the run ended before it waited";
        std::this_thread::sleep_for(std::chrono::milliseconds(domain_hold_ms));
        domains.release();
        ASSERT_TRUE(wait_until_open(pid, file_at(vuser_map_path()))) << "the run ended before the user map";
        EXPECT_TRUE(wait_for_end(pid, user_hold_ms)) << "the user map got a wait of its own";
        users.release();
    };
    run_result r = run_vdrelay(fault_args(), options);
    expect_map_deferral(r, cause, "the user map held past what was left of the run's wait");
    EXPECT_EQ(syslog_texts(r), strings{deferral(vuser_map_path(), cause)});
}

// Generations of one map for the rebuild loop: the entries the runs need, and filler that differs.
map_entries generation(const map_entries &needed, const std::string &filler_key, const std::string &filler_value, int g)
{
    map_entries entries = needed;
    for (int i = 0; i < 2000; i++)
        entries.emplace_back(filler_key + std::to_string(g) + "x" + std::to_string(i), filler_value);
    return entries;
}

// Each map rebuilt in place again and again, as postmap, postalias and makemap rebuild one (the
// same file truncated and written under its exclusive lock), while runs read it: every
// generation routes alike, and the lock keeps every read off a half-written map, so no run is
// refused or routes otherwise. A run may wait, and defers only if a rebuild outlasts its wait.
// The filler makes a rebuild take a while and each run read pages after its open.
TEST_F(map_locks, runs_never_bounce_while_maps_are_rebuilt_in_place)
{
    constexpr int run_count = 300;  // runs at the least
    constexpr int min_rebuilds = 5; // and rebuilds at the least that the runs go on through
    constexpr int max_runs = 20000; // the most runs while too few rebuilds come; past it the test fails
    constexpr int parallel_runs = 4;
    const strings args = {"-t", "info@d", "Joe@d", "team@F"};
    map_tree tree = fault_tree();
    map_entries aliases;
    for (const auto &[user, value] : tree.aliases[0].second)
        aliases.emplace_back(alias_key(user), value);
    struct {
        std::string path;
        map_entries generations[2];
    } maps[] = {
        {vdomain_map_path(),
         {generation(tree.domains, "filler", "10.0.0.9", 0), generation(tree.domains, "filler", "10.0.0.9", 1)}},
        {vuser_map_path(),
         {generation(tree.users, "filler@d", "nobody", 0), generation(tree.users, "filler@d", "nobody", 1)}},
        {alias_map_path("10.0.0.1"),
         {generation(aliases, "filler", "joe", 0), generation(aliases, "filler", "joe", 1)}},
    };
    for (const auto &map : maps) {
        install_tree(tree);
        rebuild_in_place(map.path, map.generations[0], false);
        std::string expected;
        ASSERT_EQ(spawn_vdrelay(args, &expected), 0) << map.path << ": " << expected;
        std::mutex lock;
        std::condition_variable run_ended;
        int runs = 0, delivered = 0, deferred = 0, other = 0;
        strings first_others;
        bool rebuilding = true;
        std::atomic<int> rebuilds{0};
        // A rebuild follows each run that ends, so that rebuilds and runs interleave however fast
        // either is: a writer that took its lock again at once would starve the readers.
        std::thread rebuilder([&] {
            for (int i = 1;; i++) {
                {
                    std::unique_lock<std::mutex> guard(lock);
                    int seen = runs;
                    run_ended.wait(guard, [&] { return runs > seen || !rebuilding; });
                    if (!rebuilding)
                        return;
                }
                rebuild_in_place(map.path, map.generations[i % 2], true);
                rebuilds++;
            }
        });
        std::atomic<int> next{0};
        auto more_runs = [&] {
            int n = next++;
            return n < max_runs && (n < run_count || rebuilds < min_rebuilds);
        };
        std::vector<std::thread> runners;
        for (int t = 0; t < parallel_runs; t++)
            runners.emplace_back([&] {
                while (more_runs()) {
                    std::string out;
                    int status = spawn_vdrelay(args, &out);
                    std::lock_guard<std::mutex> guard(lock);
                    runs++;
                    run_ended.notify_all();
                    if (status == 0 && out == expected)
                        delivered++;
                    else if (status == 75 && out.find(" now (still locked by a writer after ") != std::string::npos)
                        deferred++;
                    else if (++other <= 3)
                        first_others.push_back(std::to_string(status) + ": " + out);
                }
            });
        for (std::thread &runner : runners)
            runner.join();
        {
            std::lock_guard<std::mutex> guard(lock);
            rebuilding = false;
            run_ended.notify_all();
        }
        rebuilder.join();
        std::printf("%s: %d runs during %d rebuilds in place: %d routed, %d deferred\n", map.path.c_str(), runs,
                    rebuilds.load(), delivered, deferred);
        EXPECT_GE(rebuilds.load(), min_rebuilds) << map.path << ": the rebuilds do not come";
        EXPECT_EQ(other, 0) << map.path << ", the first: " << ::testing::PrintToString(first_others);
    }
}

// With every descriptor limit from none free to enough, each run delivers or defers at once: the
// table is found full when the lock's descriptor cannot be had, before libdb's own open of the
// file would find it full, which sleeps and tries again for 2, 4 and 6 seconds before it gives
// up. One time bound stays: half of those 12 seconds, hundreds of times what a run takes.
TEST_F(map_locks, a_full_descriptor_table_defers_at_once)
{
    constexpr long at_once_ms = 6000;
    int deferred = 0;
    int delivered = 0;
    // Below 4 the dynamic loader cannot even open libdb.
    for (int max_fds = 4; max_fds <= 12; max_fds++) {
        run_options options = with_stdin(fault_message());
        options.max_fds = max_fds;
        clock_type::time_point start = clock_type::now();
        run_result r = run_vdrelay(fault_args(), options);
        long took = ms_since(start);
        std::string what = "descriptor limit " + std::to_string(max_fds);
        EXPECT_LT(took, at_once_ms) << what << ": libdb slept on a full table";
        if (r.exit_status == 0) {
            expect_delivered(r, fault_delivery(), fault_message(), what);
            delivered++;
            continue;
        }
        EXPECT_EQ(r.exit_status, 75) << what << "\nstderr: " << r.err;
        EXPECT_FALSE(sendmail_ran()) << what;
        deferred++;
        // The maps already open are closed before the record is written, so the logger can connect.
        strings texts = syslog_texts(r);
        ASSERT_EQ(texts.size(), 1u) << what;
        EXPECT_EQ(texts[0].find("Cannot read map "), 0u) << what << ": " << texts[0];
        EXPECT_NE(texts[0].find(" now (Too many open files), try again later"), std::string::npos)
            << what << ": " << texts[0];
    }
    std::printf("descriptor limits 4 to 12: %d deferred, %d delivered\n", deferred, delivered);
    EXPECT_GE(deferred, 3);
    EXPECT_GE(delivered, 1);
}

// Every read that libdb makes fails in turn with EIO: the open or the lookup that needed it
// defers, naming the map; no run is refused and none crashes.
TEST_F(map_locks, read_errors_inside_the_library_defer)
{
    ASSERT_TRUE(fault_shim_usable()) << shim_unusable;
    for (const char *mode : {"", "-t"}) {
        strings args = fault_args();
        if (mode[0] != '\0')
            args.insert(args.begin(), mode);
        run_options options = with_stdin(fault_message());
        unsigned long total = count_library_reads(args, options);
        ASSERT_GE(total, 3u) << mode;
        int deferred = 0;
        for (unsigned long n = 1; n <= total + 1; n++) {
            fault_plan plan;
            plan.fail_read = n;
            run_result r = run_with_faults(args, plan, options);
            std::string what =
                std::string("mode '") + mode + "', read " + std::to_string(n) + " of " + std::to_string(total);
            expect_clean_exit(r, what);
            if (n > total || r.exit_status == 0) {
                EXPECT_EQ(r.exit_status, 0) << what << "\nstderr: " << r.err;
                continue;
            }
            expect_map_deferral(r, "Input/output error", what);
            deferred++;
        }
        std::printf("mode '%s': %lu reads of libdb failed one at a time, %d deferred\n", mode, total, deferred);
        EXPECT_GE(deferred, 3) << mode;
    }
}

// An alias map of many pages is not read whole at its open: a lookup reads its key's page then.
// Each page of the alias map that a run reads goes bad in turn (libdb tries a failed read again,
// so a read that fails once passes): the run defers for the alias map, whether its open or a
// lookup met the bad page. A lookup's failure taken as "no alias" would hand staff@d's mail to
// the virtual user of that name, or bounce an alias that no user shares.
TEST_F(map_locks, alias_lookups_that_fail_after_the_open_defer)
{
    ASSERT_TRUE(fault_shim_usable()) << shim_unusable;
    map_tree tree = fault_tree();
    for (int i = 0; i < 3000; i++)
        tree.aliases[0].second.emplace_back("filler" + std::to_string(i), "joe");
    tree.users.emplace_back("staff@d", "staff-box");
    install_tree(tree);
    const std::string map = alias_map_path("10.0.0.1");
    const strings args = {"-t", "joe@d", "staff@d"};
    run_result control = run_vdrelay(args);
    ASSERT_EQ(control.out, "jsmith\nsue@other.org\nann\n") << control.err;
    // The map is opened for joe@d; staff@d's lookup comes after, and reads a page of its own.
    unsigned long first_only = count_library_reads({"-t", "joe@d"}, {}, map);
    unsigned long total = count_library_reads(args, {}, map);
    ASSERT_GT(total, first_only) << "staff@d's lookup read nothing: the map was read whole at its open";
    for (unsigned long n = 1; n <= total; n++) {
        fault_plan plan;
        plan.fail_read = n;
        plan.bad_page = true;
        plan.reads_of = map;
        run_result r = run_with_faults(args, plan);
        std::string what = "the page of read " + std::to_string(n) + " of " + std::to_string(total) + " gone bad";
        expect_map_deferral(r, "Input/output error", what);
        EXPECT_EQ(r.err, deferral(map, "Input/output error") + "\n") << what;
        EXPECT_EQ(r.out, "") << what;
    }
}

// libdb's own allocations fail in turn, inside dbopen, get and seq: a run delivers, or ends with
// 75 and one record, never with a refusal, and libdb's complaint never reaches standard error.
TEST_F(map_locks, allocation_failures_inside_the_library_never_refuse)
{
    ASSERT_TRUE(fault_shim_usable()) << shim_unusable;
    strings args = fault_args();
    args.insert(args.begin(), "-t");
    run_options options = with_stdin(fault_message());
    unsigned long total = count_allocations(args, alloc_scope::all, options);
    int deferred = 0;
    int crashed = 0;
    for (unsigned long n = 1; n <= total; n++) {
        fault_plan plan;
        plan.fail_alloc = n;
        plan.scope = alloc_scope::all;
        run_result r = run_with_faults(args, plan, options);
        std::string what = "allocation " + std::to_string(n) + " of " + std::to_string(total);
        EXPECT_NE(r.exit_status, 67) << what << "\nstderr: " << r.err;
        if (r.exit_status == -1) {
            // libdb 5.3 cannot always clean up after a failed allocation of its own (in
            // db_env_create's and dbopen's error paths); vdrelay's code must never be where it ends.
            EXPECT_EQ(last_crash(), "libdb") << what;
            crashed++;
            continue;
        }
        EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 75) << what << ": " << r.exit_status;
        if (r.exit_status != 75)
            continue;
        deferred++;
        EXPECT_TRUE(r.err == "malloc error\n" || r.err.rfind("Cannot read map ", 0) == 0) << what << ": " << r.err;
        EXPECT_EQ(r.err.find("BDB"), std::string::npos) << what << ": " << r.err;
    }
    std::printf("%lu allocations failed one at a time: %d deferred, %d ended by a signal inside libdb\n", total,
                deferred, crashed);
    EXPECT_GE(deferred, 1);
}

} // namespace
