// The message kept for a hand-off in several runs of sendmail: a full disk, no unnamed files in /tmp, a failed rewind.
#include "fault_run.h"
#include "fault_tree.h"
#include "promise.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// What the one record of a message that could not be kept says.
std::string cannot_keep(const std::string &error)
{
    return "Cannot keep the message for several runs of sendmail: " + error;
}

class message_copy : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_tree(list_tree());
        install_sendmail_stub();
    }

    // list@d with the shim's plan and the kernel's limit that makes four runs of it.
    static run_result run_list(fault_plan plan, bool pipe)
    {
        plan.exec_args_max = list_exec_args_max;
        run_options options = with_stdin(fault_message());
        options.stdin_pipe = pipe;
        return run_with_faults({"list@d"}, plan, options);
    }
};

// Each run of sendmail that there was read the whole message; together they had every recipient once.
void expect_whole_runs(int runs, std::size_t recipients, const std::string &what)
{
    ASSERT_EQ(sendmail_runs(), runs) << what;
    std::set<std::string> all;
    for (int run = 0; run < runs; run++) {
        strings argv = sendmail_argv(run);
        all.insert(argv.begin() + 3, argv.end());
        EXPECT_TRUE(sendmail_stdin(run) == fault_message()) << what << ": run " << run << " got a cut message";
    }
    EXPECT_EQ(all.size(), recipients) << what;
}

// A copy that the disk cannot hold, at its first byte, in its middle or at its last, is no message
// to hand on: 75 before any run of sendmail, which would have read a cut message.
TEST_F(message_copy, a_full_disk_defers_before_any_run)
{
    ASSERT_TRUE(fault_shim_usable()) << shim_unusable;
    for (long room : {0L, 1000L, static_cast<long>(fault_message().size()) - 1}) {
        fault_plan plan;
        plan.disk_room = room;
        run_result r = run_list(plan, true);
        std::string what = "room for " + std::to_string(room) + " bytes";
        EXPECT_EQ(r.exit_status, 75) << what << "\nstderr: " << r.err;
        EXPECT_EQ(r.out, "rcps 40\n") << what;
        EXPECT_EQ(sendmail_runs(), 0) << what << ": sendmail ran with a cut message";
        EXPECT_EQ(r.err, cannot_keep("No space left on device") + "\n") << what;
        EXPECT_EQ(syslog_texts(r), strings{cannot_keep("No space left on device")}) << what;
        EXPECT_EQ(syslog_info(r), strings{}) << what;
    }
    // With room for the whole message it goes out as usual.
    fault_plan plan;
    plan.disk_room = static_cast<long>(fault_message().size());
    run_result r = run_list(plan, true);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    expect_whole_runs(4, 40, "room for the whole message");
}

// Where /tmp has no unnamed files (a file system without O_TMPFILE) the copy is a named file,
// unlinked at once: delivered as usual, and sendmail reads a file that no longer has a name.
// Where that fails too, nothing is handed on.
TEST_F(message_copy, without_unnamed_files_a_named_one_is_unlinked)
{
    ASSERT_TRUE(fault_shim_usable()) << shim_unusable;
    fault_plan plan;
    plan.no_tmpfile = true;
    run_result r = run_list(plan, true);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    expect_whole_runs(4, 40, "a named file");
    EXPECT_EQ(syslog_info(r), strings{"Handed on for list@d: 40 final recipients in 4 runs of sendmail"});
    for (int run = 0; run < sendmail_runs(); run++) {
        std::string input = sendmail_fds(run).at(0);
        EXPECT_EQ(input.rfind("0 -> /tmp/vdrelay.", 0), 0u) << input;
        EXPECT_EQ(input.substr(input.size() - 10), " (deleted)") << input;
    }

    plan.fail_mkostemp = true;
    r = run_list(plan, true);
    EXPECT_EQ(r.exit_status, 75) << r.err;
    EXPECT_EQ(sendmail_runs(), 0);
    EXPECT_EQ(syslog_texts(r), strings{cannot_keep("Read-only file system")});
}

// Every rewind of the message before a run fails in turn, for a message in a file and one copied
// from a pipe: the run that would have read from the wrong place never starts, and the message
// is deferred. Where earlier runs took it, the record says how many recipients have it already.
// Past the last rewind every run goes as usual.
TEST_F(message_copy, a_failed_rewind_defers)
{
    ASSERT_TRUE(fault_shim_usable()) << shim_unusable;
    for (bool pipe : {false, true}) {
        int none_had_it = 0;
        int some_had_it = 0;
        int went_as_usual = 0;
        for (unsigned long n = 1; n <= 12; n++) {
            fault_plan plan;
            plan.fail_seek = n;
            run_result r = run_list(plan, pipe);
            std::string what = std::string(pipe ? "pipe" : "file") + ", rewind " + std::to_string(n) + " failing";
            if (r.exit_status == 0) {
                expect_whole_runs(4, 40, what);
                went_as_usual++;
                continue;
            }
            EXPECT_EQ(went_as_usual, 0) << what << ": a failed rewind after one that went as usual";
            EXPECT_EQ(r.exit_status, 75) << what << "\nstderr: " << r.err;
            int runs = sendmail_runs();
            expect_whole_runs(runs, static_cast<std::size_t>(10 * runs), what);
            strings expected = {cannot_keep("Input/output error")};
            if (runs > 0)
                expected.push_back("sendmail failed after " + std::to_string(10 * runs) +
                                   " of 40 recipients got the message in " + std::to_string(runs) +
                                   (runs == 1 ? " run" : " runs") + "; the MTA's retry may give them a second copy");
            EXPECT_EQ(syslog_texts(r), expected) << what;
            EXPECT_EQ(syslog_info(r), strings{}) << what;
            (runs == 0 ? none_had_it : some_had_it)++;
        }
        std::string what = pipe ? "pipe" : "file";
        EXPECT_GT(went_as_usual, 0) << what << ": no run went past the last rewind";
        EXPECT_GT(none_had_it, 0) << what;
        EXPECT_GT(some_had_it, 0) << what;
    }
}

} // namespace
