// Alias expansion end to end: passes, loops and their report, value splitting, limits and the map cache.
#include "support/maps.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using strings = std::vector<std::string>;

constexpr char loop_heading[] = "Alias loop detected in the following recipients:\n";

// Virtual domain d.com on 10.0.0.1; every user the tests route to in d.com maps to itself.
map_tree alias_tree(const map_entries &aliases)
{
    map_tree tree;
    tree.domains = {{"d.com", "10.0.0.1"}};
    for (const char *user : {"joe", "sue", "a", "b", "Bob", "bob", "other"})
        tree.users.emplace_back(std::string(user) + "@d.com", std::string(user) + "-box");
    tree.aliases = {{"10.0.0.1", aliases}};
    return tree;
}

// Aliases u0 -> u1 -> ... -> u<length>, and a mailbox for every user of the chain.
map_tree chain_tree(int length)
{
    map_entries aliases;
    for (int i = 0; i < length; i++)
        aliases.emplace_back("u" + std::to_string(i), "u" + std::to_string(i + 1));
    map_tree tree = alias_tree(aliases);
    for (int i = 0; i <= length; i++)
        tree.users.emplace_back("u" + std::to_string(i) + "@d.com", "box" + std::to_string(i));
    return tree;
}

run_result refused(const strings &args, const std::string &message)
{
    run_result r = run_vdrelay(args);
    EXPECT_EQ(r.exit_status, 67) << message;
    EXPECT_EQ(r.err, message + "\n");
    EXPECT_EQ(syslog_texts(r), strings{message});
    return r;
}

TEST(alias_passes, a_chain_of_19_aliases_fits_in_20_passes)
{
    install_tree(chain_tree(19));
    run_result r = run_vdrelay({"-d", "u0@d.com"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("\nAfter Alias Pass 19\nFinished list (no alias was found for these)\n"
                         "Remaining list for next alias pass\nu19@d.com\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("After Alias Pass 20"), std::string::npos) << "the pass that finishes writes nothing";
    EXPECT_EQ(run_vdrelay({"-t", "u0@d.com"}).out, "box19\n");
}

TEST(alias_passes, a_chain_of_20_aliases_is_a_loop)
{
    install_tree(chain_tree(20));
    run_result r = refused({"-d", "u0@d.com"}, std::string(loop_heading) + "u20@d.com\n");
    EXPECT_NE(r.out.find("\nAfter Alias Pass 20\n"), std::string::npos) << "the 20th pass is dumped";
    EXPECT_EQ(r.out.find("Aliased list before sort"), std::string::npos);
}

TEST(alias_passes, loops_are_reported_with_what_is_left)
{
    struct {
        map_entries aliases;
        std::string address, listed;
    } cases[] = {
        {{{"self", "self, joe"}}, "self@d.com", "self@d.com\njoe@d.com\n"},
        {{{"a", "b"}, {"b", "a"}}, "a@d.com", "a@d.com\n"},
        {{{"a", "b"}, {"b", "a"}}, "b@d.com", "b@d.com\n"},
    };
    for (const auto &c : cases) {
        install_tree(alias_tree(c.aliases));
        refused({"-t", c.address}, loop_heading + c.listed);
    }
}

TEST(alias_passes, the_loop_report_stops_after_passing_128_characters)
{
    // Lines of 17 characters: 49 + 4 * 17 = 117 goes on, 49 + 5 * 17 = 134 stops.
    map_tree tree;
    tree.domains = {{"loops.example", "10.0.0.1"}};
    tree.aliases = {{"10.0.0.1", {{"u0", "u0, u1, u2, u3, u4, u5, u6"}}}};
    install_tree(tree);
    refused({"-t", "u0@loops.example"}, std::string(loop_heading) +
                                            "u0@loops.example\nu1@loops.example\nu2@loops.example\n"
                                            "u3@loops.example\nu4@loops.example\n");
    // A report line can outgrow the message itself: it is cut, never written past its buffer.
    std::string domain(120, 'd');
    std::string user(128, 'u');
    tree.domains = {{domain, "10.0.0.1"}};
    tree.aliases = {{"10.0.0.1", {{"u", user}, {user, user}}}};
    install_tree(tree);
    run_result r = run_vdrelay({"-t", "u@" + domain});
    EXPECT_EQ(r.exit_status, 67);
    std::string report = loop_heading + user + "@" + domain + "\n";
    EXPECT_EQ(r.err, report.substr(0, 255) + "\n");
}

TEST(alias_values, addresses_in_a_value)
{
    install_tree(alias_tree({{"team", "Bob, Bob@,\tBob@Other.ORG ,, joe"},
                             {"lf", "a,b\n"},
                             {"crlf", "a\r\nb\r\n"},
                             {"lines", "\r\n a,\r\n\tjoe\n\n"}}));
    run_result r = run_vdrelay({"-d", "team@d.com"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("\nAliased list before sort\nBob@d.com\nbob@d.com\nbob@other.org\njoe@d.com\n\n"),
              std::string::npos)
        << r.out;
    // A value written from a file with CRLF line ends, or going on over lines: CR and LF separate
    // addresses, and no line end reaches sendmail.
    for (const char *alias : {"lf@d.com", "crlf@d.com"}) {
        r = run_vdrelay({"-d", alias});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(r.out.find("\nAliased list before sort\na@d.com\nb@d.com\n\n"), std::string::npos) << r.out;
        EXPECT_EQ(run_vdrelay({"-t", alias}).out, "a-box\nb-box\n") << alias;
    }
    EXPECT_EQ(run_vdrelay({"-t", "lines@d.com"}).out, "a-box\njoe-box\n");
}

// Any other control byte in an alias address is refused, shown quoted: sendmail would take it
// as part of the address.
TEST(alias_values, control_bytes_are_refused)
{
    install_tree(alias_tree({{"bell", "joe, jo\x07"
                                      "e"},
                             {"esc", "joe@d.com,sue@\x1b[2Jd.com"},
                             {"del", "\x7f"},
                             {"nested", "bell"},
                             {"slash", "a\\b\x01"}}));
    refused({"-t", "bell@d.com"}, "Bad address in alias for bell@d.com, control character: jo\\x07e");
    refused({"-t", "esc@d.com"}, "Bad address in alias for esc@d.com, control character: sue@\\x1b[2Jd.com");
    refused({"-t", "del@d.com"}, "Bad address in alias for del@d.com, control character: \\x7f");
    refused({"-t", "nested@d.com"}, "Bad address in alias for bell@d.com, control character: jo\\x07e");
    refused({"-t", "slash@d.com"}, "Bad address in alias for slash@d.com, control character: a\\\\b\\x01");
    install_sendmail_stub();
    run_result r = run_vdrelay({"bell@d.com"}, with_stdin("message\n"));
    EXPECT_EQ(r.exit_status, 67);
    EXPECT_FALSE(sendmail_ran());
}

TEST(alias_values, refusals)
{
    std::string v1025 = "joe" + std::string(1022, ' ');
    std::string v1024 = "joe" + std::string(1021, ' ');
    std::string long_address = std::string(125, 'l') + "@d.co"; // 130 characters
    install_tree(alias_tree({{"empty", ""},
                             {"blank", " ,\t, "},
                             {"big", v1025},
                             {"fits", v1024},
                             {"long", "joe, " + long_address + ", sue"}}));
    refused({"-t", "empty@d.com"}, "Invalid null alias for empty@d.com");
    refused({"-t", "joe@d.com", "blank@d.com"}, "Invalid null alias for blank@d.com");
    refused({"-t", "big@d.com"}, "User aliases too long string: big@d.com: " + v1025.substr(0, 128) + "...");
    refused({"-t", "long@d.com"}, "Address too long: " + long_address.substr(0, 128) + "...");
    EXPECT_EQ(run_vdrelay({"-t", "fits@d.com"}).out, "joe-box\n");
}

TEST(alias_values, ip_address_length_limit)
{
    std::string ip63(63, '1'), ip64(64, '2');
    map_tree tree;
    tree.domains = {{"ok.com", ip63}, {"bad.com", ip64}};
    tree.users = {{"joe@ok.com", "joe-box"}, {"joe@bad.com", "never"}};
    tree.aliases = {{ip63, {{"info", "joe"}}}};
    install_tree(tree);
    EXPECT_EQ(run_vdrelay({"-t", "info@ok.com"}).out, "joe-box\n");
    refused({"-t", "joe@bad.com"}, "Ip address too long for joe@bad.com: " + ip64 + "...");
}

TEST(alias_maps, keys_need_their_nul_and_a_missing_map_means_no_alias)
{
    map_tree tree = alias_tree({});
    tree.aliases.clear();
    install_tree(tree);
    write_map(alias_map_path("10.0.0.1"), {{"info", "joe"}}); // stored without the NUL
    run_result r = run_vdrelay({"-t", "info@d.com"});
    EXPECT_EQ(r.exit_status, 67);
    EXPECT_EQ(r.err, "User info does not exist in virtual domain d.com.\n");

    install_tree(tree); // no alias map at all
    r = run_vdrelay({"-d", "joe@d.com"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(syslog_texts(r), strings{});
    EXPECT_EQ(r.out.find("After Alias Pass"), std::string::npos) << "no alias: the stage writes nothing";
}

TEST(alias_maps, domains_of_one_address_share_its_aliases)
{
    map_tree tree;
    tree.domains = {{"one.com", "10.0.0.1"}, {"two.com", "10.0.0.1"}, {"three.com", "10.0.0.3"}};
    tree.users = {{"joe@one.com", "joe1"}, {"joe@two.com", "joe2"}, {"staff@three.com", "staff3"}};
    tree.aliases = {{"10.0.0.1", {{"staff", "joe, ext@outside.org"}}}, {"10.0.0.3", {{"joe", "never"}}}};
    install_tree(tree);
    run_result r = run_vdrelay({"-t", "staff@two.com", "staff@one.com", "staff@three.com"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Sorted by domain before mapping: one.com, outside.org, three.com, two.com.
    EXPECT_EQ(r.out, "joe1\next@outside.org\nstaff3\njoe2\n");
}

// A list whose members alternate between the domains of more IP addresses than stay open:
// every member, on every return to an address, still finds that address's own aliases.
TEST(alias_maps, members_alternating_between_many_addresses)
{
    map_tree tree;
    tree.domains = {{"list.com", "10.0.0.1"}};
    std::string members;
    strings expected;
    for (int round = 0; round < 3; round++) {
        for (int i = 1; i <= 6; i++) {
            std::string key = "r" + std::to_string(round);
            members += key + "@dom" + std::to_string(i) + ".com ";
            expected.push_back("box" + std::to_string(i) + "-" + key + "@outside.org");
        }
    }
    tree.aliases.push_back({"10.0.0.1", {{"all", members}}});
    for (int i = 1; i <= 6; i++) {
        std::string ip = "10.0.2." + std::to_string(i);
        tree.domains.emplace_back("dom" + std::to_string(i) + ".com", ip);
        map_entries aliases;
        for (int round = 0; round < 3; round++) {
            std::string key = "r" + std::to_string(round);
            aliases.emplace_back(key, "box" + std::to_string(i) + "-" + key + "@outside.org");
        }
        tree.aliases.push_back({ip, aliases});
    }
    install_tree(tree);
    std::sort(expected.begin(), expected.end());
    std::string out;
    for (const std::string &line : expected)
        out += line + "\n";
    run_result r = run_vdrelay({"-t", "all@list.com"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, out);
}

// Beyond a few open alias maps the oldest is closed when the next one is opened; with a leak the later
// maps would fail to open under a low descriptor limit and their aliases would silently vanish
// (after libdb has slept some seconds on each refused open).
TEST(alias_maps, many_addresses_do_not_run_out_of_descriptors)
{
    map_tree tree;
    strings args = {"-t"};
    std::string expected;
    for (int i = 10; i < 20; i++) {
        std::string domain = "dom" + std::to_string(i) + ".com";
        std::string ip = "10.0.1." + std::to_string(i);
        tree.domains.emplace_back(domain, ip);
        tree.aliases.push_back({ip, {{"info", "box" + std::to_string(i) + "@outside.org"}}});
        args.push_back("info@" + domain);
    }
    install_tree(tree);
    for (int i = 10; i < 20; i++)
        expected += "box" + std::to_string(i) + "@outside.org\n";
    run_options options;
    options.max_fds = 12;
    run_result r = run_vdrelay(args, options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
}

} // namespace
