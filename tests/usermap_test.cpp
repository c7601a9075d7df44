// Virtual user mapping end to end: targets, their limits, and recipients outside the virtual domains.
#include "support/maps.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using strings = std::vector<std::string>;

map_tree user_tree(const map_entries &users)
{
    map_tree tree;
    tree.domains = {{"d.com", "10.0.0.1"}, {"e.com", "10.0.0.2"}};
    tree.users = users;
    tree.aliases = {{"10.0.0.1", {{"ext", "sue@outside.org, Zed@Outside.org"}}}};
    return tree;
}

TEST(user_mapping, targets)
{
    // 127 characters still pass as a target; the refusals test below has 128 turned down.
    std::string t127(127, 't');
    install_tree(user_tree({{"joe@d.com", t127},
                            {"full@d.com", "joe@e.com"},
                            {"joe@e.com", "never-mapped-twice"},
                            {"one@d.com", "same"},
                            {"two@e.com", "same"}}));
    struct {
        strings args;
        std::string out;
    } cases[] = {
        {{"joe@d.com"}, t127 + "\n"},
        {{"full@d.com"}, "joe@e.com\n"},
        {{"one@d.com", "two@e.com"}, "same\n"},
        {{"ext@d.com"}, "sue@outside.org\nzed@outside.org\n"},
    };
    for (const auto &c : cases) {
        strings args = {"-t"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = run_vdrelay(args);
        EXPECT_EQ(r.exit_status, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
    // Without -t the targets reach sendmail, each as its own argument after "--".
    install_sendmail_stub();
    run_vdrelay({"full@d.com", "ext@d.com"});
    EXPECT_EQ(sendmail_argv(), (strings{"sendmail", "-i", "--", "joe@e.com", "sue@outside.org", "zed@outside.org"}));
}

TEST(user_mapping, refusals)
{
    // Three lengths, two outcomes: 128 and 256 are found but too long for a target, while a value
    // of 257 is over what the map lookup returns, so user c counts as unknown.
    std::string t128(128, 'x');
    std::string t256(256, 'y');
    std::string t257(257, 'z');
    install_tree(user_tree(
        {{"a@d.com", t128}, {"b@d.com", t256}, {"c@d.com", t257}, {"ok@d.com", "fine"}, {"empty@d.com", ""}}));
    struct {
        strings args;
        std::string message;
    } cases[] = {
        {{"a@d.com"}, "User a@d.com mapped to invalid string:\nGot: " + t128 + "..."},
        {{"b@d.com"}, "User b@d.com mapped to invalid string:\nGot: " + t256.substr(0, 128) + "..."},
        {{"c@d.com"}, "User c does not exist in virtual domain d.com."},
        {{"ok@d.com", "nobody@d.com"}, "User nobody does not exist in virtual domain d.com."},
        // An MTA reads no address in an empty one: it would be dropped or bounced after the hand-off.
        {{"empty@d.com"}, "User empty@d.com mapped to invalid string, empty target"},
    };
    for (const auto &c : cases) {
        for (const char *mode : {"-t", "-d"}) {
            strings args = {mode};
            args.insert(args.end(), c.args.begin(), c.args.end());
            run_result r = run_vdrelay(args);
            EXPECT_EQ(r.exit_status, 67) << c.message;
            EXPECT_EQ(r.err, c.message + "\n");
            EXPECT_EQ(r.out.find("Mapped list"), std::string::npos) << "nothing after the failing stage";
            // Comparing whole lists also proves that the error is logged exactly once.
            EXPECT_EQ(syslog_texts(r), strings{c.message});
        }
    }
}

TEST(user_mapping, a_missing_user_map_refuses_every_virtual_user)
{
    map_tree tree = user_tree({});
    install_tree(tree);
    // The domain map stays, so d.com is still virtual and the user lookup is what fails.
    std::filesystem::remove(vuser_map_path());
    // With a stub in place, sendmail_ran() being false means that vdrelay never started it.
    install_sendmail_stub();
    run_result r = run_vdrelay({"joe@d.com"}, with_stdin("message\n"));
    EXPECT_EQ(r.exit_status, 67);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(syslog_texts(r), strings{"User joe does not exist in virtual domain d.com."});
    EXPECT_FALSE(sendmail_ran());
}

} // namespace
