// vdcheck over real map trees: the finding line and exit status for each kind of fault, and agreement with vdrelay.
#include "router/router.h"
#include "support/maps.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The test host's own aliases file, which the test build of vdcheck reads in place of
// /etc/aliases: the local names that the test trees map their virtual users to are known there.
constexpr char host_aliases[] = "# The test host's aliases.\njsmith: root\nann: root\nbob: root\ntagged: root\n";

class host_aliases_environment : public testing::Environment {
public:
    void SetUp() override
    {
        fs::create_directories(fs::path(VDCHECK_TEST_ALIASES).parent_path());
        write_file(VDCHECK_TEST_ALIASES, host_aliases);
    }
};

testing::Environment *const host_environment = testing::AddGlobalTestEnvironment(new host_aliases_environment);

// One finished run of vdcheck. A status of -1 stands for a run that did not exit by itself, such
// as one ended by a signal, so it can match no status a test expects. The lines come without their
// line ends, in the order they were printed.
struct check_result {
    int status = -1;
    std::vector<std::string> lines;
};

// while_running, when given, is called with vdcheck's process id while it runs.
check_result run_vdcheck(const std::vector<std::string> &args = {},
                         const std::function<void(pid_t)> &while_running = nullptr)
{
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    // Reads to its end once the child has exec'd: before, the child still holds the test's descriptors.
    int execed[2];
    EXPECT_EQ(pipe2(execed, O_CLOEXEC), 0);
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
    close(execed[1]);
    char byte;
    while (read(execed[0], &byte, 1) > 0) {
    }
    close(execed[0]);
    if (while_running)
        while_running(pid);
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

// vdcheck with standard error after standard output, one line each.
check_result run_vdcheck_both(const std::vector<std::string> &args)
{
    // The file lies beside the map root, not inside it, so tests that remove or replace the tree
    // leave it alone.
    std::string err_file = fs::path(test_map_root()).parent_path().string() + "/vdcheck.err";
    // Descriptor 2 of the test process itself is redirected, because the child inherits it. The
    // saved duplicate brings the old standard error back afterwards.
    int saved = dup(2);
    // O_TRUNC drops the text of an earlier run. The close-on-exec flag belongs to this descriptor
    // alone; the copy that dup2 puts on descriptor 2 does not have it, so vdcheck still gets its
    // standard error.
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(err, 2);
    close(err);
    check_result r = run_vdcheck(args);
    dup2(saved, 2);
    close(saved);
    // Error lines go behind the output lines, whatever order the program wrote them in. So
    // lines.back() is the last error line if there is one, and lines.front() is an error line
    // exactly when standard output stayed empty.
    std::istringstream in(read_file(err_file));
    for (std::string line; std::getline(in, line);)
        r.lines.push_back(line);
    return r;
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

// The path as the findings print it. The cases ask for it when their expected lines are built, not
// when the table of cases is.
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
    // For example, 3 links give c1 -> c2, c2 -> c3 and c3 -> ann, and 1 link gives c1 -> ann
    // alone. A different prefix keeps two chains apart when they share one map.
    map_entries chain;
    for (int i = 1; i < links; i++)
        chain.emplace_back(prefix + std::to_string(i), prefix + std::to_string(i + 1));
    chain.emplace_back(prefix + std::to_string(links), "ann");
    return chain;
}

// shown_ip is the text as vdcheck prints it, not the raw bytes: a carriage return has to be passed
// as the four characters \x0d. A blank or a slash is passed as it is.
std::string unfit_ip_finding(const std::string &domain, const std::string &shown_ip)
{
    return "error: " + dom_file() + ": \"" + domain + "\": the IP address text \"" + shown_ip +
           "\" holds a byte no directory name is meant to hold; vdrelay looks for the aliases of " + domain +
           " in a directory of that name and routes mail to " + domain + " without the aliases meant for it";
}

// A typed empty list for the lambdas of the case tables. A lambda without a declared return type
// cannot deduce one from a bare {}.
std::vector<std::string> none()
{
    return {};
}

// The warning for the domains of one IP address that have no postmaster.
std::string no_postmaster(const std::string &ip, const std::string &domains, const std::string &addresses,
                          const std::string &root = test_map_root())
{
    return "warning: " + root + "/" + ip +
           "/mail/mail.aliases.db: neither this map nor the virtual-user map has a postmaster for " + domains +
           "; vdrelay refuses mail to " + addresses + ", which RFC 5321 wants every domain to accept";
}

// The clean tree's one warning: d and e, on 10.0.0.1, have no postmaster; f has its alias.
std::string clean_tree_warning(const std::string &root = test_map_root())
{
    return no_postmaster("10.0.0.1", "d and e", "postmaster@d and postmaster@e", root);
}

// The warning for a target of the user map that the host's local delivery does not know.
std::string unknown_target(const std::string &key, const std::string &target, const std::string &addresses,
                           const std::string &aliases = VDCHECK_TEST_ALIASES)
{
    return "warning: " + usr_file() + ": \"" + key + "\": the target \"" + target +
           "\" is no user of this host and no key of " + aliases + "; vdrelay hands it mail to " + addresses +
           ", and the MTA's local delivery bounces that mail";
}

// Another aliases file of the host, in the forms aliases(5) allows: a comment, a key in other
// case, a quoted key, a value continued on the next line.
std::string other_aliases()
{
    return fs::path(test_map_root()).parent_path().string() + "/aliases.other";
}

void write_other_aliases()
{
    write_file(other_aliases(), "# The host's aliases.\njsmith: root\nann: root\nJSmtih: jsmith\n\"quoted\": root\n"
                                "lists: root,\n  continued\n# commented: root\n");
}

struct finding_case {
    const char *name;
    std::function<void(map_tree &)> edit;               // changes to the clean tree
    std::function<void()> after;                        // raw files written after the tree is installed
    std::function<std::vector<std::string>()> expected; // the finding lines, summary left out
    int status;
    std::vector<std::string> args{};    // vdcheck's options
    bool d_and_e_lack_postmaster{true}; // the clean tree's warning goes with the lines expected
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
        // sendmail gets "--" before the recipients, so a recipient beginning with '-' is no option.
        {"target that begins with '-'",
         [](map_tree &t) { t.users[2].second = "-oQ/tmp"; },
         {},
         [] { return std::vector<std::string>{unknown_target("ann@f", "-oQ/tmp", "ann@f and postmaster@f")}; },
         0},
        {"alias that leads to an address beginning with '-'",
         [](map_tree &t) {
             add_aliases(t, {{"bad", "-oi@outside.org, -dash"}});
             t.users.emplace_back("-dash@f", "-x");
         },
         {},
         [] { return std::vector<std::string>{unknown_target("-dash@f", "-x", "-dash@f and bad@f")}; },
         0},
        {"target with a control byte",
         [](map_tree &t) { t.users[2].second = "ann\r"; },
         {},
         [] {
             return std::vector<std::string>{
                 "error: " + usr_file() +
                     ": \"ann@f\": the target \"ann\\x0d\" holds a control byte; vdrelay refuses ann@f: \"User "
                     "ann@f mapped to invalid string, control character: ann\\x0d\"",
                 "error: " + al2_file() +
                     ": \"postmaster\\0\": for postmaster@f it leads to a user whose target holds a control byte; "
                     "vdrelay refuses it: \"User ann@f mapped to invalid string, control character: ann\\x0d\""};
         },
         1},
        // No MTA reads an address in an empty target.
        {"empty target",
         [](map_tree &t) { t.users[2].second = ""; },
         {},
         [] {
             return std::vector<std::string>{
                 "error: " + usr_file() +
                     ": \"ann@f\": the target is empty, which no MTA reads as an address; vdrelay refuses ann@f on "
                     "every route: \"User ann@f mapped to invalid string, empty target\"",
                 "error: " + al2_file() +
                     ": \"postmaster\\0\": for postmaster@f it leads to a user whose target is empty; vdrelay "
                     "refuses it: \"User ann@f mapped to invalid string, empty target\""};
         },
         1},
        {"alias address with a control byte",
         [](map_tree &t) {
             add_aliases(t, {{"bell", std::string("ann, joe\x07@d")}});
         },
         {},
         [] {
             return std::vector<std::string>{
                 "error: " + al2_file() +
                 ": \"bell\\0\": for bell@f an alias on the way holds an address with a control byte; vdrelay "
                 "refuses it: \"Bad address in alias for bell@f, control character: joe\\x07@d\""};
         },
         1},
        // An MTA would read these as something else unless they go out quoted, which they do.
        {"targets and alias members that go out quoted",
         [](map_tree &t) {
             t.users.emplace_back("comma@f", "a,b@x.org");
             t.users.emplace_back("hash@f", "#u@x.org");
             add_aliases(t, {{"members", "#ext@remote.org, plain@remote.org, joe@d"}});
         },
         {},
         [] {
             return std::vector<std::string>{
                 "warning: " + usr_file() +
                     ": \"comma@f\": the target a,b@x.org goes out as \"a,b\"@x.org, one address, for comma@f",
                 "warning: " + usr_file() +
                     ": \"hash@f\": the target #u@x.org goes out as \"#u\"@x.org, one address, for hash@f",
                 "warning: " + al2_file() +
                     ": \"members\\0\": the member #ext@remote.org goes out as \"#ext\"@remote.org, one address, "
                     "for members@f"};
         },
         0},
        // No form says these domains: every route refuses them.
        {"a target and an alias member whose domain no form can say",
         [](map_tree &t) {
             t.users.emplace_back("bad@f", "joe@x org");
             t.users.emplace_back("bare@f", "two words");
             add_aliases(t, {{"badmember", "ann, joe@x(y).org"}});
         },
         {},
         [] {
             return std::vector<std::string>{
                 "error: " + usr_file() +
                     ": \"bad@f\": the target \"joe@x org\" has a domain that no form can say, neither a dot-atom "
                     "nor a domain literal; vdrelay refuses bad@f on every route: \"User bad@f mapped to invalid "
                     "string, invalid domain: joe@x org\"",
                 "error: " + usr_file() +
                     ": \"bare@f\": the target \"two words\" needs quotes and has no domain, which no form can say to "
                     "every MTA; vdrelay refuses bare@f on every route: \"User bare@f mapped to invalid string, quoted "
                     "local part without a domain: two words\"",
                 "error: " + al2_file() +
                     ": \"badmember\\0\": for badmember@f an alias on the way holds an address whose domain no form "
                     "can say; vdrelay refuses it: \"Bad address in alias for badmember@f, invalid domain: "
                     "joe@x(y).org\""};
         },
         1},
        // A map written from a file with CRLF line ends, or a value over several lines.
        {"alias values with carriage returns and line feeds",
         [](map_tree &t) {
             add_aliases(t, {{"crlf", "ann\r"}, {"lines", "ann,\r\n joe@d\n"}});
         },
         {},
         [] { return none(); },
         0},
        {"keys beginning with '#'",
         [](map_tree &t) {
             t.domains.emplace_back("#g", "10.0.0.3");
             t.users.emplace_back("#joe@f", "joe");
             add_aliases(t, {{"#info", "ann"}});
         },
         {},
         [] {
             const std::string text = "the key begins with '#'; vdrelay uses the entry, but postmap, postalias and "
                                      "makemap read a source line that begins with '#' as a comment, so a map rebuilt "
                                      "from its source loses it";
             return std::vector<std::string>{
                 "warning: " + dom_file() + ": \"#g\": " + text, "warning: " + usr_file() + ": \"#joe@f\": " + text,
                 "warning: " + al2_file() + ": \"#info\\0\": " + text, unknown_target("#joe@f", "joe", "#joe@f"),
                 no_postmaster("10.0.0.3", "#g", "postmaster@#g")};
         },
         0},
        // postalias adds these to every map; with its default NUL convention, and with -n.
        {"postalias's own records",
         [](map_tree &t) {
             add_aliases(t, {{"@", std::string("@\0", 2)}});
         },
         [] {
             std::string file = alias_map_path("10.0.0.1");
             write_map(file, {{alias_key("info"), "joe"},
                              {alias_key("sales"), "joe, bob@outside.org"},
                              {alias_key("@"), alias_key("@")},
                              {"YP_LAST_MODIFIED", "1797834223"},
                              {"YP_MASTER_NAME", "host.example"}});
         },
         [] { return none(); }, 0},
        {"postalias -n map, its own records left out of the count",
         {},
         [] {
             write_map(al2_file(), {{"postmaster", "ann"},
                                    {"abuse", "ann"},
                                    {"@", "@"},
                                    {"YP_LAST_MODIFIED", "1797834223"},
                                    {"YP_MASTER_NAME", "host.example"}});
         },
         [] {
             return std::vector<std::string>{"error: " + al2_file() +
                                                 ": none of the 2 keys ends in a NUL byte; vdrelay finds none of them, "
                                                 "so no alias of f applies",
                                             no_postmaster("10.0.0.2", "f", "postmaster@f")};
         },
         1},
        {"alias map keys without NUL",
         {},
         [] {
             write_map(al2_file(), {{"postmaster", "ann"}, {"abuse", "ann"}});
         },
         [] {
             return std::vector<std::string>{"error: " + al2_file() +
                                                 ": none of the 2 keys ends in a NUL byte; vdrelay finds none of them, "
                                                 "so no alias of f applies",
                                             no_postmaster("10.0.0.2", "f", "postmaster@f")};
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
             // One finding for the alias in both domains of its IP address.
             return std::vector<std::string>{"error: " + alias_map_path("10.0.0.1") +
                                             ": \"help\\0\": for help@d and help@e it leads to a user missing from "
                                             "the virtual-user map; vdrelay refuses them, for help@d: \"User nobody "
                                             "does not exist in virtual domain d.\""};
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
                 ": \"loop1\\0\": the aliases loop: loop1 \u2192 loop2 \u2192 loop1; vdrelay "
                 "refuses mail to loop1 and loop2 in f, for loop1@f: \"Alias loop detected "
                 "in the following recipients: loop1@f\""};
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
        // Postfix accepted such mail and its local delivery bounced it: "unknown user".
        {"target that is no user of the host, reached by a user and an alias",
         [](map_tree &t) {
             t.users.emplace_back("typo@f", "jsmtih");
             add_aliases(t, {{"staff", "typo, joe@d"}});
         },
         {},
         [] { return std::vector<std::string>{unknown_target("typo@f", "jsmtih", "staff@f and typo@f")}; },
         0},
        {"target that is a user of the host",
         [](map_tree &t) { t.users.emplace_back("admin@f", "root"); },
         {},
         [] { return none(); },
         0},
        // An alias takes mail to typo@f first, so no mail reaches the target.
        {"target that no mail reaches",
         [](map_tree &t) {
             t.users.emplace_back("typo@f", "jsmtih");
             add_aliases(t, {{"typo", "ann"}});
         },
         {},
         [] {
             return std::vector<std::string>{"warning: " + usr_file() +
                                             ": \"typo@f\": the target \"jsmtih\" is no user of this host and no key "
                                             "of " VDCHECK_TEST_ALIASES "; no mail reaches it now, but the MTA's local "
                                             "delivery would bounce what did"};
         },
         0},
        {"targets judged by another aliases file",
         [](map_tree &t) {
             t.users.insert(t.users.end(),
                            {{"typo@f", "jsmtih"}, {"q@f", "quoted"}, {"c1@f", "continued"}, {"c2@f", "commented"}});
         },
         write_other_aliases,
         [] {
             return std::vector<std::string>{unknown_target("c1@f", "continued", "c1@f", other_aliases()),
                                             unknown_target("c2@f", "commented", "c2@f", other_aliases())};
         },
         0,
         {"--local-aliases", other_aliases()}},
        {"local check left out",
         [](map_tree &t) { t.users.emplace_back("typo@f", "jsmtih"); },
         {},
         [] { return none(); },
         0,
         {"--no-local-check"}},
        {"aliases file that cannot be read",
         [](map_tree &t) { t.users.emplace_back("typo@f", "jsmtih"); },
         {},
         [] {
             return std::vector<std::string>{
                 "warning: /nonexistent/aliases: the file cannot be read (No such file or directory); vdcheck does "
                 "not judge the targets without '@', which vdrelay hands to the MTA's local delivery"};
         },
         0,
         {"--local-aliases", "/nonexistent/aliases"}},
        // With "-x +" the MTA's local delivery takes jsmith+lists for jsmith, as vdrelay does.
        {"target with an extension, without -x",
         [](map_tree &t) { t.users.emplace_back("lists@f", "jsmith+lists"); },
         {},
         [] { return std::vector<std::string>{unknown_target("lists@f", "jsmith+lists", "lists@f")}; },
         0},
        {"target with an extension, with -x +",
         [](map_tree &t) { t.users.emplace_back("lists@f", "jsmith+lists"); },
         {},
         [] { return none(); },
         0,
         {"-x", "+"}},
        {"a domain with postmaster@ and one without",
         [](map_tree &t) { t.users.emplace_back("postmaster@d", "jsmith"); },
         {},
         [] { return std::vector<std::string>{no_postmaster("10.0.0.1", "e", "postmaster@e")}; },
         0,
         {},
         false},
        {"postmaster in every domain",
         [](map_tree &t) { t.aliases[0].second.emplace_back("postmaster", "joe"); },
         {},
         [] { return none(); },
         0,
         {},
         false},
        // Three aliases in a loop and one that leads into it, on an IP address of two domains.
        {"one loop over several domains",
         [](map_tree &t) {
             t.aliases[0].second.insert(
                 t.aliases[0].second.end(),
                 {{"loop1", "loop2"}, {"loop2", "loop3"}, {"loop3", "loop1"}, {"to-loop", "loop2"}});
         },
         {},
         [] {
             return std::vector<std::string>{
                 "error: " + alias_map_path("10.0.0.1") +
                 ": \"loop1\\0\": the aliases loop: loop1 \u2192 loop2 \u2192 loop3 \u2192 loop1; vdrelay refuses mail "
                 "to "
                 "loop1, loop2, loop3 and to-loop in d and e, for loop1@d: \"Alias loop detected in the following "
                 "recipients: loop3@d\""};
         },
         1},
    };
}

// Drops the last line of standard output, which is the summary when a check ran to its end. The
// test for an empty list is needed because pop_back on an empty vector is undefined.
std::vector<std::string> findings_of(const check_result &result)
{
    std::vector<std::string> findings = result.lines;
    if (!findings.empty())
        findings.pop_back();
    return findings;
}

TEST(VdcheckTest, CleanTreeGivesNoFinding)
{
    map_tree tree = clean_tree();
    tree.aliases[0].second.emplace_back("postmaster", "joe");
    install_tree(tree);
    check_result result = run_vdcheck();
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.lines,
              std::vector<std::string>{
                  "vdcheck: 0 errors, 0 warnings; 3 domains, 3 virtual users, 4 aliases, 7 addresses routed"});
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
        std::vector<std::string> expected = c.expected();
        // The postmaster findings come last, by IP address, and 10.0.0.1 is the first.
        if (c.d_and_e_lack_postmaster)
            expected.insert(std::find_if(expected.begin(), expected.end(),
                                         [](const std::string &line) {
                                             return line.find(": neither this map nor the virtual-user map has a "
                                                              "postmaster for ") != std::string::npos;
                                         }),
                            clean_tree_warning());
        check_result result = run_vdcheck(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(findings_of(result), expected);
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
    // The alias to a missing user is one error in both its domains; the warnings are the dead
    // entry and the clean tree's postmaster.
    EXPECT_EQ(result.lines.back(),
              "vdcheck: 1 error, 2 warnings; 3 domains, 4 virtual users, 4 aliases, 7 addresses routed");
}

TEST(VdcheckTest, CannotRunWithoutMapTree)
{
    // Status 2 means that vdcheck could not do its work, as opposed to 1 for a tree with errors.
    // Both the check and the list must say so.
    fs::remove_all(test_map_root());
    EXPECT_EQ(run_vdcheck().status, 2);
    EXPECT_EQ(run_vdcheck({"--recipients"}).status, 2);
}

// Each command line that makes no sense: the usage text on standard error, nothing on standard
// output, status 2, no map read.
TEST(VdcheckTest, CommandLinesThatMakeNoSenseGiveTheUsage)
{
    // With a sound tree in place, status 2 can come from the command line alone and not from
    // missing maps.
    install_tree(clean_tree());
    // The values of -x cover an empty one, a letter, '@', a blank, a control byte and a digit. The
    // row with two -x options has its bad value in the second. Other rows combine options that
    // exclude each other, such as --recipients with an address.
    const std::vector<std::vector<std::string>> cases{
        {"-x"},
        {"-x", ""},
        {"-x", "a"},
        {"-x", "+@"},
        {"-x", "+ "},
        {"-x", "\x01"},
        {"-x", "+", "-x", "1", "joe@d"},
        {"--root"},
        {"--root", ""},
        {"--user"},
        {"--user", "no-such-user-here"},
        {"--recipients", "joe@d"},
        {"--user", "root", "joe@d"},
        {"--version", "--recipients"},
        {"--bogus"},
        {"-t", "joe@d"},
    };
    for (const std::vector<std::string> &args : cases) {
        // The brackets make an empty argument or one with a blank visible in a failure message.
        std::string shown;
        for (const std::string &arg : args)
            shown += " [" + arg + "]";
        check_result r = run_vdcheck_both(args);
        EXPECT_EQ(r.status, 2) << shown;
        ASSERT_FALSE(r.lines.empty()) << shown;
        // The usage text is nine lines long, so its first line is the ninth from the end. Counting
        // from the end leaves room for a line before it that names the cause.
        EXPECT_EQ(r.lines.end()[-9], "usage: vdcheck [-x chars] [--root dir] [--user name] [address...]") << shown;
        EXPECT_EQ(r.lines.back(), "    --user name: also the maps and folders that vdrelay run as name cannot read")
            << shown;
    }
    // Ten lines are the cause and the nine of the usage. The cause being the first of them also
    // shows that nothing went to standard output, whose lines would come before it.
    check_result unknown = run_vdcheck_both({"--user", "no-such-user-here"});
    EXPECT_EQ(unknown.lines.front(), "vdcheck: no such user: no-such-user-here");
    EXPECT_EQ(unknown.lines.size(), 10u);
}

TEST(VdcheckTest, VersionAlone)
{
    // Both streams are compared as one list, so a stray line on standard error would fail the test
    // as well.
    check_result r = run_vdcheck_both({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, std::vector<std::string>{"vdcheck " VDRELAY_VERSION});
}

TEST(VdcheckTest, MissingDomainMapIsAnErrorNotAFailureToRun)
{
    // The tree is there and just one file is gone, which vdcheck can judge: it is a finding with
    // status 1. The recipient list treats the same missing file as a reason to stop with status 2.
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
    reporting.silent = 1;
    char address[] = "nobody@d";
    char *args[] = {address};
    EXPECT_EQ(route_recipients(1, args), 0);
    EXPECT_STREQ(msgbuf, "User nobody does not exist in virtual domain d.");
    EXPECT_EQ(log_opened, 0);
    reporting.silent = 0;
}

// What vdrelay -t prints and exits with, in the form vdcheck predicts it.
std::string vdrelay_outcome(const std::string &address, const std::vector<std::string> &options = {})
{
    // The options go before -t and the address, so a case can hand both programs the same -x.
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-t", address});
    run_result run = run_vdrelay(args);
    // vdrelay prints one recipient a line; vdcheck prints them all on one line. Joining them with
    // blanks gives, for joe@d, "joe@d: accepted: jsmith".
    if (run.exit_status == 0) {
        std::string line = address + ": accepted:";
        std::istringstream out(run.out);
        for (std::string rcpt; std::getline(out, rcpt);)
            line += " " + rcpt;
        return line;
    }
    // 67 is EX_NOUSER of sysexits.h, a refusal for good. Any other failure, such as a deferral,
    // would not be a verdict to compare with.
    EXPECT_EQ(run.exit_status, 67) << address;
    std::string message = run.err;
    // A message over several lines becomes one line, with the blank left by the last line feed
    // taken off afterwards.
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
    tree.users.emplace_back("odd@f", "we ird@x.org");
    add_aliases(tree, {{"loop1", "loop2"}, {"loop2", "loop1"}, {"empty", ","}, {"many", "Bob, ann, bob@outside.org"}});
    add_aliases(tree, alias_chain(20));
    add_aliases(tree, alias_chain(19, "k"));
    install_tree(tree);
    // The order matters: info@g follows a refusal in g, whose domain the alias cache has kept.
    const std::vector<std::string> addresses{
        "info@d",  "sales@e", "Postmaster@F", "joe@e",    "info@g",    "x@g",  "info@g",  "loop1@f", "c1@f", "k1@f",
        "empty@f", "many@f",  "long@f",       "nobody@d", "x@nowhere", "bare", "sales@d", "@d",      "odd@f"};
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

// A prediction names the targets that the MTA's local delivery does not know after the
// recipients, on the line of the address, so that what reads "accepted:" lines goes on working;
// the status stays that of an accepted address.
TEST(VdcheckTest, PredictionWarnsOfTargetsTheHostDoesNotKnow)
{
    map_tree tree = clean_tree();
    tree.users.insert(
        tree.users.end(),
        {{"typo@f", "jsmtih"}, {"other@f", "nobody-here"}, {"lists@f", "jsmith+lists"}, {"admin@f", "root"}});
    add_aliases(tree, {{"both", "typo, other, ann, joe@d"}});
    install_tree(tree);
    const std::vector<std::string> addresses{"typo@f", "both@f", "admin@f", "ann@f", "lists@f", "nobody@f"};
    auto warned = [](const std::string &names, int count, const std::string &aliases = VDCHECK_TEST_ALIASES) {
        return "; warning: " + names + (count == 1 ? " is no user" : " are no users") + " of this host and no " +
               (count == 1 ? "key" : "keys") + " of " + aliases + ", so the MTA's local delivery bounces " +
               (count == 1 ? "it" : "them");
    };
    check_result told = run_vdcheck_both(addresses);
    EXPECT_EQ(told.status, 1); // nobody@f is refused
    EXPECT_EQ(told.lines, (std::vector<std::string>{vdrelay_outcome("typo@f") + warned("jsmtih", 1),
                                                    vdrelay_outcome("both@f") + warned("nobody-here and jsmtih", 2),
                                                    vdrelay_outcome("admin@f"), vdrelay_outcome("ann@f"),
                                                    vdrelay_outcome("lists@f") + warned("jsmith+lists", 1),
                                                    vdrelay_outcome("nobody@f")}));
    EXPECT_EQ(run_vdcheck({"typo@f"}).status, 0);
    // With -x + the MTA takes jsmith+lists for jsmith; the check left out, or another aliases file.
    EXPECT_EQ(run_vdcheck({"-x", "+", "lists@f"}).lines, std::vector<std::string>{"lists@f: accepted: jsmith+lists"});
    EXPECT_EQ(run_vdcheck({"--no-local-check", "typo@f"}).lines, std::vector<std::string>{"typo@f: accepted: jsmtih"});
    write_other_aliases();
    EXPECT_EQ(run_vdcheck({"--local-aliases", other_aliases(), "typo@f", "ann@f"}).lines,
              (std::vector<std::string>{"typo@f: accepted: jsmtih", "ann@f: accepted: ann"}));
    // An aliases file named that is not there: said once on standard error, and nothing judged.
    check_result unread = run_vdcheck_both({"--local-aliases", "/nonexistent/aliases", "typo@f", "other@f"});
    EXPECT_EQ(unread.status, 0);
    EXPECT_EQ(unread.lines, (std::vector<std::string>{"typo@f: accepted: jsmtih", "other@f: accepted: nobody-here",
                                                      "vdcheck: cannot read /nonexistent/aliases (No such file or "
                                                      "directory); targets without '@' are not judged"}));
    // A host without an aliases file of its own, as one without an MTA: the passwd database alone.
    fs::remove(VDCHECK_TEST_ALIASES);
    check_result no_file = run_vdcheck_both({"ann@f", "admin@f"});
    write_file(VDCHECK_TEST_ALIASES, host_aliases);
    EXPECT_EQ(no_file.lines,
              (std::vector<std::string>{"ann@f: accepted: ann" + warned("ann", 1), "admin@f: accepted: root"}));
}

// Extensions with "-x +-": the whole user first, then the user before the extension, in the user
// map and the alias map, for addresses given and for alias values; a leading delimiter is none.
map_tree extension_tree()
{
    map_tree tree = clean_tree();
    // joe+tag@d has an entry of its own beside joe@d. This is what shows that the whole name is
    // tried before the shorter one.
    tree.users.emplace_back("joe+tag@d", "tagged");
    add_aliases(tree, {{"list", "ann+x, joe-y@d"}, {"+lead", "ann"}});
    return tree;
}

TEST(VdcheckTest, PredictsWhatVdrelayDoesWithExtensions)
{
    install_tree(extension_tree());
    const std::vector<std::string> addresses{"joe+tag@d", "joe+other@d",   "joe-x@e", "info+a@d", "list@f",
                                             "list+z@f",  "+lead@f",       "+x@f",    "ann+@f",   "nobody+x@d",
                                             "ann+x+y@f", "postmaster-@f", "joe@d"};
    // The same option list goes to vdcheck and, through vdrelay_outcome, to vdrelay, so both split
    // names at the same characters.
    const std::vector<std::string> option{"-x", "+-"};
    std::vector<std::string> args = option;
    args.insert(args.end(), addresses.begin(), addresses.end());
    check_result predicted = run_vdcheck(args);
    ASSERT_EQ(predicted.lines.size(), addresses.size());
    int refused = 0;
    for (std::size_t i = 0; i < addresses.size(); i++) {
        std::string actual = vdrelay_outcome(addresses[i], option);
        EXPECT_EQ(predicted.lines[i], actual);
        refused += actual.find(": refused: ") != std::string::npos;
    }
    // The loop has shown that the two programs agree; these lines pin down what they agree on.
    // joe+tag has its own target, while joe+other falls back to joe and gets jsmith.
    EXPECT_EQ(predicted.lines[0], "joe+tag@d: accepted: tagged");
    EXPECT_EQ(predicted.lines[1], "joe+other@d: accepted: jsmith");
    EXPECT_EQ(predicted.status, 1);
    EXPECT_EQ(refused, 2); // +x@f and nobody+x@d
    // The last -x counts, as with vdrelay.
    EXPECT_EQ(run_vdcheck({"-x", "=", "-x", "+", "joe+other@d"}).lines,
              std::vector<std::string>{"joe+other@d: accepted: jsmith"});
}

// The tree check and the list route with the same rule: an alias value with an extension is
// refused without -x and delivered with it.
TEST(VdcheckTest, TreeCheckAndListTakeTheExtensionRule)
{
    install_tree(extension_tree());
    check_result plain = run_vdcheck();
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(findings_of(plain), (std::vector<std::string>{"error: " + al2_file() +
                                                                ": \"list\\0\": for list@f it leads to a user missing "
                                                                "from the virtual-user map; vdrelay refuses it: \"User "
                                                                "joe-y does not exist in virtual domain d.\"",
                                                            clean_tree_warning()}));
    check_result extended = run_vdcheck({"-x", "+-"});
    EXPECT_EQ(extended.status, 0);
    EXPECT_EQ(findings_of(extended), std::vector<std::string>{clean_tree_warning()});
    std::vector<std::string> listed = run_vdcheck({"-x", "+-", "--recipients"}).lines;
    EXPECT_TRUE(std::find(listed.begin(), listed.end(), "list@f") != listed.end());
    listed = run_vdcheck({"--recipients"}).lines;
    EXPECT_TRUE(std::find(listed.begin(), listed.end(), "list@f") == listed.end());
}

// The tree of the recipient list: users, aliases shared by d and e on one IP address, a nested
// alias, a loop, an alias to a missing user, keys in upper case or without their NUL, and a
// domain without users.
map_tree recipient_tree()
{
    map_tree tree;
    tree.domains = {{"d", "10.0.0.1"}, {"e", "10.0.0.1"}, {"f", "10.0.0.2"}, {"g", "10.0.0.3"}};
    // Bob@f cannot be reached by mail, which arrives lower-cased, and no alias names Bob.
    // ghost@nowhere belongs to no virtual domain. Neither may turn up in the list.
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
    // write_map stores keys as given, so alias_key has to add the NUL to the ordinary ones. The
    // entry nonul, already in the list, stays without it and can therefore not be found.
    for (const auto &[user, value] : tree.aliases[0].second)
        keyed.emplace_back(alias_key(user), value);
    write_map(alias_map_path("10.0.0.1"), keyed);
}

// What vdcheck must print for the recipient tree, in its sorted order and without duplicates. It
// is compared as a whole, and AgreesWithVdrelay uses it as the dividing line between accepted and
// refused addresses.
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
    // Three user keys that must not change the list: one without a user name, one with a blank and
    // one with a carriage return.
    odd.users.emplace_back("@d", "catchall");
    odd.users.emplace_back("a b@d", "ab");
    odd.users.emplace_back(std::string("cr\r@d"), "cr");
    install_tree(odd);
    // These two runs prove that the addresses are left out of the list although vdrelay accepts
    // them, not because it refuses them.
    EXPECT_EQ(run_vdrelay({"-t", "@d"}).exit_status, 0);
    EXPECT_EQ(run_vdrelay({"-t", "a b@d"}).exit_status, 0);
    result = run_vdcheck({"--recipients"});
    EXPECT_EQ(result.lines, recipient_list);

    // The counterpart to the status 1 above: a tree without errors gives its list with status 0.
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
    // Each alias name is paired with all four domains, also those on another IP address. That is
    // meant to produce mostly addresses that do not exist, such as postmaster@d or info@g.
    for (const auto &[domain, ip] : tree.domains) {
        for (const auto &[alias_ip, entries] : tree.aliases) {
            for (const auto &entry : entries)
                all.push_back(entry.first + "@" + domain);
        }
        // nonul is not part of recipient_tree; install_recipient_tree adds it to the file, so it
        // has to be added here by hand.
        all.push_back("nonul@" + domain);
    }
    for (const auto &entry : tree.users)
        all.push_back(entry.first);
    // Lower-casing turns Staff@d into staff@d and Bob@f into bob@f, which match no stored key. The
    // cast to unsigned char is needed because tolower is undefined for negative values other than
    // EOF.
    for (std::string &address : all) {
        for (char &c : address)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return all;
}

// Checks the list in both directions against the real vdrelay: what is listed must be accepted
// with at least some output, and what is not listed must be refused.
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
        // The exact status matters: 67 is a refusal, while a deferral would mean that the maps
        // could not be read and would say nothing about the address.
        EXPECT_EQ(run_vdrelay({"-t", address}).exit_status, 67) << address;
    }
    // Keeps the loop from passing with next to nothing to check. The keys give 8 alias names in 4
    // domains and 6 users, 38 addresses; 9 of them are listed, which leaves 29.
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
    // Missing files, files in another format and a file cut in half. All must end alike, with
    // status 2 and no output, even where the tree check would report a missing map as a finding.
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
        // Every case starts from a whole tree, as the one before it may have removed or cut a
        // file.
        install_recipient_tree();
        c.breakage();
        check_result result = run_vdcheck({"--recipients"});
        EXPECT_EQ(result.status, 2);
        // The message after << is evaluated on failure alone, and then there is a first line to
        // show.
        EXPECT_TRUE(result.lines.empty()) << result.lines.front();
    }
    // A list that cannot be written whole must not look like a good one.
    install_recipient_tree();
    // Writing to /dev/full fails with ENOSPC, so the list is computed but cannot be delivered. The
    // command goes through the shell for the redirections; the program path is a string literal
    // that the compiler joins with the options.
    int status = std::system(VDCHECK_UNDER_TEST " --recipients >/dev/full 2>/dev/null");
    // std::system returns a status in the form of waitpid, so it has to be taken apart before the
    // exit code can be compared.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_EQ(run_vdcheck({"--recipients", "joe@d"}).status, 2);
    EXPECT_TRUE(run_vdcheck({"--recipients", "joe@d"}).lines.empty());
}

// More than one exec of sendmail is sure to take with the default 8 MiB stack: a quarter of it,
// less 64 KiB for the environment and 2 KiB for the program name, options and sender, each
// recipient its length, its NUL and an 8-byte pointer.
constexpr std::size_t arg_budget = 8 * 1024 * 1024 / 4 - 64 * 1024 - 2 * 1024;

// An alias fanning out over three levels of 40 to 64,000 outside addresses whose arguments take
// arg_budget + extra bytes: 22 or 23 characters each, "r", a number, padding and "@o.example".
map_entries wide_alias(const std::string &name, long extra)
{
    constexpr int fan = 40;
    const long total = fan * fan * fan;
    // A short address has 22 characters and costs 22 + 9 = 31 bytes with its NUL and pointer, so
    // 64,000 take 1,984,000. The budget is 2,097,152 - 65,536 - 2,048 = 2,029,568 bytes. The
    // difference of 45,568, plus extra, is the number of addresses that get one character more.
    const long long_ones = static_cast<long>(arg_budget) + extra - total * (22 + 9);
    map_entries entries;
    std::string top;
    // Runs on across all the leaves, so no two addresses are the same and none can be dropped as a
    // duplicate.
    long next = 0;
    for (int i = 0; i < fan; i++) {
        // The names nest, for example overm0 for a middle alias and overm0n5 for one of its
        // leaves, so they cannot collide with each other or with an alias of another name.
        std::string mid_name = name + "m" + std::to_string(i);
        top += (i ? ", " : "") + mid_name;
        std::string mid;
        for (int j = 0; j < fan; j++) {
            std::string leaf_name = mid_name + "n" + std::to_string(j);
            mid += (j ? ", " : "") + leaf_name;
            std::string leaf;
            for (int k = 0; k < fan; k++, next++) {
                std::string local = "r" + std::to_string(next);
                // resize pads with 'x' up to 13 or 12 characters; it does not cut, as the longest
                // start, r63999, has 6. Together with the 10 characters of "@o.example" this gives
                // 23 or 22.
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

// vdrelay hands a list too big for one exec over in several runs of sendmail: such an alias is
// delivered, so it is no finding and the list has it.
TEST(VdcheckTest, AliasOverOneExecIsDelivered)
{
    map_tree tree = clean_tree();
    add_aliases(tree, wide_alias("over", 1));
    install_tree(tree);

    check_result check = run_vdcheck();
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(findings_of(check), std::vector<std::string>{clean_tree_warning()}) << check.lines.front().substr(0, 200);

    check_result told = run_vdcheck({"over@f"});
    EXPECT_EQ(told.status, 0);
    ASSERT_EQ(told.lines.size(), 1u);
    EXPECT_EQ(told.lines[0].rfind("over@f: accepted: r0xxxxxxxxxxx@o.example ", 0), 0u) << told.lines[0].substr(0, 80);
    EXPECT_EQ(std::count(told.lines[0].begin(), told.lines[0].end(), ' '), 64000 + 1);

    check_result listed = run_vdcheck({"--recipients"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_TRUE(std::find(listed.lines.begin(), listed.lines.end(), "over@f") != listed.lines.end());
}

// An IP address text with a carriage return: vdrelay hands mail on, but never with the
// aliases meant for the domain, here or through an alias of another domain.
TEST(VdcheckTest, AddressOfADomainOnAnUnfitIpTextIsNotAccepted)
{
    map_tree tree = clean_tree();
    tree.domains.emplace_back("g", "10.0.0.2\r");
    tree.users.emplace_back("joe@g", "jsmith");
    // via lives in f, whose own IP address text is sound. It shows that the fault of g is also
    // found when an alias leads there.
    add_aliases(tree, {{"via", "joe@g"}});
    install_tree(tree);
    const std::string told_g = "the IP address text of g, \"10.0.0.2\\x0d\", holds a byte no directory name is meant "
                               "to hold; vdrelay looks for the aliases of g in a directory of that name and would "
                               "hand on: jsmith";
    // ann@f has nothing to do with g and must stay accepted, so one bad domain does not spoil the
    // verdict on the others given with it.
    check_result told = run_vdcheck({"joe@g", "via@f", "ann@f"});
    EXPECT_EQ(told.status, 1);
    EXPECT_EQ(told.lines,
              (std::vector<std::string>{"joe@g: error: " + told_g, "via@f: error: " + told_g, "ann@f: accepted: ann"}));
    // vdrelay hands such mail on, so the list keeps it: refusing it would bounce deliverable mail.
    check_result listed = run_vdcheck({"--recipients"});
    // Status 1 together with a list: the tree has errors but the list is good. A list that cannot
    // be made has status 2.
    EXPECT_EQ(listed.status, 1);
    EXPECT_TRUE(std::find(listed.lines.begin(), listed.lines.end(), "joe@g") != listed.lines.end());
    EXPECT_TRUE(std::find(listed.lines.begin(), listed.lines.end(), "via@f") != listed.lines.end());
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
        // Released once vdcheck waits for it, the map open for its lock.
        check_result r = run_vdcheck({}, [&](pid_t pid) {
            EXPECT_TRUE(wait_until_open(pid, file_at(path))) << path << ": vdcheck ended before it waited";
            close(fd);
        });
        EXPECT_EQ(r.status, 0) << path;
    }
}

// A map file that is there but cannot be read makes vdrelay defer, so vdcheck cannot judge it.
TEST(VdcheckTest, MapThatIsNoHashFileStopsTheCheck)
{
    install_tree(clean_tree());
    // An ordinary text file takes the place of the alias map of f; the domain and user maps stay
    // good.
    write_file(al2_file(), "not a database\n");
    check_result r = run_vdcheck_both({});
    EXPECT_EQ(r.status, 2);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "vdcheck: could not read the maps: cannot read map " + al2_file() +
                                  " now (it is no hash map of the library's format), try again later");
}

} // namespace

namespace {

// The search goes on behind the inserted text, so a replacement that contains the searched text
// does not run forever: "a" to "aa" turns "aba" into "aabaa". The searched text must not be empty,
// as that would match everywhere.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Each loop is one finding for all the domains of its IP address: the chain as it runs, the
// aliases it refuses and the domains, and what vdrelay says for the first of them. Aliases that
// loop among users without a domain are routed once for all the domains; "out" loops through
// out@d, which mail to out in every domain reaches.
TEST(VdcheckTest, EachLoopIsOneFindingOverTheDomainsOfItsIpAddress)
{
    map_tree tree = clean_tree();
    tree.domains.emplace_back("a-much-longer-domain-name.example", "10.0.0.1");
    tree.users.emplace_back("joe@a-much-longer-domain-name.example", "jsmith");
    for (auto &[ip, entries] : tree.aliases) {
        if (ip == "10.0.0.1")
            entries.insert(entries.end(), {{"dbl", "dbl, dbl"},
                                           {"p", "q, q, info"},
                                           {"q", "p"},
                                           {"x", "x+ab"},
                                           {"x+ab", "x+zz"},
                                           {"out", "out@d"},
                                           {"way", "info, way"}});
    }
    install_tree(tree);
    const std::vector<std::string> option{"-x", "+"};
    check_result check = run_vdcheck(option);
    EXPECT_EQ(check.status, 1);
    struct loop_case {
        const char *key;
        const char *chain;
        const char *refused;
    };
    const loop_case loops[] = {
        {"dbl", "dbl \u2192 dbl", "dbl"},
        {"out", "out@d \u2192 out@d", "out"},
        {"p", "p \u2192 q \u2192 p", "p and q"},
        {"way", "way \u2192 way", "way"},
        // x+zz has no alias of its own: with -x + it takes x's.
        {"x", "x+ab \u2192 x+zz \u2192 x+ab", "x and x+ab"},
    };
    const std::string domains = "a-much-longer-domain-name.example, d and e";
    std::vector<std::string> expected;
    const std::string file = alias_map_path("10.0.0.1");
    for (const loop_case &loop : loops) {
        std::string address = std::string(loop.key) + "@a-much-longer-domain-name.example";
        std::string said = vdrelay_outcome(address, option);
        const std::string head = address + ": refused: ";
        ASSERT_EQ(said.rfind(head, 0), 0u) << said;
        expected.push_back("error: " + file + ": \"" + loop.key + "\\0\": the aliases loop: " + loop.chain +
                           "; vdrelay refuses mail to " + loop.refused + " in " + domains + ", for " + address +
                           ": \"" + said.substr(head.size()) + "\"");
    }
    expected.push_back(no_postmaster("10.0.0.1", domains,
                                     "postmaster@a-much-longer-domain-name.example, postmaster@d and postmaster@e"));
    EXPECT_EQ(findings_of(check), expected);
    // None of them is listed; the others are.
    std::vector<std::string> listed = run_vdcheck({"-x", "+", "--recipients"}).lines;
    EXPECT_EQ(listed,
              (std::vector<std::string>{"ann@f", "info@a-much-longer-domain-name.example", "info@d", "info@e",
                                        "joe@a-much-longer-domain-name.example", "joe@d", "joe@e", "postmaster@f",
                                        "sales@a-much-longer-domain-name.example", "sales@d", "sales@e"}));
}

// A map file that exists but cannot be read makes vdrelay defer, so vdcheck cannot judge the
// tree: status 2, the map and the cause named, and no list.
TEST(VdcheckTest, MapThatIsThereButCannotBeReadStopsTheCheck)
{
    // One way to spoil a map file. The function gets the path, since it is applied to each of the
    // maps in turn, and the cause is the text that vdcheck puts in parentheses.
    struct unreadable_case {
        const char *name;
        std::function<void(const std::string &)> breakage;
        const char *cause;
    };
    const std::vector<unreadable_case> cases{
        {"no hash file", [](const std::string &path) { write_file(path, "not a database\n"); },
         "it is no hash map of the library's format"},
        {"a folder",
         [](const std::string &path) {
             // The old file has to go first, as a directory cannot be created under a name that is
             // taken.
             fs::remove(path);
             fs::create_directory(path);
         },
         "Is a directory"},
        {"cut short",
         [](const std::string &path) {
             std::string bytes = read_file(path);
             write_file(path, bytes.substr(0, bytes.size() / 2));
         },
         "the file ends before its last page, it was cut short"},
    };
    map_tree tree = clean_tree();
    // More entries make the user map and the alias map of f larger than in the clean tree. The
    // long chain has faults of its own, but they do not matter: vdcheck must stop before it
    // reports on a tree it cannot read.
    for (int i = 0; i < 300; i++)
        tree.users.emplace_back("user" + std::to_string(i) + "@f", "u" + std::to_string(i));
    add_aliases(tree, alias_chain(200));
    for (const unreadable_case &c : cases) {
        // Three kinds of damage, three maps and three ways to call vdcheck give 27 runs, all with
        // the same last line for the same file.
        for (const std::string &path : {dom_file(), usr_file(), al2_file()}) {
            SCOPED_TRACE(std::string(c.name) + ": " + path);
            install_tree(tree);
            c.breakage(path);
            const std::string stop =
                "vdcheck: could not read the maps: cannot read map " + path + " now (" + c.cause + "), try again later";
            for (const std::vector<std::string> &args :
                 {std::vector<std::string>{}, {"--recipients"}, {"ann@f", "postmaster@f"}}) {
                check_result r = run_vdcheck_both(args);
                EXPECT_EQ(r.status, 2);
                ASSERT_FALSE(r.lines.empty());
                EXPECT_EQ(r.lines.back(), stop);
                if (!args.empty() && args[0] == "--recipients") {
                    // Standard error is part of the lines, so a single line means that the list
                    // itself printed nothing at all.
                    EXPECT_EQ(r.lines.size(), 1u) << r.lines.front();
                }
            }
        }
    }
}

// A tree built aside and checked there, as before it is renamed into place: the same findings,
// list and predictions as the same tree in place, with the paths below the tree aside.
TEST(VdcheckRootTest, ChecksListsAndPredictsATreeBuiltAside)
{
    map_tree tree = clean_tree();
    tree.aliases[0].second.emplace_back("help", "nobody");
    tree.aliases.push_back({"10.0.0.9", {{"info", "joe"}}});
    install_tree(tree);
    const std::string live = test_map_root();
    // The results of the tree in place are recorded before it is moved; they are the measure for
    // all that follows.
    check_result live_check = run_vdcheck();
    check_result live_list = run_vdcheck({"--recipients"});
    check_result live_told = run_vdcheck({"help@d", "info@e"});
    ASSERT_EQ(live_check.status, 1);
    ASSERT_EQ(findings_of(live_check).size(), 3u);

    const std::string aside = live + ".new";
    // Clears what an interrupted run may have left, since rename cannot replace a folder that is
    // not empty.
    fs::remove_all(aside);
    fs::rename(live, aside);
    // A clean tree now stands where the faulty one was. If --root were ignored for any of the
    // maps, findings would be missing.
    install_tree(clean_tree());
    // One or two slashes at the end of the root must not change the paths in the findings, which
    // show a single one.
    for (const std::string &root : {aside, aside + "/", aside + "//"}) {
        SCOPED_TRACE(root);
        check_result check = run_vdcheck({"--root", root});
        EXPECT_EQ(check.status, 1);
        std::vector<std::string> expected;
        for (const std::string &line : live_check.lines)
            expected.push_back(replaced(line, live + "/", aside + "/"));
        // All lines are compared, the summary included, so the counts have to agree as well.
        EXPECT_EQ(check.lines, expected);
        check_result listed = run_vdcheck({"--root", root, "--recipients"});
        EXPECT_EQ(listed.status, live_list.status);
        EXPECT_EQ(listed.lines, live_list.lines);
        // The answers for single addresses hold no path, so they must be the same without any
        // replacement.
        EXPECT_EQ(run_vdcheck({"--root", root, "help@d", "info@e"}).lines, live_told.lines);
    }
    // The clean tree in place says nothing of the one aside.
    EXPECT_EQ(run_vdcheck().status, 0);
    // Renamed into place, the same files give the same findings again.
    fs::remove_all(live);
    // The clean tree has to be removed first for the rename to succeed. The files are the same as
    // at the start, so the findings must be too, paths included.
    fs::rename(aside, live);
    EXPECT_EQ(run_vdcheck().lines, live_check.lines);
    fs::remove_all(aside);
    // The folder is gone by now, and a root that does not exist is a failure to run, not a
    // finding.
    EXPECT_EQ(run_vdcheck({"--root", aside}).status, 2);
}

} // namespace

namespace {

// The ids are fixed numbers, while vdcheck is given the name nobody. The tests count on the system
// mapping that name to the same user, with this group as its primary one.
constexpr uid_t nobody_uid = 65534;
constexpr gid_t nogroup_gid = 65534;

// The clean tree copied below a new folder of /tmp that anyone may enter, so that what the user
// nobody may open depends only on the modes each case sets.
std::string open_tree_copy()
{
    // mkdtemp writes the name it chose over the six X, so this must be a writable array.
    char dir[] = "/tmp/vdcheck-access-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    // mkdtemp creates the folder with mode 0700. Left like that, nobody could not enter it and all
    // cases would look alike.
    chmod(dir, 0755);
    install_tree(clean_tree());
    std::string root = std::string(dir) + "/ip";
    fs::copy(test_map_root(), root, fs::copy_options::recursive);
    // The caller cleans up by removing the parent of this path, which is the temporary folder
    // itself.
    return root;
}

// The maps of the tree that nobody, with its primary group alone as an MTA starts the pipe
// command, cannot open for lack of permission: the kernel's verdict.
std::vector<std::string> unopenable_as_nobody(const std::vector<std::string> &paths)
{
    std::vector<std::string> refused;
    for (const std::string &path : paths) {
        // A child for each path, because a process that has given up root this way cannot get it
        // back.
        pid_t pid = fork();
        if (pid == 0) {
            // The user id goes last: once it has changed, the process no longer has the right to
            // change its groups. setgroups drops the extra groups of root, which could otherwise
            // open a file.
            if (setgroups(1, &nogroup_gid) != 0 || setgid(nogroup_gid) != 0 || setuid(nobody_uid) != 0)
                _exit(3);
            int fd = open(path.c_str(), O_RDONLY);
            // 0 means opened, 1 refused for lack of permission, 2 failed for another reason such
            // as a missing file, and 3 above that the identity could not be changed. The parent
            // collects just the paths with 1.
            _exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 2);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << path;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 1)
            refused.push_back(path);
    }
    return refused;
}

// An access ACL as Linux stores it: the owner's bits, one named user, the owning group's bits,
// the mask and the others' bits.
void set_acl(const std::string &path, int owner, uid_t user, int user_perm, int group, int mask, int other)
{
    // The fields of one ACL entry in the order Linux stores them: 2 bytes of tag, 2 of permissions
    // and 4 of id.
    struct entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    // The id has a meaning for the named user alone; the other entries carry the value for an
    // undefined id. The entries stand in ascending order of tag, which the kernel demands.
    const entry entries[] = {{0x01, static_cast<std::uint16_t>(owner), 0xffffffff},
                             {0x02, static_cast<std::uint16_t>(user_perm), user},
                             {0x04, static_cast<std::uint16_t>(group), 0xffffffff},
                             {0x10, static_cast<std::uint16_t>(mask), 0xffffffff},
                             {0x20, static_cast<std::uint16_t>(other), 0xffffffff}};
    // The version number 2 as four bytes, low byte first. The length is given because the literal
    // contains NUL bytes.
    std::string value("\x02\0\0\0", 4);
    for (const entry &e : entries) {
        // The bytes are laid out by hand, low byte first, so the result depends neither on the
        // byte order of the machine nor on padding in the struct. The id 65534, for example,
        // becomes fe ff 00 00.
        unsigned char raw[8] = {static_cast<unsigned char>(e.tag),      static_cast<unsigned char>(e.tag >> 8),
                                static_cast<unsigned char>(e.perm),     static_cast<unsigned char>(e.perm >> 8),
                                static_cast<unsigned char>(e.id),       static_cast<unsigned char>(e.id >> 8),
                                static_cast<unsigned char>(e.id >> 16), static_cast<unsigned char>(e.id >> 24)};
        value.append(reinterpret_cast<const char *>(raw), sizeof raw);
    }
    ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0), 0)
        << path << ": " << std::strerror(errno) << " (the test needs a /tmp that keeps POSIX ACLs)";
}

struct access_case {
    const char *name;
    std::function<void(const std::string &root)> setup;
    std::function<std::vector<std::string>(const std::string &root)> expected; // finding lines
    std::vector<std::string> unopenable;                                       // maps, below the root
    bool f_loses_postmaster{false}; // its alias map is gone, and with it the alias postmaster
};

// Builds the part of a finding behind the path. way is either empty or starts with its own comma,
// and scope tells which mail has to wait. The verdict is a deferral with status 75, not a refusal,
// because the maps may become readable later.
std::string cannot(const std::string &what, const std::string &details, const std::string &way,
                   const std::string &scope)
{
    return "the user nobody cannot " + what + " (" + details + ")" + way + "; vdrelay run as nobody defers " + scope +
           " (exit 75) until it can";
}

std::vector<access_case> access_cases()
{
    const std::string domains = "127.0.0.1/mail/virtdomains.db";
    const std::string users = "127.0.0.1/virtusers.db";
    const std::string aliases1 = "10.0.0.1/mail/mail.aliases.db";
    const std::string aliases2 = "10.0.0.2/mail/mail.aliases.db";
    return {
        {"modes as the tools leave them", [](const std::string &) {}, [](const std::string &) { return none(); }, {}},
        {"user map 0600",
         [users](const std::string &root) { chmod((root + "/" + users).c_str(), 0600); },
         [users](const std::string &root) {
             return std::vector<std::string>{"error: " + root + "/" + users + ": " +
                                             cannot("read this map", "mode 0600, owner root, group root", "",
                                                    "every message that reaches a virtual user")};
         },
         {users}},
        {"user map 0640 in nobody's own group",
         [users](const std::string &root) {
             chmod((root + "/" + users).c_str(), 0640);
             EXPECT_EQ(chown((root + "/" + users).c_str(), 0, nogroup_gid), 0);
         },
         [](const std::string &) { return none(); },
         {}},
        {"owned by nobody, but its owner may not read",
         [domains](const std::string &root) {
             EXPECT_EQ(chown((root + "/" + domains).c_str(), nobody_uid, 0), 0);
             chmod((root + "/" + domains).c_str(), 0044);
         },
         [domains](const std::string &root) {
             return std::vector<std::string>{
                 "error: " + root + "/" + domains + ": " +
                 cannot("read this map", "mode 0044, owner nobody, group root", "", "every message")};
         },
         {domains}},
        {"alias folder 0700",
         [](const std::string &root) { chmod((root + "/10.0.0.1/mail").c_str(), 0700); },
         [aliases1](const std::string &root) {
             return std::vector<std::string>{"error: " + root + "/10.0.0.1/mail: " +
                                             cannot("enter this folder", "mode 0700, owner root, group root",
                                                    ", on the way to " + root + "/" + aliases1,
                                                    "every message to d and 1 more domains")};
         },
         {aliases1}},
        {"the folder of both host maps 0750",
         [](const std::string &root) { chmod((root + "/127.0.0.1").c_str(), 0750); },
         [domains](const std::string &root) {
             return std::vector<std::string>{"error: " + root + "/127.0.0.1: " +
                                             cannot("enter this folder", "mode 0750, owner root, group root",
                                                    ", on the way to " + root + "/" + domains + " and 1 more map",
                                                    "every message")};
         },
         {domains, users}},
        // vdrelay's open of a missing map in a folder it may not search fails with EACCES, not ENOENT.
        {"no alias map, in a closed folder",
         [aliases2](const std::string &root) {
             fs::remove(root + "/" + aliases2);
             chmod((root + "/10.0.0.2").c_str(), 0700);
         },
         [aliases2](const std::string &root) {
             return std::vector<std::string>{"error: " + root + "/10.0.0.2: " +
                                             cannot("enter this folder", "mode 0700, owner root, group root",
                                                    ", on the way to " + root + "/" + aliases2, "every message to f")};
         },
         {aliases2},
         true},
        {"an ACL that lets nobody read",
         [users](const std::string &root) {
             chmod((root + "/" + users).c_str(), 0600);
             set_acl(root + "/" + users, 6, nobody_uid, 4, 0, 4, 0);
         },
         [](const std::string &) { return none(); },
         {}},
        {"an ACL whose mask takes nobody's entry away",
         [users](const std::string &root) { set_acl(root + "/" + users, 6, nobody_uid, 4, 4, 0, 0); },
         [users](const std::string &root) {
             return std::vector<std::string>{"error: " + root + "/" + users + ": " +
                                             cannot("read this map",
                                                    "mode 0600 and an access ACL, owner root, group root", "",
                                                    "every message that reaches a virtual user")};
         },
         {users}},
        {"the domain map a link into a closed folder",
         [domains](const std::string &root) {
             std::string closed = fs::path(root).parent_path().string() + "/closed";
             fs::create_directories(closed);
             chmod(closed.c_str(), 0700);
             fs::rename(root + "/" + domains, closed + "/virtdomains.db");
             fs::create_symlink("../../../closed/virtdomains.db", root + "/" + domains);
         },
         [domains](const std::string &root) {
             std::string closed = fs::path(root).parent_path().string() + "/closed";
             return std::vector<std::string>{"error: " + closed + ": " +
                                             cannot("enter this folder", "mode 0700, owner root, group root",
                                                    ", on the way to " + root + "/" + domains, "every message")};
         },
         {domains}},
    };
}

// vdcheck's verdict on each tree, and the kernel's for nobody on the same files, agree.
TEST(VdcheckAccessTest, ReportsWhatThePipeUserCannotOpen)
{
    ASSERT_EQ(geteuid(), 0u)
        << "the access cases set owners and run as nobody: they need root, as the test command has";
    for (const access_case &c : access_cases()) {
        SCOPED_TRACE(c.name);
        std::string root = open_tree_copy();
        c.setup(root);
        std::vector<std::string> expected = c.expected(root);
        // The tree's own warnings come before what the pipe user cannot open.
        std::vector<std::string> warnings{clean_tree_warning(root)};
        if (c.f_loses_postmaster)
            warnings.push_back(no_postmaster("10.0.0.2", "f", "postmaster@f", root));
        std::vector<std::string> all = warnings;
        all.insert(all.end(), expected.begin(), expected.end());
        check_result r = run_vdcheck({"--root", root, "--user", "nobody"});
        EXPECT_EQ(findings_of(r), all);
        EXPECT_EQ(r.status, expected.empty() ? 0 : 1);
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.back().rfind("vdcheck: " + std::to_string(expected.size()) + " error", 0), 0u)
            << r.lines.back();
        std::vector<std::string> maps;
        std::vector<std::string> unopenable;
        for (const char *map : {"127.0.0.1/mail/virtdomains.db", "127.0.0.1/virtusers.db",
                                "10.0.0.1/mail/mail.aliases.db", "10.0.0.2/mail/mail.aliases.db"})
            maps.push_back(root + "/" + map);
        for (const std::string &map : c.unopenable)
            unopenable.push_back(root + "/" + map);
        EXPECT_EQ(unopenable_as_nobody(maps), unopenable);
        // Without --user the tree has its warnings alone.
        EXPECT_EQ(findings_of(run_vdcheck({"--root", root})), warnings);
        // The list: none when the pipe user cannot read a map, else the same as without --user.
        check_result listed = run_vdcheck_both({"--root", root, "--user", "nobody", "--recipients"});
        if (expected.empty()) {
            EXPECT_EQ(listed.lines, run_vdcheck({"--root", root, "--recipients"}).lines);
        } else {
            EXPECT_EQ(listed.status, 2);
            EXPECT_EQ(listed.lines, std::vector<std::string>{"vdcheck: vdrelay run as nobody cannot read every map it "
                                                             "needs; no list is printed (vdcheck --user nobody tells "
                                                             "which)"});
        }
        fs::remove_all(fs::path(root).parent_path());
    }
    // root may open anything.
    std::string root = open_tree_copy();
    chmod((root + "/127.0.0.1").c_str(), 0700);
    EXPECT_EQ(run_vdcheck({"--root", root, "--user", "root"}).status, 0);
    fs::remove_all(fs::path(root).parent_path());
}

} // namespace
