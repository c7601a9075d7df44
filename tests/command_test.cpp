// The command line end to end: option scan, usage text, the three refusals and how errors are reported.
#include "support/maps.h"
#include "support/run.h"

#include <gtest/gtest.h>

namespace {

using strings = std::vector<std::string>;

class command_line : public ::testing::Test {
protected:
    void SetUp() override
    {
        map_tree tree;
        tree.domains = {{"d.com", "10.0.0.1"}, {"e.com", "10.0.0.1"}};
        tree.users = {{"joe@d.com", "jsmith"}, {"-t@d.com", "tee"}};
        install_tree(tree);
        install_sendmail_stub();
    }
};

TEST_F(command_line, usage_without_recipients)
{
    for (const strings &args : {strings{}, strings{"-t"}, strings{"-d"}, strings{"-t", "-d"}, strings{"--"},
                                strings{"-x", "joe@d.com"}, strings{"-", "joe@d.com"}, strings{"-td", "joe@d.com"}}) {
        run_result r = run_vdrelay(args);
        std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(r.exit_status, 67) << shown;
        EXPECT_EQ(r.err, usage_text) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_TRUE(r.syslog.empty()) << shown;
        EXPECT_FALSE(sendmail_ran());
    }
}

TEST_F(command_line, option_combinations)
{
    struct {
        strings args;
        std::string out;
    } cases[] = {
        {{"-t", "joe@d.com"}, "jsmith\n"},
        {{"-t", "-t", "joe@d.com"}, "jsmith\n"},
        {{"--", "-t@d.com"}, "rcps 1\n"},
        {{"-t", "--", "-t@d.com"}, "tee\n"},
    };
    for (const auto &c : cases) {
        run_result r = run_vdrelay(c.args);
        EXPECT_EQ(r.exit_status, 0) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
    }
    // "-d" alone, "-d -t", "-t -d" and "-d -d" give the same debug listing.
    std::string debug = run_vdrelay({"-d", "joe@d.com"}).out;
    EXPECT_NE(debug.find("\nFinal recipient list, not sorted\njsmith\n"), std::string::npos) << debug;
    for (const strings &args : {strings{"-d", "-t", "joe@d.com"}, strings{"-t", "-d", "joe@d.com"},
                                strings{"-d", "-d", "joe@d.com"}})
        EXPECT_EQ(run_vdrelay(args).out, debug);
}

TEST_F(command_line, refusals_quote_the_argument_as_given)
{
    std::string long129 = std::string(123, 'a') + "@d.com";
    struct {
        strings args;
        std::string message;
    } cases[] = {
        {{"-t", "joe@d.com", "-t"}, "Bad address for vdrelay: -t"},
        {{"-t", ""}, "Bad address for vdrelay: "},
        {{"-t", "Joe@"}, "Bad address for vdrelay: Joe@"},
        {{"-t", "joe"}, "Bad address for vdrelay: joe"},
        {{"-t", "Joe@Other.COM"}, "Domain not valid for vdrelay: Joe@Other.COM"},
        {{"-t", "joe@d.com", "sue@nowhere.org", "bad"}, "Domain not valid for vdrelay: sue@nowhere.org"},
        {{"-t", long129}, "Address too long: " + long129.substr(0, 128) + "..."},
        {{"-t", "100%s@x.org"}, "Domain not valid for vdrelay: 100%s@x.org"},
    };
    for (const auto &c : cases) {
        run_result r = run_vdrelay(c.args);
        EXPECT_EQ(r.exit_status, 67) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_EQ(r.err, c.message + "\n");
        if (r.syslog_captured) {
            EXPECT_EQ(syslog_texts(r), strings{c.message});
        }
    }
}

TEST_F(command_line, capitals_in_the_domain_are_accepted)
{
    run_result r = run_vdrelay({"-t", "JOE@D.Com"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "jsmith\n");
}

TEST_F(command_line, delivery_mode_reports_to_syslog_only)
{
    run_result r = run_vdrelay({"joe@d.com", "sue@nowhere.org"}, with_stdin("message\n"));
    EXPECT_EQ(r.exit_status, 67);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.syslog_captured) << "run the tests as root for a private /dev/log";
    EXPECT_EQ(syslog_texts(r), strings{"Domain not valid for vdrelay: sue@nowhere.org"});
    EXPECT_FALSE(sendmail_ran());
}

TEST_F(command_line, a_run_without_errors_logs_nothing)
{
    run_result r = run_vdrelay({"-d", "joe@d.com"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.syslog.empty());
}

} // namespace
