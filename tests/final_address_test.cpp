// Final recipients in the one form every route hands on, which an MTA's parser reads back as exactly that address.
#include "router/router.h"
#include "support/address_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string form_of(const char *user, const char *domain)
{
    char user_copy[final_address_size];
    char domain_copy[final_address_size];
    std::snprintf(user_copy, sizeof user_copy, "%s", user);
    std::snprintf(domain_copy, sizeof domain_copy, "%s", domain);
    recipient rcpt{nullptr, user_copy, domain_copy};
    char out[final_address_size];
    std::size_t length = final_address(&rcpt, out, sizeof out);
    if (length == 0)
        return "-";
    EXPECT_EQ(length, std::strlen(out));
    return out;
}

// A target (the whole address in the user, no domain) and an outside address from an alias
// value (split at its first '@') must come out alike.
std::string target_form(const std::string &address)
{
    return form_of(address.c_str(), "");
}

std::string outside_form(const std::string &address)
{
    std::size_t at = address.find('@');
    // An alias address without a domain of its own takes the recipient's and is mapped.
    if (at == std::string::npos || at + 1 == address.size())
        return target_form(address);
    return form_of(address.substr(0, at).c_str(), address.substr(at + 1).c_str());
}

TEST(final_address, written_so_that_it_reads_back_as_that_one_address)
{
    struct {
        std::string address;
        std::string form; // "-": no form, every route refuses it
    } cases[] = {
        {"jsmith", "jsmith"},
        {"j.smith@isp.example", "j.smith@isp.example"},
        {"a+b-c_d=e/f?g^h{i}j|k~l!m#n$o%p&q'r*s`t@isp.example", "a+b-c_d=e/f?g^h{i}j|k~l!m#n$o%p&q'r*s`t@isp.example"},
        {"-dash", "-dash"},
        {"we ird@x.org", "\"we ird\"@x.org"},
        {"a,b@isp.example", "\"a,b\"@isp.example"},
        // '#' first is a comment to Exim's redirect data; inside it is atext like any other.
        {"#ext@remote.org", "\"#ext\"@remote.org"},
        {"a#b@remote.org", "a#b@remote.org"},
        {"(c)user@isp.example", "\"(c)user\"@isp.example"},
        {"<a>@isp.example", "\"<a>\"@isp.example"},
        {"say\"hi\"@isp.example", "\"say\\\"hi\\\"\"@isp.example"},
        {"[a]@isp.example", "\"[a]\"@isp.example"},
        {".lead@isp.example", "\".lead\"@isp.example"},
        {"trail.@isp.example", "\"trail.\"@isp.example"},
        {"x@y@isp.example", "\"x@y\"@isp.example"},
        {"@isp.example", "\"\"@isp.example"},
        {"box@[192.0.2.7]", "box@[192.0.2.7]"},
        {"box@[IPv6:2001:db8::1]", "box@[IPv6:2001:db8::1]"},
        {"j\xc3\xbcrgen@m\xc3\xbcnchen.example", "j\xc3\xbcrgen@m\xc3\xbcnchen.example"},
        // No quoting makes an MTA read these as the one address that the maps name. Without a
        // domain, a quoted local part is unquoted by Exim's redirect data and read anew.
        {"", "-"},
        {"sue smith", "-"},
        {"#u", "-"},
        {"a;b:c", "-"},
        {"back\\slash", "-"},
        {"a..b", "-"},
        {"joe@", "-"},
        {"joe@bad domain", "-"},
        {"joe@bad,domain", "-"},
        {"joe@.example", "-"},
        {"joe@ex..ample", "-"},
        {"joe@[bad literal]", "-"},
        {"joe@[a]b", "-"},
        {"joe@x(y)", "-"},
        {"a\tb@isp.example", "-"},
        {"jo\re@isp.example", "-"},
        {"jo\x7f"
         "e",
         "-"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(target_form(c.address), c.form) << c.address;
        EXPECT_EQ(outside_form(c.address), c.form) << c.address;
        EXPECT_EQ(final_form_fault(c.address.c_str()) == nullptr, c.form != "-") << c.address;
        if (c.form == "-")
            continue;
        std::string problem;
        EXPECT_EQ(read_address_list(c.form, &problem), std::vector<std::string>{c.address}) << c.form << problem;
    }
}

TEST(final_address, the_fault_names_what_no_form_can_say)
{
    EXPECT_STREQ(final_form_fault("jo\re@isp.example"), "control character");
    EXPECT_STREQ(final_form_fault("joe@bad domain"), "invalid domain");
    EXPECT_STREQ(final_form_fault("joe@"), "invalid domain");
    EXPECT_STREQ(final_form_fault(""), "empty target");
    EXPECT_STREQ(final_form_fault("sue smith"), "quoted local part without a domain");
}

// A form that would not fit the caller's buffer is no form: 0, and nothing written past the end.
TEST(final_address, a_form_that_does_not_fit_is_refused_within_the_buffer)
{
    char out[32];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(quote_string("a b", 3, out, 6), 5U); // "a b" and the NUL: exactly 6 bytes
    EXPECT_STREQ(out, "\"a b\"");
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(quote_string("a  b", 4, out, 6), 0U);
    EXPECT_EQ(out[6], 'x');
    char user[] = "a,b";
    char domain[] = "isp.example";
    recipient rcpt{nullptr, user, domain};
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(final_address(&rcpt, out, 17), 0U); // "a,b"@isp.example needs 18 with its NUL
    EXPECT_EQ(out[17], 'x');
    EXPECT_EQ(final_address(&rcpt, out, 18), 17U);
    EXPECT_STREQ(out, "\"a,b\"@isp.example");
}

} // namespace
