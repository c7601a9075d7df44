// The socketmap protocol end to end: both maps, unknown maps, malformed requests, the command line, logging.
#include "session.h"
#include "socketmap_tree.h"

#include <gtest/gtest.h>

namespace {

using strings = std::vector<std::string>;

// Each test on a tree just built, whose maps every request opens anew, and on a settled one,
// whose maps are kept open between requests.
class protocol : public ::testing::TestWithParam<tree_age> {
protected:
    void SetUp() override
    {
        install_aged_tree(socketmap_tree(), GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(trees, protocol, ::testing::Values(tree_age::just_built, tree_age::settled), tree_age_name);

// The command line, and what the program writes besides replies.
class command_line : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_tree(socketmap_tree());
    }
};

// One request and what it must leave. The payload is compared whole, so the blank that ends
// "NOTFOUND " counts, and an empty log states that the request wrote no record.
struct exchange {
    std::string map;
    std::string key;
    std::string payload; // the reply
    strings log;         // the mail.err records it leaves
};

// One connection, many requests: each is answered on its own, in order, with only its own records.
TEST_P(protocol, both_maps_on_one_connection)
{
    const exchange table[] = {
        {"address", "joe@alpha.test", "OK jsmith", {}},
        {"address", "JOE@Alpha.TEST", "OK jsmith", {}},
        {"address", "info@alpha.test", "OK jsmith,sales@outside.example", {}},
        {"address", "info@beta.test", "OK jbeta,sales@outside.example", {}},
        {"address",
         "deep@alpha.test",
         "OK jsmith,mary.jones@isp.example,\"sue smith\"@isp.example,sales@outside.example",
         {}},
        {"address", "sue@alpha.test", "OK \"sue smith\"@isp.example", {}},
        // Unknown to the maps: no record, whatever the reason.
        {"address", "nobody@alpha.test", "NOTFOUND ", {}},
        {"address", "someone@outside.example", "NOTFOUND ", {}},
        {"address", "jsmith", "NOTFOUND ", {}},
        {"address", "", "NOTFOUND ", {}},
        {"address", std::string(129, 'x') + "@alpha.test", "NOTFOUND ", {}},
        // Refused by the maps' content: the key as asked, then the record vdrelay writes, on one line.
        {"address",
         "Ghost@Alpha.test",
         "NOTFOUND ",
         {"Ghost@Alpha.test: User nobody does not exist in virtual domain alpha.test."}},
        {"address",
         "loop1@alpha.test",
         "NOTFOUND ",
         {"loop1@alpha.test: Alias loop detected in the following recipients: loop1@alpha.test"}},
        {"address",
         "ctl@alpha.test",
         "NOTFOUND ",
         {"ctl@alpha.test: User ctl@alpha.test mapped to invalid string, control character: jo\\x01e"}},
        {"address", "joe@alpha.test", "OK jsmith", {}},
        {"domain", "alpha.test", "OK 10.0.0.1", {}},
        {"domain", "GAMMA.Test", "OK 10.0.0.2", {}},
        {"domain", "outside.example", "NOTFOUND ", {}},
        {"domain", "joe@alpha.test", "NOTFOUND ", {}},
        {"domain", "", "NOTFOUND ", {}},
        {"virtual",
         "joe@alpha.test",
         "PERM unknown map virtual",
         {"joe@alpha.test: Unknown map asked of vdrelay-socketmap: virtual"}},
        {"", "Joe@alpha.test", "PERM unknown map ", {"Joe@alpha.test: Unknown map asked of vdrelay-socketmap: "}},
        {"Address",
         "joe@alpha.test",
         "PERM unknown map Address",
         {"joe@alpha.test: Unknown map asked of vdrelay-socketmap: Address"}},
        // The key's control bytes and backslashes shown as \xNN and \\.
        {"virtual",
         "jo\x01"
         "e\\@alpha.test",
         "PERM unknown map virtual",
         {"jo\\x01e\\\\@alpha.test: Unknown map asked of vdrelay-socketmap: virtual"}},
        // The key is everything after the first blank.
        {"address", "a b@alpha.test", "NOTFOUND ", {}},
        {"address", "joe@alpha.test", "OK jsmith", {}},
    };
    for (wiring how : {wiring::records, wiring::spawn}) {
        socketmap_session session({}, {how, false});
        for (const exchange &e : table) {
            std::string what = e.map + " " + e.key;
            reply r = session.ask(e.map, e.key);
            EXPECT_TRUE(r.received) << what << ": " << r.problem;
            EXPECT_EQ(r.payload, e.payload) << what;
            EXPECT_EQ(session.take_log(), e.log) << what;
        }
        EXPECT_EQ(session.finish(), 0);
        EXPECT_EQ(session.trailing_output(), "");
        EXPECT_EQ(session.take_log(), strings{});
    }
}

// Postfix does not pipeline, but a reader must not lose what comes in one read.
TEST_P(protocol, requests_in_one_write_are_answered_in_order)
{
    socketmap_session session({}, {wiring::spawn, false});
    std::string burst;
    for (int i = 0; i < 50; i++)
        burst += netstring(i % 2 == 0 ? "address joe@alpha.test" : "domain beta.test");
    session.send(burst);
    for (int i = 0; i < 50; i++) {
        reply r = session.next_reply();
        ASSERT_TRUE(r.received) << i << ": " << r.problem;
        EXPECT_EQ(r.payload, i % 2 == 0 ? "OK jsmith" : "OK 10.0.0.1") << i;
    }
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(session.trailing_output(), "");
}

TEST_F(command_line, no_input_ends_quietly)
{
    oneshot_result r = run_oneshot({});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.log, strings{});
}

// One bad input and the two parts of its record that vary; the test joins them with fixed text, so
// both must match to the byte.
struct malformed_case {
    std::string bytes;  // sent after a good request, then the input ends (they are short: one read takes them)
    std::string reason; // of the one record
    std::string began;  // the request's first bytes as the record shows them
};

// A malformed request closes the connection: no reply to it, one record, and exit status 76.
TEST_P(protocol, malformed_requests_close_the_connection)
{
    const malformed_case cases[] = {
        {"address joe@alpha.test,", "the length is not a number", "address joe@alpha.test,"},
        {":address joe@alpha.test,", "the length is not a number", ":address joe@alpha.test,"},
        {"x5:hello,", "the length is not a number", "x5:hello,"},
        {"22 :address joe@alpha.test,", "no colon after the length", "22 :address joe@alpha.test,"},
        {"2x:ab,", "no colon after the length", "2x:ab,"},
        {"022:address joe@alpha.test,", "the length has a leading zero", "022:address joe@alpha.test,"},
        {"00:,", "the length has a leading zero", "00:,"},
        {"4097:address x,", "the length is past the bound of 4096 bytes", "4097:address x,"},
        {"99999999999999999999:x,", "the length is past the bound of 4096 bytes", "99999999999999999999:x,"},
        {"30:address joe@alpha.test,", "the input ended within a request", "30:address joe@alpha.test,"},
        {"22:address joe@alpha.test", "the input ended within a request", "22:address joe@alpha.test"},
        {"22", "the input ended within a request", "22"},
        {"22:", "the input ended within a request", "22:"},
        {"20:address joe@alpha.test,", "no comma after the data", "20:address joe@alpha.test,"},
        {"22:address joe@alpha.test;", "no comma after the data", "22:address joe@alpha.test;"},
        {"\n", "the length is not a number", "\\x0a"},
        {std::string("22:address joe@alpha\0test,", 26), "a NUL in the request", "22:address joe@alpha\\x00test,"},
        {std::string("7:add\0ess,", 10), "a NUL in the request", "7:add\\x00ess,"},
        {"21:addressjoe@alpha.test,", "no space between the map name and the key", "21:addressjoe@alpha.test,"},
        {"0:,", "no space between the map name and the key", "0:,"},
    };
    for (const malformed_case &c : cases) {
        std::string shown = ::testing::PrintToString(c.bytes);
        socketmap_session session;
        reply first = session.ask("address", "joe@alpha.test");
        EXPECT_EQ(first.payload, "OK jsmith") << shown;
        session.send(c.bytes);
        EXPECT_EQ(session.finish(), 76) << shown;
        EXPECT_EQ(session.trailing_output(), "") << shown;
        EXPECT_EQ(session.take_log(),
                  strings{"Malformed request, connection closed: " + c.reason + "; it began: " + c.began})
            << shown;
    }
}

// The bound itself is a request like any other.
TEST_P(protocol, request_at_the_bound_is_answered)
{
    socketmap_session session;
    std::string key(4088, 'k');
    reply r = session.ask("address", key);
    EXPECT_TRUE(r.received) << r.problem;
    EXPECT_EQ(r.payload, "NOTFOUND ");
    r = session.ask("domain", key);
    EXPECT_EQ(r.payload, "NOTFOUND ");
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(session.take_log(), strings{});
}

TEST_F(command_line, version)
{
    oneshot_result r = run_oneshot({"--version"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, "vdrelay-socketmap 0.1.0\n");
    EXPECT_EQ(r.log, strings{});
}

// A wrong command line answers nothing at all: Postfix defers every lookup until it is fixed.
TEST_F(command_line, wrong_command_lines_do_not_start)
{
    struct {
        strings args;
        std::string record;
    } cases[] = {
        {{"-x"}, "Not started: -x needs a value"},
        {{"-x", ""}, "Not started: not a set of extension delimiters (printable punctuation but '@') for -x: "},
        {{"-x", "a"}, "Not started: not a set of extension delimiters (printable punctuation but '@') for -x: a"},
        {{"-x", "+@"}, "Not started: not a set of extension delimiters (printable punctuation but '@') for -x: +@"},
        {{"-x", "+ "}, "Not started: not a set of extension delimiters (printable punctuation but '@') for -x: + "},
        {{"-x", "a", "-x", "+"},
         "Not started: not a set of extension delimiters (printable punctuation but '@') for -x: a"},
        {{"-t"}, "Not started: unknown argument -t"},
        {{"-x", "+", "address"}, "Not started: unknown argument address"},
        {{"--"}, "Not started: unknown argument --"},
        {{"-x", "\n"}, "Not started: not a set of extension delimiters (printable punctuation but '@') for -x: \\x0a"},
    };
    for (const auto &c : cases) {
        std::string shown = ::testing::PrintToString(c.args);
        oneshot_result r = run_oneshot(c.args, netstring("address joe@alpha.test"));
        EXPECT_EQ(r.exit_status, 64) << shown;
        EXPECT_EQ(r.output, "") << shown;
        EXPECT_EQ(r.log, strings{c.record}) << shown;
    }
}

TEST_F(command_line, help)
{
    oneshot_result r = run_oneshot({"--help"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, "usage: vdrelay-socketmap [-x chars]\n"
                        "    answers Postfix's socketmap lookups of the maps \"domain\" and \"address\"\n"
                        "    on standard input and output with vdrelay's routing;\n"
                        "    spawn(8) runs it, one process per connection; messages go to syslog\n"
                        "    -x chars - address extension delimiters, as vdrelay -x\n"
                        "    --version - prints the version\n"
                        "    --help - prints this text\n");
    EXPECT_EQ(r.log, strings{});
}

// Run by hand with standard error on a terminal, every record also goes there, one a line: a
// wrong command line says why. Under spawn(8) nothing but replies is written (the tests above).
TEST_F(command_line, a_terminal_shows_the_records)
{
    struct {
        strings args;
        int status;
        std::string shown;
    } cases[] = {
        {{"-t"}, 64, "Not started: unknown argument -t\n"},
        {{"--verbose"}, 64, "Not started: unknown argument --verbose\n"},
        {{"-x"}, 64, "Not started: -x needs a value\n"},
        {{"-x", "a\x01"},
         64,
         "Not started: not a set of extension delimiters (printable punctuation but '@') for -x: a\\x01\n"},
        // Each record of a request, then the replies on standard output.
        {{}, 0, "Ghost@alpha.test: User nobody does not exist in virtual domain alpha.test.\n9:NOTFOUND ,9:OK jsmith,"},
    };
    for (const auto &c : cases) {
        std::string shown = ::testing::PrintToString(c.args);
        socketmap_session session(c.args, {wiring::terminal, false});
        session.send(netstring("address Ghost@alpha.test") + netstring("address joe@alpha.test"));
        EXPECT_EQ(session.finish(), c.status) << shown;
        EXPECT_EQ(session.trailing_output(), c.shown) << shown;
        std::string record = c.shown.substr(0, c.shown.find('\n'));
        EXPECT_EQ(session.take_log(), strings{record}) << shown;
    }
}

TEST_P(protocol, extensions)
{
    struct {
        strings args;
        std::string key;
        std::string payload;
    } cases[] = {
        {{"-x", "+"}, "joe+tag@alpha.test", "OK tagbox"}, // the whole user first
        {{"-x", "+"}, "joe+other@alpha.test", "OK jsmith"},
        {{"-x", "+"}, "Joe+Other@ALPHA.test", "OK jsmith"},
        {{"-x", "+"}, "info+news@alpha.test", "OK mary.jones@isp.example"},
        {{"-x", "+"}, "info+x@beta.test", "OK jbeta,sales@outside.example"},
        {{"-x", "+"}, "ext@alpha.test", "OK jsmith,bob+y@outside.example"}, // in an alias value too
        {{"-x", "+"}, "nobody+x@alpha.test", "NOTFOUND "},
        {{"-x", "-+"}, "joe-a+b@alpha.test", "OK jsmith"},
        {{"-x", "-", "-x", "+"}, "joe-a@alpha.test", "NOTFOUND "}, // the last -x counts
        {{"-x", "-", "-x", "+"}, "joe+a@alpha.test", "OK jsmith"},
        {{}, "joe+other@alpha.test", "NOTFOUND "},
        {{}, "joe+tag@alpha.test", "OK tagbox"},
    };
    for (const auto &c : cases) {
        std::string shown = ::testing::PrintToString(c.args) + " " + c.key;
        socketmap_session session(c.args);
        reply r = session.ask("address", c.key);
        EXPECT_EQ(r.payload, c.payload) << shown << r.problem;
        EXPECT_EQ(session.finish(), 0) << shown;
        EXPECT_EQ(session.take_log(), strings{}) << shown;
    }
}

} // namespace
