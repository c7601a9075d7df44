// Maps rebuilt in place by postmap, postalias and makemap in a tight loop while hundreds of runs read them.
//
// Needs the real tools: postmap and postalias on PATH, and makemap named by VDRELAY_TEST_MAKEMAP
// (with VDRELAY_TEST_SENDMAIL_CF, the configuration file it is given); tests/ci.d provides them.
#include "fault_tree.h"
#include "promise.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

extern char **environ;

namespace {

constexpr int run_count = 400;  // runs at the least
constexpr int min_rebuilds = 5; // and rebuilds at the least that the runs go on through
constexpr int max_runs = 40000; // the most runs while too few rebuilds come; past it the test fails
constexpr int parallel_runs = 16;
constexpr int filler_count = 3000; // enough records that a rebuild takes a while
const strings listing_args = {"-t", "info@d", "Joe@d", "team@F"};

using clock_type = std::chrono::steady_clock;

struct run_outcome {
    int status = -1;
    std::string out;
    long ms = 0;
};

// One run of vdrelay -t, its output (stdout and stderr on one pipe) and how long it took.
run_outcome spawn_run(const strings &args)
{
    run_outcome result;
    clock_type::time_point start = clock_type::now();
    result.status = spawn_vdrelay(args, &result.out);
    result.ms =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
    return result;
}

// A shell command with its output on this process's standard error; its exit status.
int shell(const std::string &command)
{
    const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string env_or_empty(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A Postfix configuration of the test's own, whatever the machine's is. Postfix's defaults name
// its own accounts (postfix, postdrop), which a machine without Postfix lacks: it names
// unprivileged accounts that every Debian system has.
std::string postfix_config()
{
    std::string dir = fs::path(test_map_root()).parent_path().string() + "/postfix";
    fs::create_directories(dir);
    write_file(dir + "/main.cf", "mail_owner = mail\nsetgid_group = daemon\n");
    return dir;
}

// The source lines of one generation: the entries every run needs, and filler that differs.
std::string source(const map_entries &needed, const std::string &filler_value, int generation, bool colon)
{
    std::string text;
    const char *separator = colon ? ": " : " ";
    for (const auto &[key, value] : needed)
        text += key + separator + value + "\n";
    for (int i = 0; i < filler_count; i++)
        text += "filler" + std::to_string(generation) + "x" + std::to_string(i) + separator + filler_value + "\n";
    return text;
}

struct rebuild_case {
    std::string what;
    std::string map_path; // the .db file that the runs read
    map_entries needed;
    std::string filler_value;
    bool colon;          // aliases(5) form for postalias
    std::string command; // rebuilds the map in place from the source file SOURCE (%s)
};

std::string without_db(const std::string &path)
{
    return path.substr(0, path.size() - 3);
}

std::vector<rebuild_case> rebuild_cases()
{
    std::string postfix = "postmap -c " + postfix_config();
    std::string postalias = "postalias -c " + postfix_config();
    std::string makemap = env_or_empty("VDRELAY_TEST_MAKEMAP") + " -C " + env_or_empty("VDRELAY_TEST_SENDMAIL_CF");
    map_tree tree = fault_tree();
    map_entries aliases = tree.aliases[0].second;
    std::string domains = vdomain_map_path(), users = vuser_map_path(), alias10 = alias_map_path("10.0.0.1");
    return {
        {"postmap -n, domain map", domains, tree.domains, "10.0.0.9", false,
         postfix + " -n hash:" + without_db(domains)},
        {"postmap -n, user map", users, tree.users, "nobody", false, postfix + " -n hash:" + without_db(users)},
        {"postmap -N, alias map", alias10, aliases, "joe", false, postfix + " -N hash:" + without_db(alias10)},
        {"postalias, alias map", alias10, aliases, "joe", true, postalias + " hash:" + without_db(alias10)},
        {"makemap, domain map", domains, tree.domains, "10.0.0.9", false,
         makemap + " hash " + without_db(domains) + " < " + without_db(domains)},
        {"makemap, user map", users, tree.users, "nobody", false,
         makemap + " hash " + without_db(users) + " < " + without_db(users)},
        {"makemap -N, alias map", alias10, aliases, "joe", false,
         makemap + " -N hash " + without_db(alias10) + " < " + without_db(alias10)},
    };
}

// The tools read their source at the map's path without ".db"; a generation is renamed there.
void place_source(const rebuild_case &c, const std::string &text_file)
{
    std::string source_path = without_db(c.map_path);
    fs::copy_file(text_file, source_path + ".next", fs::copy_options::overwrite_existing);
    fs::rename(source_path + ".next", source_path);
}

struct tally {
    int delivered = 0;
    int refused = 0;
    int deferred = 0;
    int other = 0;
    std::vector<long> ms;
};

void print_tally(const rebuild_case &c, const tally &t, int rebuilds, long idle_ms)
{
    std::vector<long> ms = t.ms;
    std::sort(ms.begin(), ms.end());
    long sum = 0;
    for (long m : ms)
        sum += m;
    std::printf("%s: %zu runs during %d rebuilds: %d delivered, %d refused, %d deferred, %d other; run ms: idle %ld, "
                "mean %.1f, median %ld, p99 %ld, max %ld\n",
                c.what.c_str(), ms.size(), rebuilds, t.delivered, t.refused, t.deferred, t.other, idle_ms,
                ms.empty() ? 0.0 : static_cast<double>(sum) / static_cast<double>(ms.size()),
                ms.empty() ? 0 : ms[ms.size() / 2], ms.empty() ? 0 : ms[ms.size() * 99 / 100],
                ms.empty() ? 0 : ms.back());
    std::fflush(stdout);
}

class map_rebuild : public ::testing::TestWithParam<int> {};

TEST(rebuild_tools, are_installed)
{
    EXPECT_EQ(shell("command -v postmap >/dev/null && command -v postalias >/dev/null"), 0)
        << "postmap and postalias (package postfix) are needed";
    std::string makemap = env_or_empty("VDRELAY_TEST_MAKEMAP");
    EXPECT_TRUE(!makemap.empty() && access(makemap.c_str(), X_OK) == 0)
        << "VDRELAY_TEST_MAKEMAP must name sendmail's makemap";
    EXPECT_FALSE(env_or_empty("VDRELAY_TEST_SENDMAIL_CF").empty()) << "VDRELAY_TEST_SENDMAIL_CF must name a file";
}

// Every generation holds the entries the runs need: a run that is refused read a half-built map,
// and one that is deferred waited past the bound for a writer.
TEST_P(map_rebuild, runs_never_bounce_while_a_tool_rebuilds_in_place)
{
    rebuild_case c = rebuild_cases()[static_cast<std::size_t>(GetParam())];
    install_tree(fault_tree());
    std::string dir = fs::path(test_map_root()).parent_path().string();
    std::string generations[2] = {dir + "/source0", dir + "/source1"};
    for (int g = 0; g < 2; g++)
        write_file(generations[g], source(c.needed, c.filler_value, g, c.colon));
    place_source(c, generations[0]);
    fs::remove(c.map_path);
    ASSERT_EQ(shell(c.command), 0) << c.command;
    run_outcome idle = spawn_run(listing_args);
    ASSERT_EQ(idle.status, 0) << c.what << ": the tool's map does not route:\n" << idle.out;
    std::string expected = idle.out;

    std::atomic<bool> rebuilding{true};
    std::atomic<int> rebuilds{0};
    std::atomic<int> failed_rebuilds{0};
    std::thread rebuilder([&] {
        for (int i = 1; rebuilding; i++) {
            place_source(c, generations[i % 2]);
            (shell(c.command) == 0 ? rebuilds : failed_rebuilds)++;
        }
    });
    std::mutex lock;
    tally t;
    std::atomic<int> next{0};
    // How fast the tool rebuilds beside the runs is the machine's business: the runs go on until
    // both counts are reached, or a rebuild failed, or the bound says the rebuilds are not coming.
    auto more_runs = [&] {
        int n = next++;
        if (n >= max_runs || failed_rebuilds > 0)
            return false;
        return n < run_count || rebuilds < min_rebuilds;
    };
    std::vector<std::thread> runners;
    for (int r = 0; r < parallel_runs; r++)
        runners.emplace_back([&] {
            while (more_runs()) {
                run_outcome o = spawn_run(listing_args);
                std::lock_guard<std::mutex> guard(lock);
                t.ms.push_back(o.ms);
                if (o.status == 0 && o.out == expected)
                    t.delivered++;
                else if (o.status == 67)
                    t.refused++;
                else if (o.status == 75)
                    t.deferred++;
                else
                    t.other++;
                if (o.status != 0 && t.refused + t.deferred + t.other <= 3)
                    std::printf("  %s: status %d: %s", c.what.c_str(), o.status, o.out.c_str());
            }
        });
    for (std::thread &runner : runners)
        runner.join();
    rebuilding = false;
    rebuilder.join();
    print_tally(c, t, rebuilds.load(), idle.ms);
    EXPECT_EQ(failed_rebuilds.load(), 0) << c.command << ": a rebuild failed";
    EXPECT_GE(rebuilds.load(), min_rebuilds) << c.command << ": " << rebuilds.load() << " rebuilds in " << t.ms.size()
                                             << " runs: the rebuilds do not come (stuck on a lock, or the tool hangs)";
    EXPECT_EQ(t.refused, 0) << c.what;
    EXPECT_EQ(t.other, 0) << c.what;
    EXPECT_GE(t.ms.size(), static_cast<std::size_t>(run_count)) << c.what;
    EXPECT_EQ(static_cast<std::size_t>(t.delivered + t.deferred), t.ms.size()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(tools, map_rebuild, ::testing::Range(0, 7));

} // namespace
