// Address parsing, the table and list moves, and the listing line.
#include "router/router.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Checks address parsing, lower-casing and the moves between the recipient table and the work
// list. parse returns its result by value in this struct, so the parser's strings can be freed
// before any check runs. The container tests work on the globals rcpt_table, rcpt_count and
// work_list and must leave them empty, since the next test starts from what it finds there.
struct parsed {
    int ok;
    std::string user, domain, text_after;
};

parsed parse(const std::string &address)
{
    // parse_address takes writable text, so it gets a NUL-terminated copy and the test can look at
    // that copy afterwards.
    std::vector<char> text(address.begin(), address.end());
    text.push_back('\0');
    // The zeroed fields let "<null>" tell a field that was never set from an empty string.
    recipient rcpt{};
    int ok = parse_address(&rcpt, text.data());
    parsed p{ok, rcpt.user ? rcpt.user : "<null>", rcpt.domain ? rcpt.domain : "<null>", text.data()};
    std::free(rcpt.user);
    std::free(rcpt.domain);
    return p;
}

TEST(parse_address, splits_and_lowercases)
{
    std::string a128 = std::string(120, 'a') + "@d.co.uk"; // 128 characters
    // An '@' decides whether the user is lowercased: "NoDomain" keeps its capitals while "Bob@"
    // becomes "bob". The first '@' splits, so "a@b@C" gives "a" and "b@c".
    struct {
        std::string address, user, domain;
    } cases[] = {
        {"Joe@Example.COM", "joe", "example.com"},
        {"NoDomain", "NoDomain", ""},
        {"", "", ""},
        {"@", "", ""},
        {"Bob@", "bob", ""},
        {"a@b@C", "a", "b@c"},
        {"\xC3\x89mile@D", "\xC3\x89mile", "d"},
        {a128, std::string(120, 'a'), "d.co.uk"},
    };
    for (const auto &c : cases) {
        parsed p = parse(c.address);
        EXPECT_EQ(p.ok, 1) << c.address;
        EXPECT_EQ(p.user, c.user) << c.address;
        EXPECT_EQ(p.domain, c.domain) << c.address;
        EXPECT_EQ(p.text_after, c.address) << "the caller's text is restored";
    }
}

TEST(parse_address, refuses_over_128_characters)
{
    std::string a129 = std::string(121, 'a') + "@d.co.uk";
    ::testing::internal::CaptureStderr();
    // The refusal is expected on stderr in test mode; the flag is global, so it is cleared again
    // right after the call.
    test_mode = 1;
    parsed p = parse(a129);
    test_mode = 0;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Address too long: " + a129.substr(0, 128) + "...\n");
    EXPECT_EQ(p.ok, 0);
    EXPECT_EQ(p.user, "<null>");
    // Unlike a successful parse, a refusal leaves the caller's text cut to 128 characters.
    EXPECT_EQ(p.text_after, a129.substr(0, 128));
}

TEST(lowercase, only_ascii_capitals_change)
{
    // '@' and '[' are the direct neighbours of 'A' and 'Z', so a range that is off by one shows up
    // here.
    char text[] = "AZaz09@[\\]^_`\x80\xC0\xFF";
    lowercase(text);
    EXPECT_STREQ(text, "azaz09@[\\]^_`\x80\xC0\xFF");
}

void fill_table(const std::vector<std::pair<const char *, const char *>> &entries)
{
    rcpt_count = static_cast<int>(entries.size());
    rcpt_table = static_cast<recipient *>(zalloc(sizeof(recipient) * entries.size()));
    for (std::size_t i = 0; i < entries.size(); i++) {
        rcpt_table[i].user = copy_string(entries[i].first);
        rcpt_table[i].domain = copy_string(entries[i].second);
    }
}

TEST(containers, table_and_list_moves_keep_order_and_strings)
{
    fill_table({{"a", "x"}, {"b", ""}, {"c", "y"}});
    // Keeps the address of the string to prove that both moves hand over the same block.
    char *user_b = rcpt_table[1].user;
    table_to_list();
    EXPECT_EQ(rcpt_table, nullptr);
    EXPECT_EQ(rcpt_count, 0);
    ASSERT_NE(work_list, nullptr);
    EXPECT_EQ(work_list->next->user, user_b) << "strings move, they are not copied";
    ::testing::internal::CaptureStdout();
    // The entry with an empty domain prints as "b", without an '@'.
    print_list(work_list);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a@x\nb\nc@y\n");

    list_to_table();
    EXPECT_EQ(work_list, nullptr);
    ASSERT_EQ(rcpt_count, 3);
    EXPECT_EQ(rcpt_table[1].user, user_b);
    // Links from the list stage must not survive in the table.
    for (int i = 0; i < rcpt_count; i++)
        EXPECT_EQ(rcpt_table[i].next, nullptr);
    ::testing::internal::CaptureStdout();
    print_table();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a@x\nb\nc@y\n");

    // Goes back to a list so that free_list can release the strings.
    table_to_list();
    free_list(&work_list);
    EXPECT_EQ(work_list, nullptr);
    // A second call on the emptied list must do no harm.
    free_list(&work_list);
    EXPECT_EQ(work_list, nullptr);
}

TEST(containers, empty_table_and_list)
{
    // With work_list null this must give a count of zero, and the printers must then write
    // nothing.
    list_to_table();
    EXPECT_EQ(rcpt_count, 0);
    ::testing::internal::CaptureStdout();
    print_table();
    print_list(nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    table_to_list();
    EXPECT_EQ(work_list, nullptr);
}

} // namespace
