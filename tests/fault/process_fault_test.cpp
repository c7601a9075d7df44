// Process faults: fork failing, an exec the kernel finds too big, standard descriptors closed.
#include "fault_run.h"
#include "fault_tree.h"
#include "promise.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace {

// Each test gets its own freshly installed maps and a sendmail stub that succeeds, so a case that
// spoils either one can't leak into the next test.
class process_faults : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_tree(fault_tree());
        install_sendmail_stub();
    }
    void TearDown() override
    {
        remove_sendmail();
    }
};

// The expected "rcps 5" shows that the recipients are worked out and counted before the fork, so a
// failure there costs the delivery but not the count.
TEST_F(process_faults, fork_failure_means_try_later)
{
    ASSERT_TRUE(fault_shim_usable()) << shim_unusable;
    fault_plan plan;
    plan.fail_fork = true;
    run_result r = run_with_faults(fault_args(), plan, with_stdin(fault_message()));
    expect_tempfail_silent(r, "fork failed");
    EXPECT_EQ(r.out, "rcps 5\n");
    EXPECT_FALSE(sendmail_ran());
}

// Where the kernel leaves less room for one exec than vdrelay counts on, the part that did not fit
// is halved until it does: every recipient gets the message once, each run the whole of it.
TEST_F(process_faults, an_exec_too_big_for_the_kernel_is_split)
{
    ASSERT_TRUE(fault_shim_usable()) << shim_unusable;
    install_tree(list_tree());
    for (bool pipe : {false, true}) {
        fault_plan plan;
        plan.exec_args_max = list_exec_args_max;
        run_options options = with_stdin(fault_message());
        options.stdin_pipe = pipe;
        run_result r = run_with_faults({"list@d"}, plan, options);
        std::string what = pipe ? "message in a pipe" : "message in a file";
        EXPECT_EQ(r.exit_status, 0) << what << r.err;
        ASSERT_EQ(sendmail_runs(), 4) << what;
        std::set<std::string> all;
        for (int run = 0; run < 4; run++) {
            strings argv = sendmail_argv(run);
            EXPECT_EQ(argv.size(), 13u) << what;
            all.insert(argv.begin() + 3, argv.end());
            EXPECT_TRUE(sendmail_stdin(run) == fault_message()) << what << ": run " << run;
        }
        EXPECT_EQ(all.size(), 40u) << what;
        EXPECT_EQ(syslog_texts(r), strings{}) << what;
        EXPECT_EQ(syslog_info(r), strings{"Handed on for list@d: 40 final recipients in 4 runs of sendmail"});
    }
}

// Paths and contents are joined in full, not hashed, so an added, removed or renamed file shows as
// well as a changed one. The iterator's order is unspecified; the comparison counts on an
// untouched tree being listed the same way twice.
std::string map_files_digest()
{
    std::string all;
    for (const auto &entry : fs::recursive_directory_iterator(test_map_root())) {
        if (entry.is_regular_file())
            all += entry.path().string() + "\n" + read_file(entry.path().string());
    }
    return all;
}

// A closed 1 or 2 would be the next descriptor open() hands out: to a map, or to the syslog socket.
TEST_F(process_faults, closed_standard_descriptors)
{
    struct {
        strings args;
        int status;
        std::size_t records;
    } runs[] = {
        {fault_args(), 0, 0},
        {{"-t", "info@d", "team@f"}, 0, 0},
        {{"-d", "info@d", "team@f"}, 0, 0},
        {{"-t", "info@d", "nobody@f"}, 67, 1},
        {{"-d", "nobody@nowhere"}, 67, 1},
        {{"-t", "joe"}, 67, 1},
        {{"info@d", "nobody@f"}, 67, 1},
    };
    std::string maps_before = map_files_digest();
    // Descriptor 0 stays open in all three sets, since the message arrives on it.
    for (const std::vector<int> &closed : {std::vector<int>{1}, std::vector<int>{2}, std::vector<int>{1, 2}}) {
        for (const auto &run : runs) {
            run_options options = with_stdin(fault_message());
            options.closed_fds = closed;
            run_result r = run_vdrelay(run.args, options);
            std::string what = run.args[0] + "... with " + ::testing::PrintToString(closed) + " closed";
            EXPECT_EQ(r.exit_status, run.status) << what;
            // Every datagram the logger got is a whole record: no listing line or echo among them.
            EXPECT_EQ(syslog_texts(r).size(), run.records) << what << ::testing::PrintToString(r.syslog);
            // Only a successful run without a leading option hands a message to sendmail; the
            // listing and refused runs have no stub records to look at.
            if (run.status == 0 && run.args[0][0] != '-') {
                EXPECT_EQ(sendmail_stdin(), fault_message()) << what;
                strings fds = sendmail_fds();
                // Exactly three also means that no map or socket descriptor leaked into sendmail,
                // and it keeps the indexing by descriptor number below within bounds.
                ASSERT_EQ(fds.size(), 3u) << what << ::testing::PrintToString(fds);
                for (int fd : closed)
                    EXPECT_EQ(fds[static_cast<std::size_t>(fd)], std::to_string(fd) + " -> /dev/null") << what;
            }
        }
    }
    // Checked once after all the runs, since stray output written into a map would stay there.
    EXPECT_TRUE(map_files_digest() == maps_before) << "a map file changed";
}

} // namespace
