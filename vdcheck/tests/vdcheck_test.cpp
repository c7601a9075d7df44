// vdcheck over real map trees: the finding line and exit status for each kind of fault, and agreement with vdrelay.
#include "router/router.h"
#include "support/maps.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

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
        {"alias map that is no hash file",
         {},
         [] { write_file(al2_file(), "not a database\n"); },
         [] {
             return std::vector<std::string>{"error: " + al2_file() +
                                             ": the file is not a Berkeley DB hash map; vdrelay takes it for no "
                                             "aliases, so no alias of f applies"};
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

} // namespace
