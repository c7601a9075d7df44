// Maps locked by a writer, a full descriptor table, and failures inside libdb: deferred with 75, never refused.
#include "fault_run.h"
#include "fault_tree.h"
#include "promise.h"

#include "vdmap/map_open.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// A writer that finishes within the bound is waited for, and the message goes out as usual;
// the lock descriptors stay behind when sendmail starts.
TEST_F(map_locks, a_short_rebuild_is_waited_for)
{
    constexpr int hold_ms = 300;
    for (const std::string &path : locked_maps()) {
        writer_lock lock(path);
        run_result r;
        clock_type::time_point start = clock_type::now();
        std::thread run([&] { r = run_vdrelay(fault_args(), with_stdin(fault_message())); });
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        lock.release();
        run.join();
        long waited = ms_since(start);
        expect_delivered(r, fault_delivery(), fault_message(), path);
        expect_only_standard_fds(path);
        if (r.syslog_captured) {
            EXPECT_EQ(syslog_texts(r), strings{}) << path;
        }
        EXPECT_GE(waited, hold_ms) << path;
        EXPECT_LT(waited, map_lock_wait_ms) << path;
    }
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

// A writer that holds its lock past the bound defers the message: 75, one record naming the map.
TEST_F(map_locks, a_lock_held_past_the_bound_defers)
{
    std::string cause = "still locked by a writer after " + std::to_string(map_lock_wait_ms) + " ms";
    for (const std::string &path : locked_maps()) {
        writer_lock lock(path);
        for (const char *mode : {"", "-t"}) {
            strings args = fault_args();
            if (mode[0] != '\0')
                args.insert(args.begin(), mode);
            clock_type::time_point start = clock_type::now();
            run_result r = run_vdrelay(args, with_stdin(fault_message()));
            long waited = ms_since(start);
            std::string what = path + " mode '" + mode + "'";
            expect_map_deferral(r, cause, what);
            if (r.syslog_captured) {
                EXPECT_EQ(syslog_texts(r), strings{deferral(path, cause)}) << what;
            }
            EXPECT_EQ(r.out, "") << what;
            EXPECT_EQ(r.err, deferral(path, cause) + "\n") << what;
            EXPECT_GE(waited, map_lock_wait_ms) << what;
            EXPECT_LT(waited, map_lock_wait_ms + 2000) << what;
        }
    }
}

// The wait is one budget for the whole run, not one for each map: a run that waited most of it
// for one rebuild waits only what is left for the next, and the MTA hears back in time.
TEST_F(map_locks, one_wait_for_the_whole_run)
{
    const std::string cause = "still locked by a writer after " + std::to_string(map_lock_wait_ms) + " ms";
    const int first_hold_ms = map_lock_wait_ms * 4 / 5;
    writer_lock domains(vdomain_map_path());
    writer_lock users(vuser_map_path());
    run_result r;
    clock_type::time_point start = clock_type::now();
    std::thread run([&] { r = run_vdrelay(fault_args(), with_stdin(fault_message())); });
    std::this_thread::sleep_for(std::chrono::milliseconds(first_hold_ms));
    domains.release();
    run.join();
    long waited = ms_since(start);
    expect_map_deferral(r, cause, "the user map held past the run's wait");
    EXPECT_EQ(syslog_texts(r), strings{deferral(vuser_map_path(), cause)});
    // A wait of its own for the user map would have taken first_hold_ms + map_lock_wait_ms.
    EXPECT_GE(waited, map_lock_wait_ms);
    EXPECT_LT(waited, first_hold_ms + map_lock_wait_ms * 4 / 5) << "the user map got a wait of its own";
}

// With every descriptor limit from none free to enough, each run delivers or defers at once:
// the table is found full when the lock's descriptor cannot be had, before libdb would sleep
// and retry its own open for seconds.
TEST_F(map_locks, a_full_descriptor_table_defers_at_once)
{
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
        EXPECT_LT(took, 2000) << what;
        if (r.exit_status == 0) {
            expect_delivered(r, fault_delivery(), fault_message(), what);
            delivered++;
            continue;
        }
        EXPECT_EQ(r.exit_status, 75) << what << "\nstderr: " << r.err;
        EXPECT_FALSE(sendmail_ran()) << what;
        deferred++;
        // The maps already open are closed before the record is written, so the logger can connect.
        if (r.syslog_captured) {
            ASSERT_EQ(syslog_texts(r).size(), 1u) << what;
            EXPECT_EQ(syslog_texts(r)[0].find("Cannot read map "), 0u) << what << ": " << syslog_texts(r)[0];
            EXPECT_NE(syslog_texts(r)[0].find(" now (Too many open files), try again later"), std::string::npos)
                << what << ": " << syslog_texts(r)[0];
        }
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
