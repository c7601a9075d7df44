// Lists at and over the limits of one answer: inline up to them, past them one address of the pipe route.
#include "session.h"
#include "socketmap_tree.h"

#include "support/run.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using strings = std::vector<std::string>;

// A member address of exactly length bytes, numbered so that the members sort in their order.
std::string member(int number, std::size_t length)
{
    char head[16];
    std::snprintf(head, sizeof head, "m%04d", number);
    std::string domain = "@o.example";
    return head + std::string(length - 5 - domain.size(), 'x') + domain;
}

// An alias of big.test whose expansion is exactly these members.
map_tree list_tree(const std::string &alias, const strings &members)
{
    map_entries entries;
    add_list_alias(&entries, alias, members, "s");
    map_tree tree;
    tree.domains = {{"big.test", "10.0.0.9"}};
    tree.users = {{"joe@big.test", "jsmith"}};
    tree.aliases = {{"10.0.0.9", entries}};
    return tree;
}

strings members_of_length(int count, std::size_t length)
{
    strings members;
    for (int i = 0; i < count; i++)
        members.push_back(member(i, length));
    return members;
}

// count members whose reply "OK a,b,..." is exactly payload bytes long.
strings members_for_payload(int count, std::size_t payload)
{
    std::size_t address_bytes = payload - 3 - static_cast<std::size_t>(count - 1);
    std::size_t base = address_bytes / static_cast<std::size_t>(count);
    std::size_t longer = address_bytes % static_cast<std::size_t>(count);
    strings members;
    for (int i = 0; i < count; i++)
        members.push_back(member(i, base + (static_cast<std::size_t>(i) < longer ? 1 : 0)));
    return members;
}

// The pipe route delivers what vdrelay lists for the local part that pipe(8) hands it.
void expect_pipe_route(const reply &r, const std::string &local_part, const strings &members)
{
    std::string problem;
    strings addresses = read_address_list(r.payload.substr(3), &problem);
    EXPECT_EQ(problem, "");
    ASSERT_EQ(addresses, strings{local_part + "@vdrelay.invalid"});
    EXPECT_EQ(vdrelay_list(local_part), members);
}

struct limit_case {
    std::string what;
    strings members;
    bool inline_answer;
};

TEST(big_lists, at_and_over_the_limits)
{
    const limit_case cases[] = {
        {"900 addresses", members_of_length(900, 20), true},
        {"901 addresses", members_of_length(901, 20), false},
        {"a reply of 90,000 bytes", members_for_payload(800, 90000), true},
        {"a reply of 90,001 bytes", members_for_payload(800, 90001), false},
        {"900 addresses in 90,000 bytes", members_for_payload(900, 90000), true},
    };
    for (const limit_case &c : cases) {
        install_tree(list_tree("list", c.members));
        EXPECT_EQ(vdrelay_list("list@big.test"), c.members) << c.what;
        socketmap_session session;
        reply r = session.ask("address", "List@Big.TEST");
        ASSERT_TRUE(r.received) << c.what << ": " << r.problem.substr(0, 200);
        if (c.inline_answer) {
            EXPECT_EQ(r.payload.size(), 3 + comma_joined(c.members).size()) << c.what;
            EXPECT_EQ(r.payload, "OK " + comma_joined(c.members)) << c.what;
        } else {
            EXPECT_EQ(r.payload, "OK \"list@big.test\"@vdrelay.invalid") << c.what;
            expect_pipe_route(r, "list@big.test", c.members);
        }
        // The pipe route's own address is no address of a virtual domain.
        EXPECT_EQ(session.ask("address", "\"list@big.test\"@vdrelay.invalid").payload, "NOTFOUND ") << c.what;
        EXPECT_EQ(session.ask("address", "list@big.test@vdrelay.invalid").payload, "NOTFOUND ") << c.what;
        EXPECT_EQ(session.ask("address", "joe@big.test").payload, "OK jsmith") << c.what;
        EXPECT_EQ(session.finish(), 0) << c.what;
        EXPECT_EQ(session.take_log(), strings{}) << c.what;
    }
}

// A key that needs escapes in its quoted string comes back unquoted as the same key.
TEST(big_lists, the_pipe_route_quotes_the_key)
{
    strings members = members_of_length(1000, 20);
    for (const std::string user : {"we\"ird", "back\\slash", "two words", "dot."}) {
        install_tree(list_tree(user, members));
        socketmap_session session;
        reply r = session.ask("address", user + "@BIG.test");
        std::string local_part = user + "@big.test";
        std::string escaped;
        for (char c : local_part)
            escaped += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        EXPECT_EQ(r.payload, "OK \"" + escaped + "\"@vdrelay.invalid") << user;
        expect_pipe_route(r, local_part, members);
        EXPECT_EQ(session.finish(), 0);
    }
}

} // namespace
