// The hand-off to sendmail: argument vector, untouched standard input, descriptors and exit statuses.
#include "support/maps.h"
#include "router/router.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace {

using strings = std::vector<std::string>;

class hand_off : public ::testing::Test {
protected:
    void SetUp() override
    {
        map_tree tree;
        tree.domains = {{"d.com", "10.0.0.1"}};
        tree.users = {{"joe@d.com", "jsmith"}, {"sue@d.com", "sue@other.org"}};
        tree.aliases = {{"10.0.0.1", {{"info", "joe"}, {"verify", "-bv@0.example, joe"}}}};
        install_tree(tree);
        install_sendmail_stub();
    }
};

// The variable that "-e" names in these tests: set for one run, unset again after it.
constexpr const char sender_env[] = "VDRELAY_TEST_SENDER";

struct env_value {
    explicit env_value(const char *value)
    {
        if (value != nullptr)
            setenv(sender_env, value, 1);
        else
            unsetenv(sender_env);
    }
    ~env_value()
    {
        unsetenv(sender_env);
    }
    env_value(const env_value &) = delete;
    env_value &operator=(const env_value &) = delete;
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
    EXPECT_EQ(sendmail_argv(), (strings{"sendmail", "-i", "--", "jsmith", "sue@other.org"}));
    EXPECT_EQ(sendmail_stdin(), message);
    // Only the standard descriptors reach sendmail: no map, no log socket.
    strings fds = sendmail_fds();
    ASSERT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
    for (std::size_t i = 0; i < fds.size(); i++)
        EXPECT_EQ(fds[i].substr(0, 2), std::to_string(i) + " ");
}

// The sender goes to sendmail as "-f" and its own argument, whatever it looks like; "--" always
// ends sendmail's options, so no recipient is ever read as one.
TEST_F(hand_off, sender_and_end_of_options_in_the_vector)
{
    struct {
        strings args;
        strings argv;
    } cases[] = {
        {{"joe@d.com"}, {"-i", "--", "jsmith"}},
        {{"-f", "writer@x.org", "joe@d.com"}, {"-i", "-f", "writer@x.org", "--", "jsmith"}},
        {{"-f", "", "joe@d.com"}, {"-i", "-f", "<>", "--", "jsmith"}},
        {{"-f", "<>", "joe@d.com"}, {"-i", "-f", "<>", "--", "jsmith"}},
        {{"-f", "\"a b\"@example.org", "joe@d.com"}, {"-i", "-f", "\"a b\"@example.org", "--", "jsmith"}},
        {{"-f", "-bv@x.org", "joe@d.com"}, {"-i", "-f", "-bv@x.org", "--", "jsmith"}},
        {{"-f", "-t", "joe@d.com"}, {"-i", "-f", "-t", "--", "jsmith"}},
        {{"-f", "--", "joe@d.com"}, {"-i", "-f", "--", "--", "jsmith"}},
        {{"-f", "<writer@x.org>", "--", "joe@d.com"}, {"-i", "-f", "<writer@x.org>", "--", "jsmith"}},
        {{"-f", "first@x.org", "-f", "last@x.org", "joe@d.com"}, {"-i", "-f", "last@x.org", "--", "jsmith"}},
        {{"-f", "", "-f", "w@x.org", "joe@d.com"}, {"-i", "-f", "w@x.org", "--", "jsmith"}},
        {{"-f", std::string(1024, 's'), "joe@d.com"}, {"-i", "-f", std::string(1024, 's'), "--", "jsmith"}},
        {{"-f", "w\xc3\xa9@x.org", "joe@d.com"}, {"-i", "-f", "w\xc3\xa9@x.org", "--", "jsmith"}},
        // The alias sorts its address of domain 0.example first: without "--" sendmail would
        // run in address verification mode and deliver nothing.
        {{"verify@d.com"}, {"-i", "--", "-bv@0.example", "jsmith"}},
        {{"-f", "w@x.org", "verify@d.com"}, {"-i", "-f", "w@x.org", "--", "-bv@0.example", "jsmith"}},
    };
    std::string message = sample_message();
    for (const auto &c : cases) {
        std::string shown = ::testing::PrintToString(c.args);
        run_result r = run_vdrelay(c.args, with_stdin(message));
        EXPECT_EQ(r.exit_status, 0) << shown << r.err;
        // The recipients are what follows the last "--".
        auto end_of_options = std::find(c.argv.rbegin(), c.argv.rend(), "--");
        EXPECT_EQ(r.out, "rcps " + std::to_string(end_of_options - c.argv.rbegin()) + "\n") << shown;
        strings expected = {"sendmail"};
        expected.insert(expected.end(), c.argv.begin(), c.argv.end());
        EXPECT_EQ(sendmail_argv(), expected) << shown;
        EXPECT_TRUE(sendmail_stdin() == message) << shown;
        EXPECT_TRUE(syslog_texts(r).empty()) << shown;
    }
}

// "-e NAME": the sender is the value of the variable NAME, checked like a "-f" value.
TEST_F(hand_off, sender_from_the_environment)
{
    struct {
        const char *value;
        strings args;
        strings argv;
    } cases[] = {
        {"writer@x.org", {"-e", sender_env, "joe@d.com"}, {"-i", "-f", "writer@x.org", "--", "jsmith"}},
        {"", {"-e", sender_env, "joe@d.com"}, {"-i", "-f", "<>", "--", "jsmith"}},
        {"<>", {"-e", sender_env, "joe@d.com"}, {"-i", "-f", "<>", "--", "jsmith"}},
        {"-bv@x.org", {"-e", sender_env, "--", "joe@d.com"}, {"-i", "-f", "-bv@x.org", "--", "jsmith"}},
        // The last of "-f" and "-e" counts; a "-f" after "-e" means the variable is never read.
        {"env@x.org", {"-f", "arg@x.org", "-e", sender_env, "joe@d.com"}, {"-i", "-f", "env@x.org", "--", "jsmith"}},
        {"env@x.org", {"-e", sender_env, "-f", "arg@x.org", "joe@d.com"}, {"-i", "-f", "arg@x.org", "--", "jsmith"}},
        {nullptr, {"-e", sender_env, "-f", "arg@x.org", "joe@d.com"}, {"-i", "-f", "arg@x.org", "--", "jsmith"}},
    };
    for (const auto &c : cases) {
        std::string shown = ::testing::PrintToString(c.args);
        env_value env(c.value);
        run_result r = run_vdrelay(c.args, with_stdin("Subject: s\n\nbody\n"));
        EXPECT_EQ(r.exit_status, 0) << shown << r.err;
        strings expected = {"sendmail"};
        expected.insert(expected.end(), c.argv.begin(), c.argv.end());
        EXPECT_EQ(sendmail_argv(), expected) << shown;
        EXPECT_EQ(sendmail_stdin(), "Subject: s\n\nbody\n") << shown;
    }
}

// An unset variable is a fault of the MTA's wiring, not of the message: try again later. A value
// that no MTA would pass is refused like a "-f" value.
TEST_F(hand_off, sender_variable_unset_or_bad)
{
    env_value env(nullptr);
    for (const strings &args :
         {strings{"-e", sender_env, "joe@d.com"}, strings{"-f", "w@x.org", "-e", sender_env, "nobody@nowhere.org"}}) {
        run_result r = run_vdrelay(args, with_stdin("message\n"));
        EXPECT_EQ(r.exit_status, 75) << args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Sender variable not set for vdrelay: VDRELAY_TEST_SENDER\n");
        EXPECT_FALSE(sendmail_ran());
        ASSERT_TRUE(r.syslog_captured) << "run the tests as root for a private /dev/log";
        EXPECT_EQ(syslog_texts(r), strings{"Sender variable not set for vdrelay: VDRELAY_TEST_SENDER"});
    }
    {
        env_value bad("w\n@x.org");
        run_result r = run_vdrelay({"-e", sender_env, "joe@d.com"}, with_stdin("message\n"));
        EXPECT_EQ(r.exit_status, 67);
        EXPECT_FALSE(sendmail_ran());
        EXPECT_EQ(syslog_texts(r), strings{"Bad sender for vdrelay, control character: w\\x0a@x.org"});
    }
    run_result r = run_vdrelay({"-t", "-e", "NO\nSUCH", "joe@d.com"});
    EXPECT_EQ(r.exit_status, 75);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Sender variable not set for vdrelay: NO\\x0aSUCH\n");
}

// Only a sendmail that ran and exited 0 has the message, whether or not it read it; every other
// end defers it, with nothing logged: sendmail has said why itself. SIGCHLD ignored, as some MTAs
// start their commands, changes none of it.
TEST_F(hand_off, every_end_of_sendmail)
{
    struct {
        stub_action action;
        int value;
        int expected;
    } cases[] = {
        {stub_action::exit_status, 0, 0},        {stub_action::exit_status, 1, 75},
        {stub_action::exit_status, 64, 75},      {stub_action::exit_status, 67, 75},
        {stub_action::exit_status, 69, 75},      {stub_action::exit_status, 75, 75},
        {stub_action::exit_status, 127, 75},     {stub_action::exit_status, 255, 75},
        {stub_action::kill_signal, SIGKILL, 75}, {stub_action::kill_signal, SIGTERM, 75},
        {stub_action::kill_signal, SIGSEGV, 75}, {stub_action::kill_signal, SIGPIPE, 75},
        {stub_action::exit_unread, 0, 0},        {stub_action::exit_unread, 1, 75},
        {stub_action::exit_unread, 75, 75},
    };
    std::string message = sample_message();
    for (bool ignore_sigchld : {false, true}) {
        for (const auto &c : cases) {
            install_sendmail_stub(c.action, c.value);
            run_options options = with_stdin(message);
            options.ignore_sigchld = ignore_sigchld;
            run_result r = run_vdrelay({"joe@d.com"}, options);
            std::string what = "stub " + std::to_string(static_cast<int>(c.action)) + " " + std::to_string(c.value) +
                               (ignore_sigchld ? ", SIGCHLD ignored" : "");
            EXPECT_EQ(r.exit_status, c.expected) << what;
            EXPECT_TRUE(sendmail_ran()) << what;
            EXPECT_EQ(r.out, "rcps 1\n") << what;
            // Standard error is sendmail's too: nothing of vdrelay's comes there (a sanitized stub
            // reports its own SIGSEGV).
            if (c.action != stub_action::kill_signal || c.value != SIGSEGV) {
                EXPECT_EQ(r.err, "") << what;
            }
            EXPECT_EQ(syslog_texts(r), strings{}) << what;
            EXPECT_EQ(syslog_info(r),
                      c.expected == 0 ? strings{"Handed on for joe@d.com: 1 final recipient"} : strings{})
                << what;
            if (c.action != stub_action::exit_unread) {
                EXPECT_TRUE(sendmail_stdin() == message) << what << ": sendmail did not get the message untouched";
            }
        }
    }
}

// What stands at the sendmail path when an exec of it fails.
struct exec_case {
    const char *what;
    const char *content; // null: a directory; "": nothing at all; "-": an empty file
    int mode;
    const char *error;
};

void expect_cannot_run(const exec_case &c)
{
    const std::string cannot_run = "Cannot run " + test_sendmail_path() + ": ";
    remove_sendmail();
    if (c.content == nullptr)
        std::filesystem::create_directories(test_sendmail_path());
    else if (c.content[0] == '-')
        write_file(test_sendmail_path(), "", c.mode);
    else if (c.content[0] != '\0')
        write_file(test_sendmail_path(), c.content, c.mode);
    run_result r = run_vdrelay({"joe@d.com"}, with_stdin("message\n"));
    EXPECT_EQ(r.exit_status, 75) << c.what;
    EXPECT_EQ(r.out, "rcps 1\n") << c.what;
    EXPECT_EQ(r.err, cannot_run + c.error + "\n") << c.what;
    EXPECT_EQ(syslog_texts(r), strings{cannot_run + c.error}) << c.what;
    EXPECT_EQ(syslog_info(r), strings{}) << c.what;
}

// Whatever stands at the sendmail path, only a program that ran can take the message: an exec
// that failed defers it and says why, on standard error too.
TEST_F(hand_off, sendmail_that_cannot_be_executed)
{
    const exec_case cases[] = {
        {"missing", "", 0, "No such file or directory"},
        {"a directory", nullptr, 0, "Permission denied"},
        {"not executable", "#!/bin/sh\nexit 0\n", 0644, "Permission denied"},
        {"an empty executable file", "-", 0755, "Exec format error"},
        {"executable text without an interpreter line", "exit 0\n", 0755, "Exec format error"},
        {"executable random bytes", "\x7f\x45\x4c\x46\x02\x01\x01garbage\x00\x01", 0755, "Exec format error"},
    };
    for (const auto &c : cases)
        expect_cannot_run(c);
}

// A case of its own: valgrind runs an exec of a script whose interpreter is missing its own way.
TEST_F(hand_off, sendmail_whose_interpreter_is_missing)
{
    expect_cannot_run(
        {"an interpreter that does not exist", "#!/nonexistent/shell\nexit 0\n", 0755, "No such file or directory"});
}

// One mail.info record per message handed on: the sender, the MTA's first few recipients and
// how many there were, and how many final recipients they became.
TEST_F(hand_off, a_message_handed_on_is_logged)
{
    struct {
        strings args;
        std::string record;
    } cases[] = {
        {{"joe@d.com"}, "Handed on for joe@d.com: 1 final recipient"},
        {{"-f", "w@x.org", "--", "Joe@D.com", "info@d.com", "sue@d.com"},
         "Handed on from <w@x.org> for Joe@D.com, info@d.com, sue@d.com: 2 final recipients"},
        {{"-f", "", "joe@d.com", "info@d.com", "sue@d.com", "info@d.com", "joe@d.com"},
         "Handed on from <> for joe@d.com, info@d.com, sue@d.com and 2 more: 2 final recipients"},
        {{"-f", "<>", "joe@d.com"}, "Handed on from <> for joe@d.com: 1 final recipient"},
        {{"-f", "<w@x.org>", "joe@d.com"}, "Handed on from <<w@x.org>> for joe@d.com: 1 final recipient"},
        {{"-f", "a\\b@x.org",
          "jo\x01"
          "e@d.com"},
         "Handed on from <a\\\\b@x.org> for jo\\x01e@d.com: 1 final recipient"},
    };
    for (const auto &c : cases) {
        if (c.args.back() == "jo\x01"
                             "e@d.com") {
            map_tree tree;
            tree.domains = {{"d.com", "10.0.0.1"}};
            tree.users = {{"jo\x01"
                           "e@d.com",
                           "jsmith"}};
            install_tree(tree);
        }
        run_result r = run_vdrelay(c.args, with_stdin("message\n"));
        EXPECT_EQ(r.exit_status, 0) << c.record << r.err;
        EXPECT_EQ(syslog_info(r), strings{c.record});
        EXPECT_EQ(syslog_texts(r), strings{});
    }
    // The listing modes hand nothing on.
    EXPECT_EQ(syslog_info(run_vdrelay({"-t", "joe@d.com"})), strings{});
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

// 10,000 outside addresses of 24 characters from one alias, in three levels of aliases.
map_tree fan_out_tree()
{
    map_tree tree;
    tree.domains = {{"d.com", "10.0.0.1"}};
    map_entries aliases;
    std::string top;
    for (int i = 0; i < 10; i++) {
        std::string mid = "m" + std::to_string(i);
        top += mid + " ";
        std::string mids;
        for (int j = 0; j < 25; j++) {
            std::string leaf = mid + "l" + std::to_string(j);
            mids += leaf + " ";
            std::string leaves;
            for (int k = 0; k < 40; k++) {
                char address[32];
                std::snprintf(address, sizeof address, "r%05d-xxxxx@o.example ", (i * 25 + j) * 40 + k);
                leaves += address;
            }
            aliases.emplace_back(leaf, leaves);
        }
        aliases.emplace_back(mid, mids);
    }
    aliases.emplace_back("all", top);
    tree.aliases = {{"10.0.0.1", aliases}};
    return tree;
}

struct split_runs {
    std::vector<strings> recipients; // of each run, after "--"
    std::vector<std::string> messages;
};

split_runs runs_seen()
{
    split_runs seen;
    for (int run = 0; run < sendmail_runs(); run++) {
        strings argv = sendmail_argv(run);
        auto end_of_options = std::find(argv.begin(), argv.end(), "--");
        EXPECT_EQ(strings(argv.begin(), end_of_options), (strings{"sendmail", "-i", "-f", "w@x.org"}));
        seen.recipients.emplace_back(end_of_options + 1, argv.end());
        seen.messages.push_back(sendmail_stdin(run));
    }
    return seen;
}

// A list that one exec of sendmail cannot carry goes in several runs: every final recipient in
// exactly one, each run reading the whole message, whether it came in a file or a pipe.
TEST(hand_off_split, a_list_too_big_for_one_exec)
{
    install_tree(fan_out_tree());
    install_sendmail_stub();
    std::string message = sample_message();
    for (bool pipe : {false, true}) {
        std::string what = pipe ? "message in a pipe" : "message in a file";
        run_options options = with_stdin(message);
        options.stdin_pipe = pipe;
        options.stack_limit = 256 * 1024; // one exec carries 128 KiB of arguments
        run_result r = run_vdrelay({"-f", "w@x.org", "all@d.com"}, options);
        EXPECT_EQ(r.exit_status, 0) << what << r.err;
        EXPECT_EQ(r.out, "rcps 10000\n") << what;
        split_runs seen = runs_seen();
        ASSERT_GE(seen.recipients.size(), 3u) << what;
        std::set<std::string> all;
        std::size_t total = 0;
        for (std::size_t run = 0; run < seen.recipients.size(); run++) {
            total += seen.recipients[run].size();
            all.insert(seen.recipients[run].begin(), seen.recipients[run].end());
            EXPECT_TRUE(seen.messages[run] == message) << what << ": run " << run << " did not get the whole message";
        }
        EXPECT_EQ(total, 10000u) << what;
        EXPECT_EQ(all.size(), 10000u) << what;
        EXPECT_EQ(syslog_info(r), strings{"Handed on from <w@x.org> for all@d.com: 10000 final recipients in " +
                                          std::to_string(seen.recipients.size()) + " runs of sendmail"});
    }
    // With the default stack limit the list fits one run.
    run_result r = run_vdrelay({"-f", "w@x.org", "all@d.com"}, with_stdin(message));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(sendmail_runs(), 1);
}

// A later run that fails defers the message and says who has it already: a retry may give them a
// second copy, and nobody is left without one. A first run that fails has delivered nothing.
TEST(hand_off_split, a_failing_run_defers)
{
    install_tree(fan_out_tree());
    for (int failing_run : {0, 1}) {
        std::vector<std::pair<stub_action, int>> modes(static_cast<std::size_t>(failing_run),
                                                       {stub_action::exit_status, 0});
        modes.emplace_back(stub_action::exit_status, 75);
        install_sendmail_stub_runs(modes);
        run_options options = with_stdin(sample_message());
        options.stdin_pipe = true;
        options.stack_limit = 256 * 1024;
        run_result r = run_vdrelay({"-f", "w@x.org", "all@d.com"}, options);
        EXPECT_EQ(r.exit_status, 75) << failing_run;
        EXPECT_EQ(sendmail_runs(), failing_run + 1);
        EXPECT_EQ(syslog_info(r), strings{});
        if (failing_run == 0) {
            EXPECT_EQ(syslog_texts(r), strings{});
        } else {
            std::size_t first = runs_seen().recipients[0].size();
            std::string text = "sendmail failed after " + std::to_string(first) +
                               " of 10000 recipients got the message in 1 run; the MTA's retry may give them a "
                               "second copy";
            EXPECT_EQ(syslog_texts(r), strings{text});
            EXPECT_EQ(r.err, text + "\n");
        }
    }
}

// Every final recipient goes out in the one form an MTA's address parser reads back as that one
// address: in the "-t" list (Exim's router reads it as redirect data), the "-d" final list and
// sendmail's vector alike; what no form can say is refused where the maps give it.
TEST(final_form, listed_and_handed_on_alike)
{
    map_tree tree;
    tree.domains = {{"d.com", "10.0.0.1"}};
    tree.users = {{"comma@d.com", "a,b@x.org"},     {"blank@d.com", "we ird@x.org"}, {"hash@d.com", "#u@x.org"},
                  {"paren@d.com", "(c)user@x.org"}, {"plain@d.com", "jsmith"},       {"local@d.com", "sue smith@x.org"},
                  {"baddom@d.com", "joe@x org"},    {"noat@d.com", "joe@"},          {"unqualified@d.com", "a,b"}};
    tree.aliases = {{"10.0.0.1", {{"list", "#ext@remote.org, q\"x@remote.org, plain"}, {"bad", "joe@x(y)"}}}};
    install_tree(tree);
    struct {
        std::string address;
        strings forms;
    } cases[] = {
        {"comma@d.com", {"\"a,b\"@x.org"}},
        {"blank@d.com", {"\"we ird\"@x.org"}},
        {"hash@d.com", {"\"#u\"@x.org"}},
        {"paren@d.com", {"\"(c)user\"@x.org"}},
        {"local@d.com", {"\"sue smith\"@x.org"}},
        {"list@d.com", {"jsmith", "\"#ext\"@remote.org", "\"q\\\"x\"@remote.org"}},
    };
    for (const auto &c : cases) {
        std::string lines;
        for (const std::string &form : c.forms)
            lines += form + "\n";
        run_result t = run_vdrelay({"-t", c.address});
        EXPECT_EQ(t.exit_status, 0) << c.address << t.err;
        EXPECT_EQ(t.out, lines) << c.address;
        run_result d = run_vdrelay({"-d", c.address});
        std::string final_list = "\nFinal recipient list, not sorted\n" + lines;
        EXPECT_EQ(d.out.substr(d.out.size() - std::min(d.out.size(), final_list.size())), final_list) << c.address;
        install_sendmail_stub();
        run_result r = run_vdrelay({c.address});
        EXPECT_EQ(r.exit_status, 0) << c.address << r.err;
        strings vector = {"sendmail", "-i", "--"};
        vector.insert(vector.end(), c.forms.begin(), c.forms.end());
        EXPECT_EQ(sendmail_argv(), vector) << c.address;
    }
    struct {
        std::string address;
        std::string message;
    } refusals[] = {
        {"baddom@d.com", "User baddom@d.com mapped to invalid string, invalid domain: joe@x org"},
        {"noat@d.com", "User noat@d.com mapped to invalid string, invalid domain: joe@"},
        {"unqualified@d.com",
         "User unqualified@d.com mapped to invalid string, quoted local part without a domain: a,b"},
        {"bad@d.com", "Bad address in alias for bad@d.com, invalid domain: joe@x(y)"},
    };
    for (const auto &c : refusals) {
        for (const strings &mode : {strings{"-t"}, strings{}}) {
            install_sendmail_stub();
            strings args = mode;
            args.push_back(c.address);
            run_result r = run_vdrelay(args);
            EXPECT_EQ(r.exit_status, 67) << c.address;
            EXPECT_EQ(r.err, c.message + "\n") << c.address;
            EXPECT_EQ(syslog_texts(r), strings{c.message}) << c.address;
            EXPECT_FALSE(sendmail_ran()) << c.address;
        }
    }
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
