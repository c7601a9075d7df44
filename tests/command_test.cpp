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
    for (const strings &args : {strings{},
                                strings{"-t"},
                                strings{"-d"},
                                strings{"-t", "-d"},
                                strings{"--"},
                                strings{"-x", "joe@d.com"},
                                strings{"-", "joe@d.com"},
                                strings{"-td", "joe@d.com"},
                                strings{"-y", "joe@d.com"},
                                strings{"-f"},
                                strings{"-t", "-f"},
                                strings{"-f", "w@x.org"},
                                strings{"-e"},
                                strings{"-f", "w@x.org", "--"},
                                strings{"-f", "a\nb", "-f"},
                                strings{"-fw@x.org", "joe@d.com"},
                                strings{"-x"},
                                strings{"-x", "", "joe@d.com"},
                                strings{"-x", "+a", "joe@d.com"},
                                strings{"-x", "@", "joe@d.com"},
                                strings{"-x", "+ ", "joe@d.com"},
                                strings{"-x", "+\x01", "joe@d.com"},
                                strings{"-x", "+\xc3\xa9", "joe@d.com"},
                                strings{"-q"},
                                strings{"-xy", "joe@d.com"}}) {
        run_result r = run_vdrelay(args);
        // The first case is an empty list, so args[0] may only be read after this check.
        std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(r.exit_status, 67) << shown;
        EXPECT_EQ(r.err, usage_text) << shown;
        EXPECT_EQ(r.out, "") << shown;
        // A usage error is not logged, unlike a refused address or sender, which leaves one record
        // unless "-q" holds it back.
        EXPECT_EQ(syslog_texts(r), strings{}) << shown;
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
    // Only this section is searched for, because the listing may hold other text around it; the
    // comparisons below then need the whole listing to be identical.
    EXPECT_NE(debug.find("\nFinal recipient list, not sorted\njsmith\n"), std::string::npos) << debug;
    for (const strings &args :
         {strings{"-d", "-t", "joe@d.com"}, strings{"-t", "-d", "joe@d.com"}, strings{"-d", "-d", "joe@d.com"}})
        EXPECT_EQ(run_vdrelay(args).out, debug);
}

// "-f" takes the next argument as the sender, whatever it begins with; the listings do not change.
TEST_F(command_line, sender_option_leaves_the_listings_alone)
{
    std::string debug = run_vdrelay({"-d", "joe@d.com"}).out;
    struct {
        strings args;
        std::string out;
    } cases[] = {
        {{"-t", "-f", "w@x.org", "joe@d.com"}, "jsmith\n"},    {{"-f", "w@x.org", "-t", "joe@d.com"}, "jsmith\n"},
        {{"-t", "-f", "", "joe@d.com"}, "jsmith\n"},           {{"-f", "-d", "-t", "joe@d.com"}, "jsmith\n"},
        {{"-t", "-f", "-t@d.com", "--", "-t@d.com"}, "tee\n"}, {{"-f", "w@x.org", "-d", "joe@d.com"}, debug},
        {{"-x", "+", "-t", "joe@d.com"}, "jsmith\n"},          {{"-q", "-x", "-+", "-t", "joe@d.com"}, "jsmith\n"},
        {{"-d", "-f", "<>", "--", "joe@d.com"}, debug},
    };
    for (const auto &c : cases) {
        run_result r = run_vdrelay(c.args);
        std::string shown = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.exit_status, 0) << shown;
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, "") << shown;
        EXPECT_FALSE(sendmail_ran()) << shown;
    }
    // After "--" or the first recipient "-f" is a recipient like any other.
    run_result r = run_vdrelay({"-t", "--", "-f", "w@x.org", "joe@d.com"});
    EXPECT_EQ(r.exit_status, 67);
    EXPECT_EQ(r.err, "Bad address for vdrelay: -f\n");
}

// A sender no MTA would pass is refused before any map is read: the bad domain is never reported.
TEST_F(command_line, senders_that_are_refused)
{
    // One byte over the longest sender that is accepted, 1024 bytes. The newline at index 3 shows
    // that length is checked before control characters, as the message is the one for length.
    std::string long1025(1025, 'L');
    long1025[3] = '\n';
    // Control bytes are shown as \x and two hex digits, and a backslash is doubled so that it
    // cannot be mistaken for such an escape. A long sender is cut to 64 bytes before escaping:
    // three L, the newline and 60 more L make 64, although the newline takes four characters in
    // the message.
    struct {
        std::string sender;
        std::string message;
    } cases[] = {
        {"a\nb@x.org", "Bad sender for vdrelay, control character: a\\x0ab@x.org"},
        {"a\r\n@x.org", "Bad sender for vdrelay, control character: a\\x0d\\x0a@x.org"},
        {"\tw@x.org", "Bad sender for vdrelay, control character: \\x09w@x.org"},
        {"w\x7f@x.org", "Bad sender for vdrelay, control character: w\\x7f@x.org"},
        {"w\x1b[2J\\@x.org", "Bad sender for vdrelay, control character: w\\x1b[2J\\\\@x.org"},
        {std::string(1025, 's'), "Sender too long for vdrelay (1025 bytes): " + std::string(64, 's') + "..."},
        {long1025, "Sender too long for vdrelay (1025 bytes): LLL\\x0a" + std::string(60, 'L') + "..."},
    };
    for (const auto &c : cases) {
        // The first list is a delivery with a good recipient ahead of the bad one, the second a
        // listing; the sender is refused first in both modes.
        for (const strings &args :
             {strings{"-f", c.sender, "joe@d.com", "x@nowhere.org"}, strings{"-t", "-f", c.sender, "x@nowhere.org"}}) {
            run_result r = run_vdrelay(args, with_stdin("message\n"));
            EXPECT_EQ(r.exit_status, 67) << c.message;
            EXPECT_EQ(r.out, "") << c.message;
            EXPECT_EQ(r.err, c.message + "\n") << c.message;
            EXPECT_FALSE(sendmail_ran()) << c.message;
            // Stops the test here, because without a private log socket the comparison of records
            // below would say nothing about vdrelay.
            ASSERT_TRUE(r.syslog_captured) << "run the tests as root for a private /dev/log";
            EXPECT_EQ(syslog_texts(r), strings{c.message});
        }
    }
    // Only the last "-f" is checked, and it is the one handed on.
    EXPECT_EQ(run_vdrelay({"-t", "-f", "w@x.org", "-f", "a\nb", "joe@d.com"}).exit_status, 67);
    EXPECT_EQ(run_vdrelay({"-t", "-f", "a\nb", "-f", "w@x.org", "joe@d.com"}).exit_status, 0);
}

TEST_F(command_line, refusals_quote_the_argument_as_given)
{
    // 123 letters and the 6 characters of "@d.com" make 129 bytes. The domain is a known one, so
    // only the length can cause the refusal; the message quotes the first 128 bytes.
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
        // A recipient after one of d.com is looked up again unless its domain is the same, whole:
        // the same first byte, or d.com as its start, is another domain.
        {{"-t", "joe@d.com", "x@d.org"}, "Domain not valid for vdrelay: x@d.org"},
        {{"-t", "joe@d.com", "x@d.com.example"}, "Domain not valid for vdrelay: x@d.com.example"},
        {{"-t", long129}, "Address too long: " + long129.substr(0, 128) + "..."},
        {{"-t", "100%s@x.org"}, "Domain not valid for vdrelay: 100%s@x.org"},
    };
    for (const auto &c : cases) {
        run_result r = run_vdrelay(c.args);
        EXPECT_EQ(r.exit_status, 67) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_EQ(r.err, c.message + "\n");
        EXPECT_EQ(syslog_texts(r), strings{c.message});
    }
}

TEST_F(command_line, capitals_in_the_domain_are_accepted)
{
    run_result r = run_vdrelay({"-t", "JOE@D.Com"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "jsmith\n");
}

// The MTA puts the command's standard error into the bounce: the sender learns why too.
TEST_F(command_line, delivery_mode_reports_on_standard_error_too)
{
    run_result r = run_vdrelay({"joe@d.com", "sue@nowhere.org"}, with_stdin("message\n"));
    EXPECT_EQ(r.exit_status, 67);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Domain not valid for vdrelay: sue@nowhere.org\n");
    EXPECT_EQ(syslog_texts(r), strings{"Domain not valid for vdrelay: sue@nowhere.org"});
    EXPECT_EQ(syslog_info(r), strings{});
    EXPECT_FALSE(sendmail_ran());
}

TEST_F(command_line, version)
{
    for (const strings &args : {strings{"--version"}, strings{"-t", "--version", "joe@d.com"}}) {
        run_result r = run_vdrelay(args);
        EXPECT_EQ(r.exit_status, 0);
        // The string literals are joined at compile time, so VDRELAY_VERSION has to be a macro for
        // a string literal.
        EXPECT_EQ(r.out, "vdrelay " VDRELAY_VERSION "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(syslog_texts(r), strings{});
    }
    // After the options it is a recipient without a domain.
    EXPECT_EQ(run_vdrelay({"-t", "--", "--version"}).err, "Bad address for vdrelay: --version\n");
}

// "-q": made-up addresses asked for during SMTP leave no syslog record; a refusal that the
// maps' content causes still does. Standard error says why either way.
TEST_F(command_line, quiet_about_addresses_no_map_knows)
{
    // Replaces the fixture's tree for this test. The alias "staff" names a user that does not
    // exist and "loop" names itself, so both are known addresses whose expansion fails.
    map_tree tree;
    tree.domains = {{"d.com", "10.0.0.1"}};
    tree.users = {{"joe@d.com", "jsmith"}};
    tree.aliases = {{"10.0.0.1", {{"staff", "joe, gone"}, {"loop", "loop"}}}};
    install_tree(tree);
    std::string long129 = std::string(123, 'a') + "@d.com";
    struct {
        strings args;
        std::string message;
        bool logged;
    } cases[] = {
        {{"nobody@d.com"}, "User nobody does not exist in virtual domain d.com.", false},
        {{"joe@d.com", "Nobody@D.com"}, "User nobody does not exist in virtual domain d.com.", false},
        {{"x@nowhere.org"}, "Domain not valid for vdrelay: x@nowhere.org", false},
        {{"joe"}, "Bad address for vdrelay: joe", false},
        {{long129}, "Address too long: " + long129.substr(0, 128) + "...", false},
        {{"staff@d.com"}, "User gone does not exist in virtual domain d.com.", true},
        {{"loop@d.com"}, "Alias loop detected in the following recipients:\nloop@d.com\n", true},
    };
    for (const auto &c : cases) {
        for (const char *mode : {"-t", ""}) {
            strings args = {"-q"};
            // The empty mode stands for delivery and must not be passed on: an empty argument
            // would count as a recipient and be refused as a bad address.
            if (mode[0] != '\0')
                args.push_back(mode);
            args.insert(args.end(), c.args.begin(), c.args.end());
            run_result r = run_vdrelay(args, with_stdin("message\n"));
            EXPECT_EQ(r.exit_status, 67) << c.message;
            // The loop message already ends in a newline, so standard error ends with two in that
            // case.
            EXPECT_EQ(r.err, c.message + "\n") << c.message;
            EXPECT_EQ(syslog_texts(r), c.logged ? strings{c.message} : strings{}) << c.message;
        }
        // Without -q every refusal is logged.
        strings args = {"-t"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(syslog_texts(run_vdrelay(args)), strings{c.message});
    }
}

TEST_F(command_line, a_run_without_errors_logs_nothing)
{
    run_result r = run_vdrelay({"-d", "joe@d.com"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(syslog_texts(r), strings{});
}

} // namespace
