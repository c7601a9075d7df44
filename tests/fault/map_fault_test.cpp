// Damaged, missing and unreadable map files, and values at and over every length limit.
#include "fault_tree.h"
#include "nobody_run.h"
#include "promise.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <random>

namespace fs = std::filesystem;

namespace {

// Each test starts from whole maps and a stub in sendmail's place. A test that changes the maps
// for several cases has to put them back between those cases itself.
class map_faults : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_tree(fault_tree());
        install_sendmail_stub();
    }
};

// The generator's sequence is fixed by the C++ standard, so a given seed yields the same bytes on
// every run and a failing case can be repeated. Callers pass different seeds to keep their
// contents apart.
std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(gen() & 0xff);
    return bytes;
}

// How expect_outcome() judges a run: refused wants the refusal a missing map brings, deferred
// wants status 75 with one record naming the map, and either accepts a delivery too but still
// holds a failed run to one record.
enum class outcome { refused, deferred, either };

struct damage {
    const char *what;
    // Gets the path of a map freshly installed and whole, and changes it on disk.
    std::function<void(const std::string &path)> apply;
    outcome expected;
    // Matched as the start of the text in the record's parentheses. Empty leaves the cause open,
    // so only the map's name is checked; for refused and either it is not used.
    const char *cause; // of the deferral, when it is certain
};

// The list is built once, at the first call, and shared by reference. The functions in it capture
// nothing, so they can be applied to one map after another.
const std::vector<damage> &damages()
{
    static const std::vector<damage> all = {
        {"missing", [](const std::string &path) { fs::remove(path); }, outcome::refused, ""},
        {"empty", [](const std::string &path) { write_file(path, ""); }, outcome::deferred,
         "it is no hash map of the library's format"},
        {"a symbolic link to a file that is gone",
         [](const std::string &path) {
             // The map has to go first: create_symlink() fails on a path that exists.
             fs::remove(path);
             fs::create_symlink(path + ".gone", path);
         },
         outcome::deferred, "a symbolic link on its way leads to nothing"},
        {"a directory",
         [](const std::string &path) {
             fs::remove(path);
             fs::create_directories(path);
         },
         outcome::deferred, "Is a directory"},
        {"random bytes", [](const std::string &path) { write_file(path, random_bytes(8192, 1)); }, outcome::deferred,
         "it is no hash map of the library's format"},
        {"one random byte", [](const std::string &path) { write_file(path, random_bytes(1, 2)); }, outcome::deferred,
         "it is no hash map of the library's format"},
        {"truncated to half",
         [](const std::string &path) {
             std::string bytes = read_file(path);
             write_file(path, bytes.substr(0, bytes.size() / 2));
         },
         outcome::deferred, "the file ends before its last page, it was cut short"},
        {"last page cut off",
         [](const std::string &path) {
             std::string bytes = read_file(path);
             // Counts on a map of at least 4096 bytes. With a shorter one the unsigned subtraction
             // would wrap round and substr() would keep the whole file, leaving nothing damaged.
             write_file(path, bytes.substr(0, bytes.size() - 4096));
         },
         outcome::deferred, "the file ends before its last page, it was cut short"},
        {"last byte cut off",
         [](const std::string &path) {
             std::string bytes = read_file(path);
             write_file(path, bytes.substr(0, bytes.size() - 1));
         },
         outcome::deferred, "the file ends before its last page, it was cut short"},
        {"truncated to 100 bytes", [](const std::string &path) { write_file(path, read_file(path).substr(0, 100)); },
         outcome::deferred, ""},
        // What a file with a whole header and damaged pages still yields is libdb's affair.
        {"header kept, pages random",
         [](const std::string &path) {
             std::string bytes = read_file(path);
             // The length stays as it was, so the file does not count as cut short and the damage
             // is met in the pages instead.
             write_file(path, bytes.substr(0, 512) + random_bytes(bytes.size() - 512, 3));
         },
         outcome::either, ""},
        {"header random, pages kept",
         [](const std::string &path) {
             std::string bytes = read_file(path);
             // The reverse of the case above: the pages are whole, but the first 512 bytes no
             // longer identify the file, so the cause is certain.
             write_file(path, random_bytes(512, 4) + bytes.substr(512));
         },
         outcome::deferred, "it is no hash map of the library's format"},
    };
    return all;
}

struct damaged_map {
    std::string path;
    std::string refusal; // the outcome when the map is missing
};

std::vector<damaged_map> damaged_maps()
{
    return {{vdomain_map_path(), "Domain not valid for vdrelay: info@d"},
            {alias_map_path("10.0.0.1"), "User info does not exist in virtual domain d."},
            {vuser_map_path(), "User joe does not exist in virtual domain d."}};
}

// Checks one run against the damage done to one map. The ASSERT lines return from this function
// only, so the caller's loops go on with the next run.
void expect_outcome(const run_result &r, const damaged_map &map, const damage &d, const std::string &what)
{
    expect_clean_exit(r, what);
    if (d.expected == outcome::refused) {
        expect_refused(r, map.refusal, what);
    } else if (d.expected == outcome::deferred) {
        EXPECT_EQ(r.exit_status, 75) << what << ": " << r.err;
        EXPECT_FALSE(sendmail_ran()) << what;
        strings texts = syslog_texts(r);
        // Has to hold before texts[0] is read below.
        ASSERT_EQ(texts.size(), 1u) << what;
        std::string start = "Cannot read map " + map.path + " now (" + d.cause;
        // rfind() with position 0 is a test for a prefix: it looks at the start of the record and
        // nowhere else. What follows the cause is left open.
        EXPECT_EQ(texts[0].rfind(start, 0), 0u) << what << ": " << texts[0];
    } else if (r.exit_status != 0) {
        // A refusal still says why, and a read error defers with the map's name.
        ASSERT_EQ(syslog_texts(r).size(), 1u) << what;
        if (r.exit_status == 75) {
            EXPECT_EQ(syslog_texts(r)[0].rfind("Cannot read map " + map.path + " now (", 0), 0u)
                << what << ": " << syslog_texts(r)[0];
        }
    }
}

// Only a map that is not there says "no such entry": a file that is there but cannot be read,
// whole, says nothing about the maps, and the message waits.
TEST_F(map_faults, damaged_map_files)
{
    // Three maps, twelve kinds of damage and three modes make 108 runs.
    for (const damaged_map &map : damaged_maps()) {
        for (const damage &d : damages()) {
            // Undoes the damage of the pass before, so that one map at a time is bad and the
            // record can name only that one. The three modes below share one damaged tree.
            install_tree(fault_tree());
            d.apply(map.path);
            std::string what = map.path.substr(test_map_root().size()) + " " + d.what;
            for (const char *mode : {"-t", "-d", ""}) {
                strings args = {"info@d", "Joe@d"};
                // The empty mode stands for a run without an option; inserted as it is, it would
                // reach vdrelay as an empty argument.
                if (mode[0] != '\0')
                    args.insert(args.begin(), mode);
                run_result r = run_vdrelay(args, with_stdin(fault_message()));
                expect_outcome(r, map, d, what + " mode '" + mode + "'");
            }
        }
    }
}

// An IP address's folder that is a link to storage that is gone (unmounted, moved) holds a map
// that cannot be read now; with nothing at all there the address has no aliases.
TEST_F(map_faults, a_folder_on_the_way_that_links_to_nothing)
{
    fs::path folder = test_map_root() + "/10.0.0.1";
    // The same two steps for a listing run and for a delivery.
    for (const strings &args : {strings{"-t", "info@d"}, strings{"info@d"}}) {
        std::string what = folder.string() + " run " + args[0];
        // The pass before ended with the folder deleted, so the tree has to be built again.
        install_tree(fault_tree());
        fs::rename(folder, folder.string() + ".moved");
        // The link takes the folder's own name and points to a name that does not exist, so the
        // map's path breaks at the folder and not at the file.
        fs::create_symlink(folder.string() + ".gone", folder);
        run_result r = run_vdrelay(args, with_stdin(fault_message()));
        expect_map_deferral(r, "a symbolic link on its way leads to nothing", what);
        // Removes the link itself; its target does not exist and is not touched.
        fs::remove(folder);
        fs::rename(folder.string() + ".moved", folder.string() + ".elsewhere");
        r = run_vdrelay(args, with_stdin(fault_message()));
        // With no folder there is no alias for info, so it is looked up as a user, and the tree
        // has no user info@d: a refusal where the dangling link brought a deferral.
        expect_refused(r, "User info does not exist in virtual domain d.", what + ", the folder gone");
        // A rename onto a folder that is not empty fails, and the next pass uses this name again.
        fs::remove_all(folder.string() + ".elsewhere");
    }
}

// As root every file is readable; as nobody a map of mode 0, or a folder it cannot enter, is
// not: the map is there, so the message waits until it can be read.
TEST_F(map_faults, unreadable_maps_as_nobody)
{
    ASSERT_EQ(nobody_runs_unavailable(), "");
    // Shows that nobody can read the whole tree before any mode is changed. Without it, the
    // deferrals below could come from a closed folder above the tree.
    nobody_result control = run_as_nobody({"-t", "info@d", "Joe@d"});
    ASSERT_EQ(control.exit_status, 0) << "nobody cannot reach the map tree: " << control.err;
    EXPECT_EQ(control.out, "jsmith\nsales@outside.org\n");
    // The path whose mode is changed and the map the record names differ where a folder is closed:
    // the run then reports the first map it cannot reach through it. Closing the root stops the
    // run at the domain map.
    struct {
        std::string path;
        // 0600 and 0700 leave the owner's access in place and shut out other users, so these cases
        // need files that do not belong to nobody.
        int mode;
        std::string map; // the map that cannot be read
    } cases[] = {
        {vdomain_map_path(), 0, vdomain_map_path()},
        {alias_map_path("10.0.0.1"), 0, alias_map_path("10.0.0.1")},
        {vuser_map_path(), 0600, vuser_map_path()},
        {fs::path(alias_map_path("10.0.0.1")).parent_path().string(), 0700, alias_map_path("10.0.0.1")},
        {test_map_root() + "/127.0.0.1", 0700, vdomain_map_path()},
        {test_map_root(), 0700, vdomain_map_path()},
    };
    for (const auto &c : cases) {
        struct stat st {};
        ASSERT_EQ(stat(c.path.c_str(), &st), 0) << c.path;
        chmod(c.path.c_str(), static_cast<mode_t>(c.mode));
        for (const char *mode : {"-t", ""}) {
            strings args = {"info@d", "Joe@d"};
            if (mode[0] != '\0')
                args.insert(args.begin(), mode);
            nobody_result r = run_as_nobody(args, fault_message());
            // The mode is printed in decimal: 0600 shows as 384 and 0700 as 448.
            std::string what = c.path + " mode " + std::to_string(c.mode) + " run '" + mode + "'";
            EXPECT_EQ(r.exit_status, 75) << what;
            EXPECT_EQ(r.err, "Cannot read map " + c.map + " now (Permission denied), try again later\n") << what;
            EXPECT_EQ(r.out, "") << what;
        }
        // st_mode also holds the file type, which the mask takes off. The mode must be back before
        // the next case, or its record would name this map. The checks above are EXPECT, which do
        // not return, so a failed one does not skip this.
        chmod(c.path.c_str(), st.st_mode & 07777);
    }
}

// One tree, one run on it and what the run must yield.
struct limit_case {
    std::string what;
    map_tree tree;
    strings args;
    int status;
    std::string out;     // standard output of the listing run
    // Without the newline that standard error adds. It is compared for status 67 and is empty
    // where the run succeeds.
    std::string message; // the one record of a refusal
};

// Each call changes a fresh fault_tree(), so no case sees another's entries.
map_tree with(const std::function<void(map_tree &)> &change)
{
    map_tree tree = fault_tree();
    change(tree);
    return tree;
}

std::vector<limit_case> limit_cases()
{
    const std::string x256(256, 'x');
    // The argument a@ plus this domain is thus just within the limit on addresses, and the
    // messages that quote it grow as long as they can.
    const std::string long_domain(126, 'l');  // "a@" and this make an address of 128
    const std::string long_user(128, 'U');    // an alias address without '@' keeps its case
    const std::string ip63(63, '9');
    // Captures the locals by reference, so it may be used only inside this function. with() calls
    // the inner function before it returns, so aliases is still there.
    auto long_domain_tree = [&](const map_entries &aliases) {
        return with([&](map_tree &t) {
            t.domains.push_back({long_domain, "10.0.0.9"});
            t.aliases.push_back({"10.0.0.9", aliases});
        });
    };
    // 5 + 128 + 34 + 126 + 1 = 294 characters, of which the case below expects the first 255.
    std::string no_user = "User " + long_user + " does not exist in virtual domain " + long_domain + ".";
    // 49 for the heading and 256 for the line make 305 characters, again cut to 255. With the
    // one-letter user a the report has 178 and stays whole.
    std::string long_loop = "Alias loop detected in the following recipients:\n" + long_user + "@" + long_domain + "\n";
    // Values of the domain and user maps meet two limits. Up to 256 bytes they are found and then
    // refused as too long, an IP address from 64 bytes on and a target from 128; at 257 the entry
    // counts as not there, and the refusal is that of an unknown domain or user. Messages quote
    // the first 64 bytes of an IP address and the first 128 of other values, then three dots, even
    // where nothing was cut, as for the IP address of 64 bytes.
    return {
        {"IP address of 256 bytes", with([&](map_tree &t) { t.domains.push_back({"big", x256}); }),
         {"-t", "a@big"}, 67, "", "Ip address too long for a@big: " + x256.substr(0, 64) + "..."},
        {"IP address of 257 bytes", with([&](map_tree &t) { t.domains.push_back({"big", x256 + "x"}); }),
         {"-t", "a@big"}, 67, "", "Domain not valid for vdrelay: a@big"},
        {"IP address of 63 bytes", with([&](map_tree &t) {
             t.domains.push_back({"big", ip63});
             // The address has no alias map of its own, so a@big goes straight to the user map.
             t.users.push_back({"a@big", "alice"});
         }),
         {"-t", "a@big"}, 0, "alice\n", ""},
        {"IP address of 64 bytes", with([&](map_tree &t) { t.domains.push_back({"big", ip63 + "9"}); }),
         {"-t", "a@big"}, 67, "", "Ip address too long for a@big: " + ip63 + "9..."},
        {"alias value of 1024 bytes",
         with([&](map_tree &t) { t.aliases[0].second.push_back({"wide", std::string(1021, ' ') + "joe"}); }),
         {"-t", "wide@d"}, 0, "jsmith\n", ""},
        {"alias value of 1025 bytes",
         with([&](map_tree &t) { t.aliases[0].second.push_back({"wide", std::string(1022, ' ') + "joe"}); }),
         {"-t", "wide@d"}, 67, "", "User aliases too long string: wide@d: " + std::string(128, ' ') + "..."},
        {"alias address of 128 bytes",
         with([&](map_tree &t) { t.aliases[0].second.push_back({"far", std::string(120, 'y') + "@ext.org"}); }),
         {"-t", "far@d"}, 0, std::string(120, 'y') + "@ext.org\n", ""},
        {"alias address of 129 bytes",
         with([&](map_tree &t) { t.aliases[0].second.push_back({"far", std::string(121, 'y') + "@ext.org"}); }),
         {"-t", "far@d"}, 67, "", "Address too long: " + std::string(121, 'y') + "@ext.or..."},
        {"target of 127 bytes", with([&](map_tree &t) { t.users[0].second = std::string(127, 't'); }),
         {"-t", "joe@d"}, 0, std::string(127, 't') + "\n", ""},
        {"target of 128 bytes", with([&](map_tree &t) { t.users[0].second = std::string(128, 't'); }),
         {"-t", "joe@d"}, 67, "", "User joe@d mapped to invalid string:\nGot: " + std::string(128, 't') + "..."},
        {"target of 256 bytes", with([&](map_tree &t) { t.users[0].second = std::string(256, 't'); }),
         {"-t", "joe@d"}, 67, "", "User joe@d mapped to invalid string:\nGot: " + std::string(128, 't') + "..."},
        {"target of 257 bytes", with([&](map_tree &t) { t.users[0].second = std::string(257, 't'); }),
         {"-t", "joe@d"}, 67, "", "User joe does not exist in virtual domain d."},
        {"refusal longer than the message buffer", long_domain_tree({{"a", long_user}}), {"-t", "a@" + long_domain}, 67, "",
         no_user.substr(0, 255)},
        {"alias loop report of one line", long_domain_tree({{"a", "a"}}), {"-t", "a@" + long_domain}, 67, "",
         "Alias loop detected in the following recipients:\na@" + long_domain + "\n"},
        {"alias loop report longer than the message buffer",
         long_domain_tree({{"a", long_user}, {long_user, long_user}}), {"-t", "a@" + long_domain}, 67, "",
         long_loop.substr(0, 255)},
    };
}

// Every limit at its value and one past it, through a whole run; no message runs past its buffer.
TEST_F(map_faults, values_at_and_over_the_limits)
{
    for (const limit_case &c : limit_cases()) {
        install_tree(c.tree);
        run_result r = run_vdrelay(c.args);
        EXPECT_EQ(r.exit_status, c.status) << c.what << "\nstderr: " << r.err;
        EXPECT_EQ(r.out, c.out) << c.what;
        if (c.status == 67 && !c.message.empty()) {
            EXPECT_EQ(r.err, c.message + "\n") << c.what;
            // One record even where the message has several lines. An uncut loop report ends in a
            // newline of its own, so standard error ends in two.
            EXPECT_EQ(syslog_texts(r), strings{c.message}) << c.what;
        }
    }
}

// An alias naming itself many times multiplies the list at every pass; the expansion stops with
// the loop report long before memory runs out. A finite nest of over a million addresses meets
// the same bound.
TEST_F(map_faults, aliases_that_multiply_are_stopped)
{
    const std::string heading = "Alias loop detected in the following recipients:\n";
    std::string report = heading;
    // The report takes addresses until it is longer than 128 characters: 49 for the heading and 19
    // lines of 4 make 125, so a twentieth is added and it stops at 129.
    while (report.size() <= 128)
        report += "w@d\n";
    // 600 bytes, within the 1024 an alias value may have. Each pass can multiply the list by 300:
    // 300, 90000, then 27 million.
    std::string many_w;
    for (int i = 0; i < 300; i++)
        many_w += "w ";
    install_tree(with([&](map_tree &t) { t.aliases[0].second.push_back({"w", many_w}); }));
    run_result r = run_vdrelay({"-t", "w@d"});
    EXPECT_EQ(r.exit_status, 67);
    EXPECT_EQ(r.err, report + "\n");
    EXPECT_EQ(r.out, "");

    // 101 x 101 x 101 addresses, three passes deep: a nest that ends, but past the bound.
    std::string members, nested, outside;
    // The names are short for a reason: outside comes to 1001 bytes, and past 1024 the run would
    // be refused for the length of the value, before it met the bound under test.
    for (int i = 0; i < 101; i++) {
        members += "m" + std::to_string(i) + " ";
        nested += "n" + std::to_string(i) + " ";
        outside += "x" + std::to_string(i) + "@e.org ";
    }
    // top leads to 101 m names, each of them to the same 101 n names, and each of those to the
    // same 101 outside addresses: 1030301 in all, with no name leading back to itself.
    install_tree(with([&](map_tree &t) {
        t.aliases[0].second.push_back({"top", members});
        for (int i = 0; i < 101; i++) {
            t.aliases[0].second.push_back({"m" + std::to_string(i), nested});
            t.aliases[0].second.push_back({"n" + std::to_string(i), outside});
        }
    }));
    r = run_vdrelay({"-t", "top@d"});
    EXPECT_EQ(r.exit_status, 67);
    // Only the heading is compared; which addresses the report lists is left open.
    EXPECT_EQ(r.err.substr(0, heading.size()), heading);
    EXPECT_EQ(r.out, "");
}

} // namespace
