// vdcheck over real map trees: the finding line and exit status for each kind of fault, and agreement with vdrelay.
#include "router/router.h"
#include "support/maps.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

struct check_result {
    int status = -1;
    std::vector<std::string> lines;
};

check_result run_vdcheck(const std::vector<std::string> &args = {})
{
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char *> argv{const_cast<char *>("vdcheck")};
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(VDCHECK_UNDER_TEST, argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    check_result result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.lines.push_back(line);
    return result;
}

// Two IP addresses: d and e share 10.0.0.1 and its aliases, f has 10.0.0.2 to itself.
map_tree clean_tree()
{
    map_tree tree;
    tree.domains = {{"d", "10.0.0.1"}, {"e", "10.0.0.1"}, {"f", "10.0.0.2"}};
    tree.users = {{"joe@d", "jsmith"}, {"joe@e", "jsmith"}, {"ann@f", "ann"}};
    tree.aliases = {{"10.0.0.1", {{"info", "joe"}, {"sales", "joe, bob@outside.org"}}},
                    {"10.0.0.2", {{"postmaster", "ann"}}}};
    return tree;
}

std::string dom_file()
{
    return vdomain_map_path();
}

std::string usr_file()
{
    return vuser_map_path();
}

std::string al2_file()
{
    return alias_map_path("10.0.0.2");
}

void add_aliases(map_tree &tree, const map_entries &entries)
{
    for (const auto &entry : entries)
        tree.aliases[1].second.push_back(entry);
}

// A chain of aliases c1 -> c2 -> ... ending at ann, links aliases in all.
map_entries alias_chain(int links, const std::string &prefix = "c")
{
    map_entries chain;
    for (int i = 1; i < links; i++)
        chain.emplace_back(prefix + std::to_string(i), prefix + std::to_string(i + 1));
    chain.emplace_back(prefix + std::to_string(links), "ann");
    return chain;
}

std::string unfit_ip_finding(const std::string &domain, const std::string &shown_ip)
{
    return "error: " + dom_file() + ": \"" + domain + "\": the IP address text \"" + shown_ip +
           "\" holds a byte no directory name is meant to hold; vdrelay looks for the aliases of " + domain +
           " in a directory of that name and routes mail to " + domain + " without the aliases meant for it";
}

struct finding_case {
    const char *name;
    std::function<void(map_tree &)> edit;               // changes to the clean tree
    std::function<void()> after;                        // raw files written after the tree is installed
    std::function<std::vector<std::string>()> expected; // the finding lines, summary left out
    int status;
};

std::vector<finding_case> finding_cases()
{
    const std::string x128(128, 'x');
    const std::string ip64(64, '1');
    return {
        {"domain key with NUL",
         [](map_tree &t) { t.domains.emplace_back(std::string("g\0", 2), "10.0.0.2"); },
         {},
         [] {
             return std::vector<std::string>{
                 "error: " + dom_file() +
                 ": \"g\\0\": the key ends in a NUL byte; vdrelay never finds it and refuses mail to g (\"Domain "
                 "not valid for vdrelay\")"};
         },
         1},
        {"domain key in upper case",
         [](map_tree &t) { t.domains.emplace_back("G.example", "10.0.0.2"); },
         {},
         [] {
             return std::vector<std::string>{
                 "error: " + dom_file() +
                 ": \"G.example\": the key has upper case; vdrelay lower-cases domains, looks up g.example and "
                 "refuses mail to it (\"Domain not valid for vdrelay\")"};
         },
         1},
        {"IP address text of 64 characters",
         [ip64](map_tree &t) { t.domains.emplace_back("g", ip64); },
         {},
         [] {
             return std::vector<std::string>{
                 "error: " + dom_file() +
                 ": \"g\": the IP address text has 64 characters, over vdrelay's limit of 63; vdrelay refuses all "
                 "mail to g (\"Ip address too long for ...\")"};
         },
         1},
        {"IP address text with a trailing carriage return",
         [](map_tree &t) { t.domains.emplace_back("g", "10.0.0.2\r"); },
         {},
         [] { return std::vector<std::string>{unfit_ip_finding("g", "10.0.0.2\\x0d")}; },
         1},
        {"IP address text with a '/'",
         [](map_tree &t) { t.domains.emplace_back("g", "10.0.0.2/24"); },
         {},
         [] { return std::vector<std::string>{unfit_ip_finding("g", "10.0.0.2/24")}; },
         1},
        {"IP address text with a blank",
         [](map_tree &t) { t.domains.emplace_back("g", "10.0.0.2 "); },
         {},
         [] { return std::vector<std::string>{unfit_ip_finding("g", "10.0.0.2 ")}; },
         1},
        {"domain value over 256 bytes",
         [](map_tree &t) { t.domains.emplace_back("g", std::string(257, '1')); },
         {},
         [] {
             return std::vector<std::string>{"error: " + dom_file() +
                                             ": \"g\": the value has 257 bytes, over the map limit of 256; vdrelay "
                                             "refuses mail to g (\"Domain not valid for vdrelay\")"};
         },
         1},
        {"user key with NUL",
         [](map_tree &t) { t.users[2].first = std::string("ann@f\0", 6); },
         {},
         [] {
             return std::vector<std::string>{
                 "error: " + usr_file() +
                     ": \"ann@f\\0\": the key ends in a NUL byte; vdrelay never finds it and refuses mail to ann@f "
                     "(\"User ... does not exist in virtual domain ...\")",
                 "error: " + al2_file() +
                     ": \"postmaster\\0\": for postmaster@f it leads to a user missing from the virtual-user map; "
                     "vdrelay refuses it: \"User ann does not exist in virtual domain f.\""};
         },
         1},
        {"user key whose domain is in upper case",
         [](map_tree &t) { t.users.emplace_back("joe@F", "joe"); },
         {},
         [] {
             return std::vector<std::string>{"error: " + usr_file() +
                                             ": \"joe@F\": the domain has upper case; vdrelay lower-cases domains and "
                                             "looks up joe@f instead"};
         },
         1},
        {"user key whose domain is in upper case, beside the right one",
         [](map_tree &t) { t.users.emplace_back("ann@F", "ann"); },
         {},
         [] {
             return std::vector<std::string>{"warning: " + usr_file() +
                                             ": \"ann@F\": the domain has upper case; vdrelay lower-cases domains and "
                                             "looks up ann@f instead"};
         },
         0},
        {"dead user entry",
         [](map_tree &t) { t.users.emplace_back("joe@elsewhere", "joe"); },
         {},
         [] {
             return std::vector<std::string>{"warning: " + usr_file() +
                                             ": \"joe@elsewhere\": elsewhere is no virtual domain; vdrelay never "
                                             "looks this entry up"};
         },
         0},
        {"target of 128 characters",
         [x128](map_tree &t) { t.users.emplace_back("long@f", x128); },
         {},
         [x128] {
             return std::vector<std::string>{"error: " + usr_file() +
                                             ": \"long@f\": the target is too long for vdrelay; it refuses long@f: "
                                             "\"User long@f mapped to invalid string: Got: " +
                                             x128 + "...\""};
         },
         1},
        {"target over 256 bytes",
         [](map_tree &t) { t.users.emplace_back("long@f", std::string(300, 'x')); },
         {},
         [] {
             return std::vector<std::string>{"error: " + usr_file() +
                                             ": \"long@f\": the target has 300 bytes, over the map limit of 256; "
                                             "vdrelay refuses long@f: \"User long does not exist in virtual domain "
                                             "f.\""};
         },
         1},
        {"target that begins with '-'",
         [](map_tree &t) { t.users[2].second = "-oQ/tmp"; },
         {},
         [] {
             return std::vector<std::string>{"error: " + usr_file() +
                                             ": \"ann@f\": the target -oQ/tmp begins with '-'; vdrelay hands it to "
                                             "sendmail, which reads it as an option"};
         },
         1},
        {"alias that leads to an option",
         [](map_tree &t) {
             add_aliases(t, {{"bad", "-oi@outside.org"}});
         },
         {},
         [] {
             return std::vector<std::string>{"error: " + al2_file() +
                                             ": \"bad\\0\": for bad@f it leads to -oi@outside.org, which begins with "
                                             "'-'; vdrelay hands it to sendmail, which reads it as an option"};
         },
         1},
        {"alias map keys without NUL",
         {},
         [] {
             write_map(al2_file(), {{"postmaster", "ann"}, {"abuse", "ann"}});
         },
         [] {
             return std::vector<std::string>{"error: " + al2_file() +
                                             ": none of the 2 keys ends in a NUL byte; vdrelay finds none of them, so "
                                             "no alias of f applies"};
         },
         1},
        {"one alias key without NUL", [](map_tree &t) { t.aliases[1].second.clear(); },
         [] {
             write_map(al2_file(), {{alias_key("postmaster"), "ann"}, {"abuse", "ann"}});
         },
         [] {
             return std::vector<std::string>{"error: " + al2_file() +
                                             ": \"abuse\": the key does not end in a NUL byte; vdrelay never finds "
                                             "it, so the alias never applies"};
         },
         1},
        {"alias key in upper case",
         [](map_tree &t) {
             add_aliases(t, {{"Sales", "ann"}});
         },
         {},
         [] {
             return std::vector<std::string>{"error: " + al2_file() +
                                             ": \"Sales\\0\": the key has upper case; mail to sales@f arrives "
                                             "lower-cased and misses it; vdrelay refuses it: \"User sales does not "
                                             "exist in virtual domain f.\""};
         },
         1},
        {"alias key in upper case for a user that exists",
         [](map_tree &t) {
             add_aliases(t, {{"Ann", "joe@d"}});
         },
         {},
         [] {
             return std::vector<std::string>{"warning: " + al2_file() +
                                             ": \"Ann\\0\": the key has upper case; mail to it arrives lower-cased, "
                                             "and only an alias that names the user without a domain reaches it"};
         },
         0},
        {"alias to a missing virtual user",
         [](map_tree &t) { t.aliases[0].second.emplace_back("help", "nobody"); },
         {},
         [] {
             std::string file = alias_map_path("10.0.0.1");
             return std::vector<std::string>{
                 "error: " + file +
                     ": \"help\\0\": for help@d it leads to a user missing from the virtual-user map; vdrelay "
                     "refuses it: \"User nobody does not exist in virtual domain d.\"",
                 "error: " + file +
                     ": \"help\\0\": for help@e it leads to a user missing from the virtual-user map; vdrelay "
                     "refuses it: \"User nobody does not exist in virtual domain e.\""};
         },
         1},
        {"alias loop",
         [](map_tree &t) {
             add_aliases(t, {{"loop1", "loop2"}, {"loop2", "loop1"}});
         },
         {},
         [] {
             return std::vector<std::string>{
                 "error: " + al2_file() +
                     ": \"loop1\\0\": for loop1@f the aliases loop; vdrelay refuses it: \"Alias loop detected in the "
                     "following recipients: loop1@f\"",
                 "error: " + al2_file() +
                     ": \"loop2\\0\": for loop2@f the aliases loop; vdrelay refuses it: \"Alias loop detected in the "
                     "following recipients: loop2@f\""};
         },
         1},
        {"alias chain over 20 passes",
         [](map_tree &t) { add_aliases(t, alias_chain(20)); },
         {},
         [] {
             return std::vector<std::string>{
                 "error: " + al2_file() +
                 ": \"c1\\0\": for c1@f the alias chain needs 21 passes and vdrelay stops after 20; vdrelay refuses "
                 "it: \"Alias loop detected in the following recipients: ann@f\""};
         },
         1},
        {"alias without an address",
         [](map_tree &t) {
             add_aliases(t, {{"empty", " ,\t"}});
         },
         {},
         [] {
             return std::vector<std::string>{"error: " + al2_file() +
                                             ": \"empty\\0\": for empty@f an alias on the way holds no address; "
                                             "vdrelay refuses it: \"Invalid null alias for empty@f\""};
         },
         1},
        {"alias address over 128 characters",
         [x128](map_tree &t) {
             add_aliases(t, {{"big", x128 + "@f"}});
         },
         {},
         [x128] {
             return std::vector<std::string>{"error: " + al2_file() +
                                             ": \"big\\0\": for big@f an address on the way is longer than 128 "
                                             "characters; vdrelay refuses it: \"Address too long: " +
                                             x128 + "...\""};
         },
         1},
        {"alias map no domain uses",
         [](map_tree &t) {
             t.aliases.push_back({"10.0.0.9", {{"info", "joe"}}});
         },
         {},
         [] {
             return std::vector<std::string>{"warning: " + alias_map_path("10.0.0.9") +
                                             ": no virtual domain lives on 10.0.0.9; vdrelay never reads these "
                                             "aliases"};
         },
         0},
    };
}

std::vector<std::string> findings_of(const check_result &result)
{
    std::vector<std::string> findings = result.lines;
    if (!findings.empty())
        findings.pop_back();
    return findings;
}

TEST(VdcheckTest, CleanTreeGivesNoFinding)
{
    install_tree(clean_tree());
    check_result result = run_vdcheck();
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.lines,
              std::vector<std::string>{
                  "vdcheck: 0 errors, 0 warnings; 3 domains, 3 virtual users, 3 aliases, 5 addresses routed"});
}

TEST(VdcheckTest, EachKindOfFaultGivesItsFindingLine)
{
    for (const finding_case &c : finding_cases()) {
        SCOPED_TRACE(c.name);
        map_tree tree = clean_tree();
        if (c.edit)
            c.edit(tree);
        install_tree(tree);
        if (c.after)
            c.after();
        check_result result = run_vdcheck();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(findings_of(result), c.expected());
        ASSERT_FALSE(result.lines.empty());
        EXPECT_EQ(result.lines.back().rfind("vdcheck: ", 0), 0u) << result.lines.back();
    }
}

TEST(VdcheckTest, SummaryCountsErrorsAndWarnings)
{
    map_tree tree = clean_tree();
    tree.users.emplace_back("joe@elsewhere", "joe");
    tree.aliases[0].second.emplace_back("help", "nobody");
    install_tree(tree);
    check_result result = run_vdcheck();
    EXPECT_EQ(result.status, 1);
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines.back(),
              "vdcheck: 2 errors, 1 warning; 3 domains, 4 virtual users, 4 aliases, 7 addresses routed");
}

TEST(VdcheckTest, CannotRunWithoutMapTreeOrWithUnknownOption)
{
    fs::remove_all(test_map_root());
    EXPECT_EQ(run_vdcheck().status, 2);
    install_tree(clean_tree());
    EXPECT_EQ(run_vdcheck({"-x"}).status, 2);
}

TEST(VdcheckTest, MissingDomainMapIsAnErrorNotAFailureToRun)
{
    install_tree(clean_tree());
    fs::remove(vdomain_map_path());
    check_result result = run_vdcheck();
    EXPECT_EQ(result.status, 1);
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines[0], "error: " + dom_file() +
                                   ": the map file is missing; vdrelay refuses every recipient (\"Domain not valid "
                                   "for vdrelay\")");
}

// In-process routing, as vdcheck does it: the refusal is left in msgbuf and nothing reaches syslog.
TEST(VdcheckTest, QuietRoutingLeavesTheMessageAndLogsNothing)
{
    install_tree(clean_tree());
    quiet_mode = 1;
    char address[] = "nobody@d";
    char *args[] = {address};
    EXPECT_EQ(route_recipients(1, args), 0);
    EXPECT_STREQ(msgbuf, "User nobody does not exist in virtual domain d.");
    EXPECT_EQ(log_opened, 0);
    quiet_mode = 0;
}

// What vdrelay -t prints and exits with, in the form vdcheck predicts it.
std::string vdrelay_outcome(const std::string &address)
{
    run_result run = run_vdrelay({"-t", address});
    if (run.exit_status == 0) {
        std::string line = address + ": accepted:";
        std::istringstream out(run.out);
        for (std::string rcpt; std::getline(out, rcpt);)
            line += " " + rcpt;
        return line;
    }
    EXPECT_EQ(run.exit_status, 67) << address;
    std::string message = run.err;
    for (char &c : message) {
        if (c == '\n')
            c = ' ';
    }
    while (!message.empty() && message.back() == ' ')
        message.pop_back();
    return address + ": refused: " + message;
}

TEST(VdcheckTest, PredictsWhatVdrelayDoes)
{
    map_tree tree = clean_tree();
    tree.domains.emplace_back("g", std::string(64, '1'));
    tree.users.emplace_back("long@f", std::string(128, 'x'));
    tree.users.emplace_back("Bob@f", "bob");
    add_aliases(tree, {{"loop1", "loop2"}, {"loop2", "loop1"}, {"empty", ","}, {"many", "Bob, ann, bob@outside.org"}});
    add_aliases(tree, alias_chain(20));
    add_aliases(tree, alias_chain(19, "k"));
    install_tree(tree);
    // The order matters: info@g follows a refusal in g, whose domain the alias cache has kept.
    const std::vector<std::string> addresses{"info@d", "sales@e",  "Postmaster@F", "joe@e", "info@g",  "x@g",
                                             "info@g", "loop1@f",  "c1@f",         "k1@f",  "empty@f", "many@f",
                                             "long@f", "nobody@d", "x@nowhere",    "bare",  "sales@d", "@d"};
    check_result predicted = run_vdcheck(std::vector<std::string>{addresses.begin(), addresses.end()});
    ASSERT_EQ(predicted.lines.size(), addresses.size());
    int refused = 0;
    for (std::size_t i = 0; i < addresses.size(); i++) {
        std::string actual = vdrelay_outcome(addresses[i]);
        EXPECT_EQ(predicted.lines[i], actual);
        refused += actual.find(": refused: ") != std::string::npos;
    }
    EXPECT_EQ(predicted.status, refused != 0 ? 1 : 0);
    EXPECT_GT(refused, 5);
    EXPECT_LT(refused, static_cast<int>(addresses.size()) - 3);
}

// The tree of the recipient list: users, aliases shared by d and e on one IP address, a nested
// alias, a loop, an alias to a missing user, keys in upper case or without their NUL, and a
// domain without users.
map_tree recipient_tree()
{
    map_tree tree;
    tree.domains = {{"d", "10.0.0.1"}, {"e", "10.0.0.1"}, {"f", "10.0.0.2"}, {"g", "10.0.0.3"}};
    tree.users = {{"joe@d", "jsmith"}, {"joe@e", "jsmith"}, {"mary@d", "mary@isp.example"},
                  {"ann@f", "ann"},    {"Bob@f", "bob"},    {"ghost@nowhere", "ghost"}};
    tree.aliases = {{"10.0.0.1",
                     {{"info", "joe"},
                      {"sales", "info, bob@outside.org"},
                      {"loop1", "loop2"},
                      {"loop2", "loop1"},
                      {"help", "nobody"},
                      {"Staff", "joe"}}},
                    {"10.0.0.2", {{"postmaster", "ann"}}}};
    return tree;
}

void install_recipient_tree()
{
    map_tree tree = recipient_tree();
    install_tree(tree);
    // One alias key stored without its NUL, as a tool that does not add it writes it.
    map_entries keyed{{"nonul", "joe"}};
    for (const auto &[user, value] : tree.aliases[0].second)
        keyed.emplace_back(alias_key(user), value);
    write_map(alias_map_path("10.0.0.1"), keyed);
}

const std::vector<std::string> recipient_list{"ann@f",  "info@d",       "info@e",  "joe@d",  "joe@e",
                                              "mary@d", "postmaster@f", "sales@d", "sales@e"};

TEST(VdcheckRecipientsTest, ListsEveryAddressVdrelayDelivers)
{
    install_recipient_tree();
    check_result result = run_vdcheck({"--recipients"});
    EXPECT_EQ(result.lines, recipient_list);
    // The loop and the alias to a missing user are errors of the tree.
    EXPECT_EQ(result.status, 1);

    // vdrelay delivers "@d" and "a b@d" too, but no table line can stand for them: "@d" would
    // let the MTA take every address of d.
    map_tree odd = recipient_tree();
    odd.users.emplace_back("@d", "catchall");
    odd.users.emplace_back("a b@d", "ab");
    odd.users.emplace_back(std::string("cr\r@d"), "cr");
    install_tree(odd);
    EXPECT_EQ(run_vdrelay({"-t", "@d"}).exit_status, 0);
    EXPECT_EQ(run_vdrelay({"-t", "a b@d"}).exit_status, 0);
    result = run_vdcheck({"--recipients"});
    EXPECT_EQ(result.lines, recipient_list);

    map_tree clean = clean_tree();
    install_tree(clean);
    result = run_vdcheck({"--recipients"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.lines, (std::vector<std::string>{"ann@f", "info@d", "info@e", "joe@d", "joe@e", "postmaster@f",
                                                      "sales@d", "sales@e"}));
}

// Every address the tree's keys stand for, lower-cased as mail arrives, in every virtual domain.
std::vector<std::string> addresses_of_keys()
{
    std::vector<std::string> all;
    map_tree tree = recipient_tree();
    for (const auto &[domain, ip] : tree.domains) {
        for (const auto &[alias_ip, entries] : tree.aliases) {
            for (const auto &entry : entries)
                all.push_back(entry.first + "@" + domain);
        }
        all.push_back("nonul@" + domain);
    }
    for (const auto &entry : tree.users)
        all.push_back(entry.first);
    for (std::string &address : all) {
        for (char &c : address)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return all;
}

TEST(VdcheckRecipientsTest, AgreesWithVdrelay)
{
    install_recipient_tree();
    for (const std::string &address : recipient_list) {
        run_result run = run_vdrelay({"-t", address});
        EXPECT_EQ(run.exit_status, 0) << address;
        EXPECT_FALSE(run.out.empty()) << address;
    }
    int unlisted = 0;
    for (const std::string &address : addresses_of_keys()) {
        if (std::find(recipient_list.begin(), recipient_list.end(), address) != recipient_list.end())
            continue;
        unlisted++;
        EXPECT_EQ(run_vdrelay({"-t", address}).exit_status, 67) << address;
    }
    EXPECT_GT(unlisted, 20);
}

// A map tree that cannot be read gives no list at all, so that a pipeline that checks the
// status keeps the MTA's old table; an empty list would refuse every virtual recipient.
TEST(VdcheckRecipientsTest, UnreadableTreePrintsNothing)
{
    struct broken_case {
        const char *name;
        std::function<void()> breakage;
    };
    const std::vector<broken_case> cases{
        {"no map tree", [] { fs::remove_all(test_map_root()); }},
        {"no domain map", [] { fs::remove(vdomain_map_path()); }},
        {"no user map", [] { fs::remove(vuser_map_path()); }},
        {"user map not a hash file", [] { write_file(vuser_map_path(), "joe@d jsmith\n"); }},
        {"alias map not a hash file", [] { write_file(alias_map_path("10.0.0.2"), "postmaster: ann\n"); }},
        {"alias map cut short",
         [] {
             std::string bytes = read_file(alias_map_path("10.0.0.1"));
             write_file(alias_map_path("10.0.0.1"), bytes.substr(0, bytes.size() / 2));
         }},
    };
    for (const broken_case &c : cases) {
        SCOPED_TRACE(c.name);
        install_recipient_tree();
        c.breakage();
        check_result result = run_vdcheck({"--recipients"});
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(result.lines.empty()) << result.lines.front();
    }
    // A list that cannot be written whole must not look like a good one.
    install_recipient_tree();
    int status = std::system(VDCHECK_UNDER_TEST " --recipients >/dev/full 2>/dev/null");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_EQ(run_vdcheck({"--recipients", "joe@d"}).status, 2);
    EXPECT_TRUE(run_vdcheck({"--recipients", "joe@d"}).lines.empty());
}

// The budget of sendmail's arguments that vdcheck allows the recipients: a quarter of the
// default 8 MiB stack limit, less 64 KiB for the environment and 2 KiB for the program name,
// options and sender. Each recipient takes its length, its NUL and an 8-byte pointer.
constexpr std::size_t arg_budget = 8 * 1024 * 1024 / 4 - 64 * 1024 - 2 * 1024;

// An alias fanning out over three levels of 40 to 64,000 outside addresses whose arguments take
// budget + extra bytes: 22 or 23 characters each, "r", a number, padding and "@o.example".
map_entries wide_alias(const std::string &name, long extra)
{
    constexpr int fan = 40;
    const long total = fan * fan * fan;
    const long long_ones = static_cast<long>(arg_budget) + extra - total * (22 + 9);
    map_entries entries;
    std::string top;
    long next = 0;
    for (int i = 0; i < fan; i++) {
        std::string mid_name = name + "m" + std::to_string(i);
        top += (i ? ", " : "") + mid_name;
        std::string mid;
        for (int j = 0; j < fan; j++) {
            std::string leaf_name = mid_name + "n" + std::to_string(j);
            mid += (j ? ", " : "") + leaf_name;
            std::string leaf;
            for (int k = 0; k < fan; k++, next++) {
                std::string local = "r" + std::to_string(next);
                local.resize(next < long_ones ? 13 : 12, 'x');
                leaf += (k ? ", " : "") + local + "@o.example";
            }
            entries.emplace_back(leaf_name, leaf);
        }
        entries.emplace_back(mid_name, mid);
    }
    entries.emplace_back(name, top);
    return entries;
}

std::string exec_limit_text(const std::string &address, std::size_t bytes)
{
    return "for " + address + " it leads to 64000 final recipients, " + std::to_string(bytes) +
           " bytes of sendmail's arguments, more than the " + std::to_string(arg_budget) +
           " that one run of sendmail is sure to take; vdrelay exits 75 (EX_TEMPFAIL) on every try until the MTA "
           "gives up";
}

// At the budget an alias is delivered; one byte more and vdrelay could only defer it.
TEST(VdcheckExecLimitTest, AliasOverOneExecIsAnError)
{
    map_tree tree = clean_tree();
    add_aliases(tree, wide_alias("under", 0));
    add_aliases(tree, wide_alias("over", 1));
    install_tree(tree);

    check_result check = run_vdcheck();
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(findings_of(check), std::vector<std::string>{"error: " + al2_file() + ": \"over\\0\": " +
                                                           exec_limit_text("over@f", arg_budget + 1)});

    check_result told = run_vdcheck({"under@f", "over@f"});
    EXPECT_EQ(told.status, 1);
    ASSERT_EQ(told.lines.size(), 2u);
    EXPECT_EQ(told.lines[0].rfind("under@f: accepted: r0xxxxxxxxxxx@o.example ", 0), 0u) << told.lines[0].substr(0, 80);
    EXPECT_EQ(told.lines[1], "over@f: error: " + exec_limit_text("over@f", arg_budget + 1).substr(4 + 7));

    check_result listed = run_vdcheck({"--recipients"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_TRUE(std::find(listed.lines.begin(), listed.lines.end(), "under@f") != listed.lines.end());
    EXPECT_TRUE(std::find(listed.lines.begin(), listed.lines.end(), "over@f") == listed.lines.end());
    EXPECT_TRUE(std::find(listed.lines.begin(), listed.lines.end(), "overm0@f") != listed.lines.end());
}

// An IP address text with a carriage return: vdrelay hands mail on, but never with the
// aliases meant for the domain, here or through an alias of another domain.
TEST(VdcheckTest, AddressOfADomainOnAnUnfitIpTextIsNotAccepted)
{
    map_tree tree = clean_tree();
    tree.domains.emplace_back("g", "10.0.0.2\r");
    tree.users.emplace_back("joe@g", "jsmith");
    add_aliases(tree, {{"via", "joe@g"}});
    install_tree(tree);
    const std::string told_g = "the IP address text of g, \"10.0.0.2\\x0d\", holds a byte no directory name is meant "
                               "to hold; vdrelay looks for the aliases of g in a directory of that name and would "
                               "hand on: jsmith";
    check_result told = run_vdcheck({"joe@g", "via@f", "ann@f"});
    EXPECT_EQ(told.status, 1);
    EXPECT_EQ(told.lines,
              (std::vector<std::string>{"joe@g: error: " + told_g, "via@f: error: " + told_g, "ann@f: accepted: ann"}));
    // vdrelay hands such mail on, so the list keeps it: refusing it would bounce deliverable mail.
    check_result listed = run_vdcheck({"--recipients"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_TRUE(std::find(listed.lines.begin(), listed.lines.end(), "joe@g") != listed.lines.end());
    EXPECT_TRUE(std::find(listed.lines.begin(), listed.lines.end(), "via@f") != listed.lines.end());
}

// vdcheck with standard error after standard output, one line each.
check_result run_vdcheck_both(const std::vector<std::string> &args)
{
    std::string err_file = fs::path(test_map_root()).parent_path().string() + "/vdcheck.err";
    int saved = dup(2);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(err, 2);
    close(err);
    check_result r = run_vdcheck(args);
    dup2(saved, 2);
    close(saved);
    std::istringstream in(read_file(err_file));
    for (std::string line; std::getline(in, line);)
        r.lines.push_back(line);
    return r;
}

// A map that a tool holds locked past the bound cannot be judged: vdcheck stops with status 2,
// as vdrelay would defer, and names the map; a lock released in time is waited for.
TEST(VdcheckTest, MapLockedByAWriterStopsTheCheck)
{
    const std::string cause = "still locked by a writer after " + std::to_string(VDRELAY_LOCK_WAIT_MS) + " ms";
    for (const std::string &path : {dom_file(), usr_file(), alias_map_path("10.0.0.1")}) {
        install_tree(clean_tree());
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(flock(fd, LOCK_EX), 0) << path;
        for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"info@d"}}) {
            check_result r = run_vdcheck_both(args);
            std::string what = path + (args.empty() ? " (tree)" : " (address)");
            EXPECT_EQ(r.status, 2) << what;
            ASSERT_FALSE(r.lines.empty()) << what;
            EXPECT_EQ(r.lines.back(), "vdcheck: could not read the maps: cannot read map " + path + " now (" + cause +
                                          "), try again later")
                << what;
        }
        std::thread release([fd] {
            usleep(200000);
            close(fd);
        });
        check_result r = run_vdcheck({});
        release.join();
        EXPECT_EQ(r.status, 0) << path;
    }
}

// A map file that is there but cannot be read makes vdrelay defer, so vdcheck cannot judge it.
TEST(VdcheckTest, MapThatIsNoHashFileStopsTheCheck)
{
    install_tree(clean_tree());
    write_file(al2_file(), "not a database\n");
    check_result r = run_vdcheck_both({});
    EXPECT_EQ(r.status, 2);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "vdcheck: could not read the maps: cannot read map " + al2_file() +
                                  " now (it is no hash map of the library's format), try again later");
}

} // namespace
