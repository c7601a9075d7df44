// The socketmap tests' map tree and its keys.
#include "socketmap_tree.h"

#include <cstring>

map_tree socketmap_tree()
{
    map_tree tree;
    tree.domains = {
        {"alpha.test", "10.0.0.1"}, {"beta.test", "10.0.0.1"}, {"gamma.test", "10.0.0.2"}, {"delta.test", "10.0.0.3"}};
    tree.users = {
        {"joe@alpha.test", "jsmith"},
        {"joe+tag@alpha.test", "tagbox"},
        {"mary@alpha.test", "mary.jones@isp.example"},
        {"sue@alpha.test", "sue smith"},
        {"weird@alpha.test", "o,d\"d\\x@isp.example"},
        {"paren@alpha.test", "(p)<q>@isp.example"},
        {"semi@alpha.test", "a;b:c"},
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
