// Process faults: fork and exec failing, every way sendmail can end, SIGCHLD ignored, standard descriptors closed.
#include "fault_run.h"
#include "fault_tree.h"
#include "promise.h"

#include <gtest/gtest.h>

#include <set>

#include <signal.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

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

// Whatever stands at the sendmail path, only a program that ran and exited 0 earns 0, and an
// exec that failed says why.
TEST_F(process_faults, sendmail_that_cannot_be_executed)
{
    struct {
        const char *what;
        const char *content; // null: a directory; "": nothing at all
        int mode;
        const char *error;
    } cases[] = {
        {"missing", "", 0, "No such file or directory"},
        {"a directory", nullptr, 0, "Permission denied"},
        {"not executable", "#!/bin/sh\nexit 0\n", 0644, "Permission denied"},
        {"an empty executable file", "-", 0755, "Exec format error"},
        {"executable text without an interpreter line", "exit 0\n", 0755, "Exec format error"},
        {"executable random bytes", "\x7f\x45\x4c\x46\x02\x01\x01garbage\x00\x01", 0755, "Exec format error"},
        {"an interpreter that does not exist", "#!/nonexistent/shell\nexit 0\n", 0755, "No such file or directory"},
    };
    for (const auto &c : cases) {
        remove_sendmail();
        if (c.content == nullptr)
            fs::create_directories(test_sendmail_path());
        else if (c.content[0] == '-')
            write_file(test_sendmail_path(), "", c.mode);
        else if (c.content[0] != '\0')
            write_file(test_sendmail_path(), c.content, c.mode);
        run_result r = run_vdrelay(fault_args(), with_stdin(fault_message()));
        EXPECT_EQ(r.exit_status, 75) << c.what;
        EXPECT_EQ(syslog_texts(r), strings{"Cannot run " + test_sendmail_path() + ": " + c.error}) << c.what;
        EXPECT_EQ(r.out, "rcps 5\n") << c.what;
    }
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

TEST_F(process_faults, every_unsuccessful_end_of_sendmail_means_try_later)
{
    struct {
        stub_action action;
        int value;
    } cases[] = {
        {stub_action::exit_status, 1},   {stub_action::exit_status, 64},       {stub_action::exit_status, 67},
        {stub_action::exit_status, 69},  {stub_action::exit_status, 75},       {stub_action::exit_status, 127},
        {stub_action::exit_status, 255}, {stub_action::kill_signal, SIGKILL},  {stub_action::kill_signal, SIGTERM},
        {stub_action::kill_signal, SIGSEGV}, {stub_action::kill_signal, SIGPIPE}, {stub_action::exit_unread, 1},
        {stub_action::exit_unread, 75},
    };
    for (bool ignore_sigchld : {false, true}) {
        for (const auto &c : cases) {
            install_sendmail_stub(c.action, c.value);
            run_options options = with_stdin(fault_message());
            options.ignore_sigchld = ignore_sigchld;
            run_result r = run_vdrelay(fault_args(), options);
            std::string what = "stub " + std::to_string(static_cast<int>(c.action)) + " " + std::to_string(c.value) +
                               (ignore_sigchld ? ", SIGCHLD ignored" : "");
            expect_tempfail_silent(r, what);
            EXPECT_TRUE(sendmail_ran()) << what;
        }
        install_sendmail_stub();
        run_options options = with_stdin(fault_message());
        options.ignore_sigchld = ignore_sigchld;
        expect_delivered(run_vdrelay(fault_args(), options), fault_delivery(), fault_message(),
                         ignore_sigchld ? "SIGCHLD ignored" : "SIGCHLD default");
    }
}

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
    for (const std::vector<int> &closed : {std::vector<int>{1}, std::vector<int>{2}, std::vector<int>{1, 2}}) {
        for (const auto &run : runs) {
            run_options options = with_stdin(fault_message());
            options.closed_fds = closed;
            run_result r = run_vdrelay(run.args, options);
            std::string what = run.args[0] + "... with " + ::testing::PrintToString(closed) + " closed";
            EXPECT_EQ(r.exit_status, run.status) << what;
            // Every datagram the logger got is a whole record: no listing line or echo among them.
            EXPECT_EQ(syslog_texts(r).size(), run.records) << what << ::testing::PrintToString(r.syslog);
            if (run.status == 0 && run.args[0][0] != '-') {
                EXPECT_EQ(sendmail_stdin(), fault_message()) << what;
                strings fds = sendmail_fds();
                ASSERT_EQ(fds.size(), 3u) << what << ::testing::PrintToString(fds);
                for (int fd : closed)
                    EXPECT_EQ(fds[static_cast<std::size_t>(fd)], std::to_string(fd) + " -> /dev/null") << what;
            }
        }
    }
    EXPECT_TRUE(map_files_digest() == maps_before) << "a map file changed";
}

} // namespace
