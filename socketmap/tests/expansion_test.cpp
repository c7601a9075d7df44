// Postfix's re-expansion counted: an answer whose addresses Postfix expands again past the limit takes the pipe route.
#include "session.h"
#include "socketmap_tree.h"

#include "support/run.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using strings = std::vector<std::string>;

std::string numbered(const char *prefix, int number)
{
    char text[32];
    std::snprintf(text, sizeof text, "%s%03d", prefix, number);
    return text;
}

// An alias whose expansion is exactly these members.
void add_list(map_entries *aliases, const std::string &name, const strings &members)
{
    add_list_alias(aliases, name, members, name + "-part");
}

// a.test, b.test and c.test on IP addresses of their own. all@a.test is an alias of the users
// u000... of a.test; each user is mapped to x000...@b.test, an alias of `fanout` outside
// addresses (or, with fanout 0, no address b.test knows); `outside` more outside addresses go
// into all@a.test as they are.
map_tree fan_tree(int users, int fanout, int outside)
{
    map_tree tree;
    tree.domains = {{"a.test", "10.0.0.30"}, {"b.test", "10.0.0.31"}, {"c.test", "10.0.0.32"}};
    map_entries a_aliases;
    map_entries b_aliases;
    strings members;
    for (int i = 0; i < users; i++) {
        members.push_back(numbered("u", i));
        tree.users.emplace_back(numbered("u", i) + "@a.test", numbered("x", i) + "@b.test");
        strings fan;
        for (int k = 0; k < fanout; k++)
            fan.push_back(numbered("x", i) + "-" + std::to_string(k) + "@o.example");
        if (fanout > 0)
            add_list(&b_aliases, numbered("x", i), fan);
    }
    for (int i = 0; i < outside; i++)
        members.push_back(numbered("o", i) + "@o.example");
    add_list(&a_aliases, "all", members);
    tree.aliases = {{"10.0.0.30", a_aliases}, {"10.0.0.31", b_aliases}};
    return tree;
}

std::string pipe_route(const std::string &key)
{
    return "OK \"" + key + "\"@vdrelay.invalid";
}

// Expansions just within and just past 900 addresses, as Postfix counts them: each x@b.test of
// the answer is asked again and replaced by its fan-out.
TEST(expansion, what_postfix_expands_again_is_counted)
{
    struct {
        std::string what;
        int users, fanout, outside;
        bool inline_answer;
    } cases[] = {
        {"900 users, each a target of 2 addresses", 900, 2, 0, false},
        {"450 users, each a target of 2 addresses", 450, 2, 0, true},
        {"451 users, each a target of 2 addresses", 451, 2, 0, false},
        {"300 users, each a target of 3 addresses", 300, 3, 0, true},
        {"301 users, each a target of 3 addresses", 301, 3, 0, false},
        {"900 users, each a target b.test does not know", 900, 0, 0, true},
        {"1 user of 2 addresses and 898 outside addresses", 1, 2, 898, true},
        {"1 user of 2 addresses and 899 outside addresses", 1, 2, 899, false},
        {"1 user of 900 addresses", 1, 900, 0, true},
    };
    for (const auto &c : cases) {
        install_tree(fan_tree(c.users, c.fanout, c.outside));
        strings list = vdrelay_list("all@a.test");
        ASSERT_EQ(list.size(), static_cast<std::size_t>(c.users + c.outside)) << c.what;
        socketmap_session session;
        reply r = session.ask("address", "All@a.test");
        ASSERT_TRUE(r.received) << c.what << ": " << r.problem;
        EXPECT_EQ(r.payload, c.inline_answer ? "OK " + comma_joined(list) : pipe_route("all@a.test")) << c.what;
        // What Postfix asks next is answered as always: each target with its own fan-out.
        if (c.fanout > 0) {
            EXPECT_EQ(session.ask("address", "x000@b.test").payload, "OK " + comma_joined(vdrelay_list("x000@b.test")))
                << c.what;
        }
        EXPECT_EQ(session.finish(), 0) << c.what;
        EXPECT_EQ(session.take_log(), strings{}) << c.what;
    }
}

// Targets of targets are counted as Postfix reaches them; an answer that is the pipe route's
// address counts as that one address; an address that expands into itself, and a loop of targets,
// end the count.
TEST(expansion, targets_of_targets_self_and_loops)
{
    map_tree tree = fan_tree(0, 0, 0);
    map_entries b_aliases;
    map_entries c_aliases;
    strings wide;
    for (int i = 0; i < 901; i++)
        wide.push_back(numbered("w", i) + "@o.example");
    add_list(&b_aliases, "wide", wide);
    strings three = {"t1@o.example", "t2@o.example", "t3@o.example"};
    add_list(&c_aliases, "three", three);
    // mid@b.test: 451 users of b.test, each mapped to an alias of 2 of c.test: 902 addresses.
    strings mid;
    for (int i = 0; i < 451; i++) {
        mid.push_back(numbered("y", i));
        tree.users.emplace_back(numbered("y", i) + "@b.test", numbered("z", i) + "@c.test");
        c_aliases.emplace_back(numbered("z", i),
                               numbered("z", i) + "-1@o.example, " + numbered("z", i) + "-2@o.example");
    }
    add_list(&b_aliases, "mid", mid);
    tree.aliases = {{"10.0.0.31", b_aliases}, {"10.0.0.32", c_aliases}};
    // chain: a user of a.test mapped to a user of b.test, mapped to an alias of c.test of 3.
    strings chain300;
    strings chain301;
    for (int i = 0; i < 301; i++) {
        tree.users.emplace_back(numbered("u", i) + "@a.test", numbered("v", i) + "@b.test");
        tree.users.emplace_back(numbered("v", i) + "@b.test", "three@c.test");
        (i < 300 ? chain300 : chain301).push_back(numbered("u", i));
    }
    chain301.insert(chain301.begin(), chain300.begin(), chain300.end());
    map_entries a_aliases;
    add_list(&a_aliases, "chain300", chain300);
    add_list(&a_aliases, "chain301", chain301);
    tree.aliases.emplace_back("10.0.0.30", a_aliases);
    tree.users.emplace_back("towide@a.test", "wide@b.test");
    tree.users.emplace_back("tomid@a.test", "mid@b.test");
    tree.users.emplace_back("me@a.test", "Me@A.test");
    tree.users.emplace_back("ping@a.test", "pong@b.test");
    tree.users.emplace_back("pong@b.test", "ping@a.test");
    install_tree(tree);

    struct {
        std::string key;
        std::string payload;
    } cases[] = {
        // 300 chains of u -> v -> three: 900 addresses; 301: 903.
        {"chain300@a.test", "OK " + comma_joined(vdrelay_list("chain300@a.test"))},
        {"chain301@a.test", pipe_route("chain301@a.test")},
        // wide@b.test is answered with the pipe route's address: one address for Postfix.
        {"towide@a.test", "OK wide@b.test"},
        {"wide@b.test", pipe_route("wide@b.test")},
        {"tomid@a.test", "OK mid@b.test"},
        {"mid@b.test", pipe_route("mid@b.test")},
        {"y000@b.test", "OK z000@c.test"},
        {"me@a.test", "OK Me@A.test"},
        {"ping@a.test", "OK pong@b.test"},
        {"pong@b.test", "OK ping@a.test"},
    };
    socketmap_session session;
    for (const auto &c : cases)
        EXPECT_EQ(session.ask("address", c.key).payload, c.payload) << c.key;
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(session.take_log(), strings{});
}

// The routes that count Postfix's expansion leave no record of their own: Postfix asks for those
// addresses itself, and those requests log what is wrong with them.
TEST(expansion, only_the_asked_key_leaves_records)
{
    map_tree tree = fan_tree(2, 0, 0);
    // x000@b.test is an alias that loops; x001@b.test names a user b.test does not have.
    tree.aliases[1].second = {{"x000", "x000"}, {"x001", "nobody"}};
    install_tree(tree);
    socketmap_session session;
    EXPECT_EQ(session.ask("address", "all@a.test").payload, "OK x000@b.test,x001@b.test");
    EXPECT_EQ(session.take_log(), strings{});
    EXPECT_EQ(session.ask("address", "x001@b.test").payload, "NOTFOUND ");
    EXPECT_EQ(session.take_log(), strings{"x001@b.test: User nobody does not exist in virtual domain b.test."});
    EXPECT_EQ(session.finish(), 0);
}

} // namespace

namespace {

// A chain of targets of `length` users of a.test, each mapped to the next, the last to an
// outside address.
void add_chain(map_tree *tree, const char *name, int length)
{
    for (int i = 0; i < length; i++) {
        std::string next = i + 1 < length ? numbered(name, i + 1) + "@a.test" : std::string("end@o.example");
        tree->users.emplace_back(numbered(name, i) + "@a.test", next);
    }
}

// `count` users u...@a.test, each mapped through users of b.test, c.test and d.test to an outside
// address: three addresses routed again each, one address reached.
void add_three_step_chains(map_tree *tree, const std::string &alias, int count)
{
    strings members;
    for (int i = 0; i < count; i++) {
        members.push_back(numbered("u", i));
        tree->users.emplace_back(numbered("u", i) + "@a.test", numbered("v", i) + "@b.test");
        tree->users.emplace_back(numbered("v", i) + "@b.test", numbered("w", i) + "@c.test");
        tree->users.emplace_back(numbered("w", i) + "@c.test", numbered("y", i) + "@d.test");
        tree->users.emplace_back(numbered("y", i) + "@d.test", numbered("z", i) + "@o.example");
    }
    add_list(&tree->aliases[0].second, alias, members);
}

} // namespace

// The count ends whatever the tree: targets of targets nested more than 900 deep (cleanup stops at
// 1000 nested lookups), or more than 1,800 addresses to route again, take the pipe route.
TEST(expansion, the_count_is_bounded)
{
    map_tree tree = fan_tree(0, 0, 0);
    tree.domains.emplace_back("d.test", "10.0.0.33");
    add_chain(&tree, "c", 901);
    add_chain(&tree, "k", 902);
    add_three_step_chains(&tree, "routes1800", 600);
    tree.users.emplace_back("u600@a.test", "v600@b.test");
    tree.users.emplace_back("v600@b.test", "w600@c.test");
    tree.users.emplace_back("w600@c.test", "y600@d.test");
    tree.users.emplace_back("y600@d.test", "z600@o.example");
    std::string all600;
    for (const auto &[name, value] : tree.aliases[0].second) {
        if (name == "routes1800")
            all600 = value;
    }
    tree.aliases[0].second.emplace_back("routes1803", all600 + ",u600");
    install_tree(tree);
    socketmap_session session;
    EXPECT_EQ(session.ask("address", "c000@a.test").payload, "OK c001@a.test");
    EXPECT_EQ(session.ask("address", "k000@a.test").payload, pipe_route("k000@a.test"));
    EXPECT_EQ(session.ask("address", "routes1800@a.test").payload,
              "OK " + comma_joined(vdrelay_list("routes1800@a.test")));
    EXPECT_EQ(session.ask("address", "routes1803@a.test").payload, pipe_route("routes1803@a.test"));
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(session.take_log(), strings{});
}
