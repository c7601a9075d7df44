// Final recipients in the form Postfix reads back as exactly that address, and where none exists.
#include "socketmap/socketmap.h"

#include "socketmap_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The address as it goes into an answer, or "-" when the answer must take the pipe route.
std::string written(const std::string &address)
{
    // One buffer serves all calls, so reply_begin() has to start it afresh before each address.
    static reply_buffer reply;
    // With an empty prefix the payload is the written address and nothing else.
    reply_begin(&reply, "");
    if (!append_postfix_address(&reply, address.c_str()))
        return "-";
    // The payload starts at payload_at, not at the start of text, and length counts from there.
    return std::string(reply.text + payload_at, reply.length);
}

// Checks both directions: the written form byte for byte, then that read_address_list() turns it
// back into the address it came from.
TEST(postfix_addresses, quoted_where_the_parser_would_split_or_drop)
{
    struct {
        std::string address;
        std::string form;
    } cases[] = {
        {"jsmith", "jsmith"},
        {"j.smith@isp.example", "j.smith@isp.example"},
        {"a+b-c_d=e/f?g^h{i}j|k~l!m#n$o%p&q'r*s`t@isp.example", "a+b-c_d=e/f?g^h{i}j|k~l!m#n$o%p&q'r*s`t@isp.example"},
        {"-dash", "-dash"},
        {"sue smith", "\"sue smith\""},
        {"a,b@isp.example", "\"a,b\"@isp.example"},
        {"a\tb@isp.example", "-"},
        {"(c)@isp.example", "\"(c)\"@isp.example"},
        {"<a>@isp.example", "\"<a>\"@isp.example"},
        {"a;b:c", "\"a;b:c\""},
        {"say\"hi\"@isp.example", "\"say\\\"hi\\\"\"@isp.example"},
        {"back\\slash", "\"back\\\\slash\""},
        {"[a]@isp.example", "\"[a]\"@isp.example"},
        {".lead@isp.example", "\".lead\"@isp.example"},
        {"trail.@isp.example", "\"trail.\"@isp.example"},
        {"a..b", "\"a..b\""},
        {"x@y@isp.example", "\"x@y\"@isp.example"},
        {"@isp.example", "\"\"@isp.example"},
        {"box@[192.0.2.7]", "box@[192.0.2.7]"},
        {"box@[IPv6:2001:db8::1]", "box@[IPv6:2001:db8::1]"},
        {"j\xc3\xbcrgen@m\xc3\xbcnchen.example", "j\xc3\xbcrgen@m\xc3\xbcnchen.example"},
        // No quoting makes Postfix read these as the one address vdrelay hands on.
        {"", "-"},
        {"joe@", "-"},
        {"joe@bad domain", "-"},
        {"joe@bad,domain", "-"},
        {"joe@.example", "-"},
        {"joe@[bad literal]", "-"},
        {"joe@[a]b", "-"},
        {"jo\re@isp.example", "-"},
        {"jo\x7f"
         "e",
         "-"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(written(c.address), c.form) << c.address;
        // There is no written form to read back.
        if (c.form == "-")
            continue;
        std::string problem;
        // The list must hold exactly one address; an unquoted "a,b" would come back as two.
        EXPECT_EQ(read_address_list(c.form, &problem), std::vector<std::string>{c.address}) << c.form << problem;
    }
}

TEST(postfix_addresses, an_address_that_does_not_fit_is_not_half_written)
{
    static reply_buffer reply;
    reply_begin(&reply, "OK ");
    // "OK " takes 3 bytes and the filler all but 5 of the rest, so 5 bytes stay free.
    std::string filler(reply_max - 3 - 5, 'f');
    ASSERT_EQ(reply_append(&reply, filler.data(), filler.size()), 1);
    EXPECT_EQ(append_postfix_address(&reply, "a b"), 1); // 5 bytes: exactly to the end
    EXPECT_EQ(reply.length, reply_max);
    // The buffer is full now, so the same starting point is built again.
    reply_begin(&reply, "OK ");
    ASSERT_EQ(reply_append(&reply, filler.data(), filler.size()), 1);
    // Two blanks and the quotes make 6 bytes against 5 free, so the call returns 0.
    EXPECT_EQ(append_postfix_address(&reply, "a  b"), 0);
}

} // namespace
