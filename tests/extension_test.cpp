// Address extensions ("-x"): the whole user is looked up first, then the user before its extension.
#include "support/maps.h"
#include "support/run.h"

#include <gtest/gtest.h>

namespace {

using strings = std::vector<std::string>;

map_tree extension_tree()
{
    map_tree tree;
    tree.domains = {{"d.com", "10.0.0.1"}};
    tree.users = {{"joe@d.com", "jsmith"},
                  {"joe+tag@d.com", "tagbox"},
                  {"sue@d.com", "sue-box"},
                  {"+lead@d.com", "lead-box"},
                  {"ann@d.com", "ann-box"}};
    tree.aliases = {
        {"10.0.0.1", {{"team", "joe+x, sue"}, {"info", "joe"}, {"info+news", "ann"}, {"ext", "bob+x@outside.org"}}}};
    return tree;
}

TEST(extensions, whole_user_first_then_the_base)
{
    install_tree(extension_tree());
    struct {
        std::string chars;
        strings addresses;
        std::string out;
    } cases[] = {
        {"+", {"joe+tag@d.com"}, "tagbox\n"},   // the whole user is a virtual user of its own
        {"+", {"joe+other@d.com"}, "jsmith\n"}, // no such user: the name before the extension
        {"+", {"Joe+Other@D.com"}, "jsmith\n"}, // looked up in lower case, as any address
        {"+", {"joe+a+b@d.com"}, "jsmith\n"},   // the extension begins at the first delimiter
        {"+", {"+lead@d.com"}, "lead-box\n"},   // a leading delimiter is part of the name
        {"+", {"+lead+x@d.com"}, "lead-box\n"},
        {"+", {"team+x@d.com"}, "jsmith\nsue-box\n"}, // an alias's base, and an extension in its value
        {"+", {"info+news@d.com"}, "ann-box\n"},      // the whole user is an alias of its own
        {"+", {"info+other@d.com"}, "jsmith\n"},
        {"+", {"ext+y@d.com"}, "bob+x@outside.org\n"},                   // outside addresses are not looked up
        {"+", {"joe@d.com", "joe+x@d.com", "info+y@d.com"}, "jsmith\n"}, // one mailbox, once
        {"-+", {"sue-b@d.com"}, "sue-box\n"},                            // several delimiters: the first that occurs
        {"-+", {"joe-x+y@d.com"}, "jsmith\n"},
        {"+", {"sue-b@d.com"}, ""},    // '-' is no delimiter here
        {"", {"joe+other@d.com"}, ""}, // without -x there are no extensions
        {"+", {"nobody+x@d.com"}, ""},
    };
    for (const auto &c : cases) {
        strings args = {"-t"};
        if (!c.chars.empty())
            args.insert(args.end(), {"-x", c.chars});
        args.insert(args.end(), c.addresses.begin(), c.addresses.end());
        std::string shown = ::testing::PrintToString(args);
        run_result r = run_vdrelay(args);
        EXPECT_EQ(r.exit_status, c.out.empty() ? 67 : 0) << shown << r.err;
        EXPECT_EQ(r.out, c.out) << shown;
    }
}

// A refusal names the address as the MTA gave it, extension and all.
TEST(extensions, refusal_names_the_whole_user)
{
    install_tree(extension_tree());
    run_result r = run_vdrelay({"-t", "-x", "+", "nobody+x@d.com"});
    EXPECT_EQ(r.err, "User nobody+x does not exist in virtual domain d.com.\n");
    EXPECT_EQ(syslog_texts(r), strings{"User nobody+x does not exist in virtual domain d.com."});
}

TEST(extensions, the_extension_never_reaches_sendmail)
{
    install_tree(extension_tree());
    install_sendmail_stub();
    run_result r = run_vdrelay({"-x", "+", "-f", "s@x.org", "--", "joe+x@d.com", "team+y@d.com", "ext@d.com"},
                               with_stdin("message\n"));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(sendmail_argv(),
              (strings{"sendmail", "-i", "-f", "s@x.org", "--", "jsmith", "sue-box", "bob+x@outside.org"}));
}

} // namespace
