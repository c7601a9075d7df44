// The hand-off to sendmail: argument vector, untouched standard input, descriptors and exit statuses.
#include "support/maps.h"
#include "router/router.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

using strings = std::vector<std::string>;

class hand_off : public ::testing::Test {
protected:
    void SetUp() override
    {
        map_tree tree;
        tree.domains = {{"d.com", "10.0.0.1"}};
        tree.users = {{"joe@d.com", "jsmith"}, {"sue@d.com", "sue@other.org"}};
        tree.aliases = {{"10.0.0.1", {{"info", "joe"}}}};
        install_tree(tree);
        install_sendmail_stub();
    }
};

std::string sample_message()
{
    std::string message = "From: a@b\nSubject: test\n\nline one\n.\n..dots\n";
    for (int i = 0; i < 3000; i++)
        message += "body line " + std::to_string(i) + "\n";
    message += std::string("\0binary\xff\n", 9);
    return message;
}

TEST_F(hand_off, sendmail_gets_the_recipients_and_the_message)
{
    std::string message = sample_message();
    run_result r = run_vdrelay({"sue@d.com", "joe@d.com"}, with_stdin(message));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "rcps 2\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sendmail_argv(), (strings{"sendmail", "-i", "jsmith", "sue@other.org"}));
    EXPECT_EQ(sendmail_stdin(), message);
    // Only the standard descriptors reach sendmail: no map, no log socket.
    strings fds = sendmail_fds();
    ASSERT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
    for (std::size_t i = 0; i < fds.size(); i++)
        EXPECT_EQ(fds[i].substr(0, 2), std::to_string(i) + " ");
}

TEST_F(hand_off, exit_statuses)
{
    struct {
        stub_action action;
        int value;
        bool ignore_sigchld;
        int expected;
    } cases[] = {
        {stub_action::exit_status, 0, false, 0},
        {stub_action::exit_status, 0, true, 0},
        {stub_action::exit_status, 1, false, 75},
        {stub_action::exit_status, 67, false, 75},
        {stub_action::exit_status, 75, true, 75},
        {stub_action::kill_signal, SIGKILL, false, 75},
        {stub_action::kill_signal, SIGTERM, true, 75},
        {stub_action::exit_unread, 0, false, 0},
        {stub_action::exit_unread, 1, false, 75},
    };
    for (const auto &c : cases) {
        install_sendmail_stub(c.action, c.value);
        run_options options = with_stdin(sample_message());
        options.ignore_sigchld = c.ignore_sigchld;
        run_result r = run_vdrelay({"joe@d.com"}, options);
        EXPECT_EQ(r.exit_status, c.expected) << static_cast<int>(c.action) << " " << c.value << " sigchld ignored "
                                             << c.ignore_sigchld;
        EXPECT_TRUE(sendmail_ran());
    }
}

TEST_F(hand_off, sendmail_that_cannot_run_means_try_later)
{
    remove_sendmail();
    EXPECT_EQ(run_vdrelay({"joe@d.com"}).exit_status, 75);
    write_file(test_sendmail_path(), "#!/bin/sh\nexit 0\n", 0644); // not executable
    EXPECT_EQ(run_vdrelay({"joe@d.com"}).exit_status, 75);
    remove_sendmail();
    std::filesystem::create_directories(test_sendmail_path());
    run_result r = run_vdrelay({"joe@d.com"});
    EXPECT_EQ(r.exit_status, 75);
    EXPECT_EQ(r.out, "rcps 1\n");
    EXPECT_TRUE(r.syslog.empty());
    remove_sendmail();
}

TEST_F(hand_off, listing_modes_never_start_sendmail_or_read_stdin)
{
    for (const char *mode : {"-t", "-d"}) {
        run_result r = run_vdrelay({mode, "info@d.com", "sue@d.com"}, with_stdin("message\n"));
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_FALSE(sendmail_ran());
        std::string tail = r.out.substr(r.out.size() - std::string("jsmith\nsue@other.org\n").size());
        EXPECT_EQ(tail, "jsmith\nsue@other.org\n");
    }
    EXPECT_EQ(run_vdrelay({"-t", "info@d.com", "sue@d.com"}).out, "jsmith\nsue@other.org\n");
}

// Alias expansion never yields an empty table from recipients, so the refusal is driven directly.
TEST(deliver, empty_final_list_is_refused)
{
    std::string out = test_map_root() + "/../run/empty.out";
    EXPECT_EXIT(
        {
            int fd = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            dup2(fd, 1);
            rcpt_count = 0;
            deliver();
        },
        ::testing::ExitedWithCode(67), "");
    EXPECT_EQ(read_file(out), "rcps 0\n");
}

} // namespace
