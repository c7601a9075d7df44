// Agreement: for every key of the test tree the "address" answer is what "vdrelay -t" gives for that address alone.
#include "session.h"
#include "socketmap_tree.h"

#include "support/run.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

namespace {

using strings = std::vector<std::string>;

strings split_lines(const std::string &text)
{
    strings lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::string joined(const strings &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += (text.empty() ? "" : ",") + line;
    return text;
}

std::string lowered(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// vdrelay's records as vdrelay-socketmap writes them: the key as asked (control bytes as \xNN, a
// backslash as \\), ": ", and the text on one line, each line end within it a blank.
strings as_asked(const std::string &key, const strings &records)
{
    std::string shown;
    for (unsigned char c : key) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        shown += c < 0x20 || c == 0x7f ? std::string(escaped) : c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    strings lines;
    for (std::string text : records) {
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        for (char &c : text)
            c = c == '\n' ? ' ' : c;
        lines.push_back(shown + ": " + text);
    }
    return lines;
}

// The pipe route's address for key, as Postfix reads it: its local part is the key, lower-cased.
bool is_pipe_route_for(const strings &addresses, const std::string &key)
{
    return addresses.size() == 1 && addresses[0] == lowered(key) + "@vdrelay.invalid";
}

// One answer against one run of vdrelay: 0 and its list, 67 and NOTFOUND, 75 and TEMP with the
// reason vdrelay logs; and the records of both alike, vdrelay's with -q.
void expect_agreement(socketmap_session &session, const strings &options, const std::string &key)
{
    strings args = {"-t", "-q"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--", key});
    run_result vdrelay = run_vdrelay(args);
    reply answer = session.ask("address", key);
    std::string what = ::testing::PrintToString(args) + " -> " + answer.payload;
    ASSERT_TRUE(answer.received) << what << answer.problem;
    strings vdrelay_log = syslog_texts(vdrelay);
    EXPECT_EQ(session.take_log(), as_asked(key, vdrelay_log)) << what;
    if (vdrelay.exit_status == 67) {
        EXPECT_EQ(answer.payload, "NOTFOUND ") << what;
    } else if (vdrelay.exit_status == 75) {
        ASSERT_EQ(vdrelay_log.size(), 1u) << what;
        EXPECT_EQ(answer.payload, "TEMP " + vdrelay_log[0]) << what;
    } else {
        ASSERT_EQ(vdrelay.exit_status, 0) << what << vdrelay.err;
        ASSERT_EQ(answer.payload.substr(0, 3), "OK ") << what;
        std::string problem;
        strings addresses = read_address_list(answer.payload.substr(3), &problem);
        EXPECT_EQ(problem, "") << what;
        // The "-t" list is what vdrelay hands on, in the same form: byte for byte the answer's list.
        strings listed = split_lines(vdrelay.out);
        bool piped = is_pipe_route_for(addresses, key);
        // No list of this tree passes Postfix's limits, and every final recipient has a form:
        // none may take the pipe route.
        EXPECT_FALSE(piped) << what << "\nvdrelay lists: " << vdrelay.out;
        if (!piped) {
            EXPECT_EQ(answer.payload.substr(3), joined(listed)) << what;
        }
    }
}

class agreement : public ::testing::TestWithParam<tree_age> {
protected:
    void SetUp() override
    {
        install_aged_tree(socketmap_tree(), GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(trees, agreement, ::testing::Values(tree_age::just_built, tree_age::settled), tree_age_name);

// One connection for all keys: each answer also proves that nothing of the requests before it stayed.
TEST_P(agreement, every_key_of_the_tree)
{
    for (const strings &options : {strings{}, strings{"-x", "+"}, strings{"-x", "-+"}}) {
        socketmap_session session(options);
        for (const std::string &key : socketmap_tree_keys())
            expect_agreement(session, options, key);
        EXPECT_EQ(session.finish(), 0);
        EXPECT_EQ(session.trailing_output(), "");
    }
}

// Where vdrelay defers, the answer is TEMP with the same reason; other domains are still answered.
TEST_P(agreement, keys_of_a_damaged_alias_map)
{
    std::string path = alias_map_path("10.0.0.1");
    std::string whole = read_file(path);
    write_file(path, whole.substr(0, whole.size() / 2));
    socketmap_session session;
    for (const std::string &key : socketmap_tree_keys())
        expect_agreement(session, {}, key);
    EXPECT_EQ(session.finish(), 0);
}

// The answers that are not plain lists, spelled out: quoting for Postfix's parser, and a target
// that no quoting can say.
TEST_P(agreement, answers_that_need_quotes)
{
    struct {
        std::string key;
        std::string payload;
    } cases[] = {
        {"sue@alpha.test", "OK \"sue smith\"@isp.example"},
        {"weird@alpha.test", "OK \"o,d\\\"d\\\\x\"@isp.example"},
        {"paren@alpha.test", "OK \"(p)<q>\"@isp.example"},
        {"semi@alpha.test", "OK \"a;b:c\"@isp.example"},
        {"dots@alpha.test", "OK \"a..b\"@isp.example"},
        {"at@alpha.test", "OK \"x@y\"@isp.example"},
        {"literal@alpha.test", "OK box@[192.0.2.7]"},
        {"dash@gamma.test", "OK -dash"},
        {"eight@gamma.test", "OK j\xc3\xbcrgen@isp.example"},
        {"quote@alpha.test", "OK \"q\\\"x\"@outside.example,\"w\\\\x\"@outside.example"},
        // No form says a domain with a blank in it, nor a local part that needs quotes and has
        // no domain: refused on every route.
        {"baddomain@alpha.test", "NOTFOUND "},
        {"bare@alpha.test", "NOTFOUND "},
        {"back@gamma.test", "OK joe@alpha.test"},
    };
    socketmap_session session;
    for (const auto &c : cases)
        EXPECT_EQ(session.ask("address", c.key).payload, c.payload) << c.key;
    EXPECT_EQ(session.finish(), 0);
}

} // namespace
