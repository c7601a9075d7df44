// The socketmap tests' map tree and its keys.
#include "socketmap_tree.h"

#include "support/run.h"

#include <gtest/gtest.h>

#include <cstring>

// Supplies the fixed map data that the socketmap tests install, the keys to look up in it, and
// helpers that get vdrelay's own answer in a comparable form. The keys are drawn from the same
// tree, so an entry added to a map is asked for without a second edit. vdrelay_list runs the
// program for one address, and comma_joined turns such a list into the single string a reply
// carries. add_list_alias extends an alias map before it is installed, for expansions too long for
// one value.
map_tree socketmap_tree()
{
    map_tree tree;
    tree.domains = {
        {"alpha.test", "10.0.0.1"}, {"beta.test", "10.0.0.1"}, {"gamma.test", "10.0.0.2"}, {"delta.test", "10.0.0.3"}};
    // The literals with a control byte are split because a hex escape takes every hex digit after
    // it: unsplit, the "e" would become part of the escape.
    tree.users = {
        {"joe@alpha.test", "jsmith"},
        {"joe+tag@alpha.test", "tagbox"},
        {"mary@alpha.test", "mary.jones@isp.example"},
        {"sue@alpha.test", "sue smith@isp.example"},
        {"weird@alpha.test", "o,d\"d\\x@isp.example"},
        {"paren@alpha.test", "(p)<q>@isp.example"},
        {"semi@alpha.test", "a;b:c@isp.example"},
        {"bare@alpha.test", "two words"},
        {"dots@alpha.test", "a..b@isp.example"},
        {"at@alpha.test", "x@y@isp.example"},
        {"literal@alpha.test", "box@[192.0.2.7]"},
        {"baddomain@alpha.test", "x@bad domain"},
        {"ctl@alpha.test", "jo\x01"
                           "e"},
        {"long@alpha.test", std::string(130, 'l')},
        {"joe@beta.test", "jbeta"},
        {"ann@gamma.test", "ann"},
        {"dash@gamma.test", "-dash"},
        {"eight@gamma.test", "j\xc3\xbcrgen@isp.example"},
        {"back@gamma.test", "joe@alpha.test"},
    };
    tree.aliases = {
        {"10.0.0.1",
         {{"info", "joe, sales@outside.example"},
          {"team", "info, mary, sue"},
          {"deep", "team"},
          {"loop1", "loop2"},
          {"loop2", "loop1"},
          {"self", "self"},
          {"ghost", "nobody"},
          {"ext", "joe+x, bob+y@outside.example"},
          {"crlf", "joe\r\nmary"},
          {"ctlalias", "jo\x02"
                       "e"},
          {"quote", "q\"x@outside.example, w\\x@outside.example"},
          {"dup", "joe, joe, info, JOE@alpha.test"},
          {"empty", ""},
          {"info+news", "mary"},
          {"toolong", "a" + std::string(130, 'b') + "@outside.example"},
          {"odd", "odd-alias@outside.example"}}},
        {"10.0.0.2", {{"all", "ann, dash, joe@alpha.test, info@beta.test, eight"}, {"cross", "team@alpha.test"}}},
    };
    return tree;
}

std::vector<std::string> socketmap_tree_keys()
{
    std::vector<std::string> keys;
    map_tree tree = socketmap_tree();
    for (const auto &[user, target] : tree.users)
        keys.push_back(user);
    // Both domains use the first alias entry, yet the results can differ: joe is a user in each,
    // mary only in alpha.test.
    for (const char *domain : {"alpha.test", "beta.test"}) {
        for (const auto &[user, value] : tree.aliases[0].second)
            keys.push_back(user + "@" + domain);
    }
    for (const auto &[user, value] : tree.aliases[1].second)
        keys.push_back(user + "@gamma.test");
    std::vector<std::string> others = {// Case, extensions, unknown users, other domains, malformed keys.
                                       "JOE@ALPHA.TEST",
                                       "Info@Beta.Test",
                                       "joe+foo@alpha.test",
                                       "Joe+Foo@Alpha.Test",
                                       "info+bar@alpha.test",
                                       "info+news@alpha.test",
                                       "nobody@alpha.test",
                                       "nobody+x@alpha.test",
                                       "nobody@delta.test",
                                       "someone@outside.example",
                                       "joe@alpha.test.example",
                                       "",
                                       "joe",
                                       "@alpha.test",
                                       "joe@",
                                       "+tag@alpha.test",
                                       "-dash@gamma.test",
                                       "\"joe\"@alpha.test",
                                       "a b@alpha.test",
                                       std::string(120, 'x') + "@alpha.test",
                                       std::string(129, 'x') + "@alpha.test",
                                       "sales@outside.example",
                                       "jsmith"};
    keys.insert(keys.end(), others.begin(), others.end());
    return keys;
}

void install_aged_tree(const map_tree &tree, tree_age age)
{
    install_tree(tree);
    // Waiting only makes sense after the install, since it is the new maps that must age.
    if (age == tree_age::settled)
        let_maps_settle();
}

// GoogleTest puts this in the test's name, so it must be unique for each age and hold only
// letters, digits and underscores.
std::string tree_age_name(const ::testing::TestParamInfo<tree_age> &info)
{
    return info.param == tree_age::settled ? "settled" : "just_built";
}

std::vector<std::string> vdrelay_list(const std::string &address)
{
    run_result r = run_vdrelay({"-t", "--", address});
    EXPECT_EQ(r.exit_status, 0) << address << r.err;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text ended by a newline becomes an entry: "a\nb\n" gives a and b, and empty output
    // gives an empty list.
    for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(r.out.substr(start, end - start));
    return lines;
}

std::string comma_joined(const std::vector<std::string> &addresses)
{
    std::string text;
    for (const std::string &address : addresses)
        text += (text.empty() ? "" : ",") + address;
    return text;
}

void add_list_alias(map_entries *aliases, const std::string &name, const std::vector<std::string> &members,
                    const std::string &sub_prefix)
{
    constexpr std::size_t alias_value_max = 1024;
    std::string top;
    std::string value;
    int subs = 0;
    // Stores the collected value under the next numbered name, adds that name to top and empties
    // value for the next group.
    auto close_sub = [&]() {
        std::string sub = sub_prefix + std::to_string(subs++);
        aliases->emplace_back(sub, value);
        top += (top.empty() ? "" : ",") + sub;
        value.clear();
    };
    for (const std::string &address : members) {
        // The 1 is for the comma: with 1000 bytes held, an address of 23 still fits and one of 24
        // starts a new group. It is counted for an empty value too, so a member may have at most
        // 1023 bytes.
        if (value.size() + 1 + address.size() > alias_value_max)
            close_sub();
        value += (value.empty() ? "" : ",") + address;
    }
    // Stores the last group, which the loop leaves open.
    close_sub();
    // There is just one level of sub-aliases, so their joined names must fit in one value as well:
    // 170 names of 5 bytes take 1019 bytes, 171 take 1025.
    EXPECT_LE(top.size(), alias_value_max);
    aliases->emplace_back(name, top);
}
