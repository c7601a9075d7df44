// Maps replaced by rename while runs read them: every run sees whole maps, old or new, each under its own lock.
#include "support/run.h"
#include "fault_tree.h"
#include "promise.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;

extern char **environ;

namespace {

constexpr int run_count = 400;
constexpr int parallel_runs = 16;

struct outcome {
    int status = -1;
    std::string out;
    std::string err;
    bool operator<(const outcome &o) const
    {
        return std::tie(status, out, err) < std::tie(o.status, o.out, o.err);
    }
};

// posix_spawn: safe from a thread. stdout and stderr share one pipe read to the end, so no
// pipe can fill up while the run waits; stderr is told apart by running with -t, where it is
// the refusal alone and comes after any listing (a refusal ends the run before the listing).
outcome spawn_listing_run(const strings &args)
{
    outcome result;
    result.status = spawn_vdrelay(args, &result.out);
    return result;
}

// Generations of the three maps; any mix of them is a consistent outcome of its own.
map_entries domain_generation(int g)
{
    if (g == 0)
        return {{"d", "10.0.0.1"}, {"e", "10.0.0.1"}};
    return {{"d", "10.0.0.1"}};
}

map_entries alias_generation(int g)
{
    std::string value;
    for (int i = 0; i < 40; i++)
        value += (g == 0 ? "a" : "b") + std::to_string(i) + "@ext.org, ";
    return {{alias_key("info"), value}};
}

map_entries user_generation(int g)
{
    if (g == 2)
        return {{"other@e", "x"}};
    return {{"joe@e", g == 0 ? "joe-old" : "joe-new"}};
}

struct swapped_map {
    std::string path;
    std::vector<std::string> generations; // prepared files, linked into place in turn
};

void link_into_place(const std::string &generation, const std::string &path)
{
    std::string temp = path + ".swap";
    fs::remove(temp);
    ASSERT_EQ(link(generation.c_str(), temp.c_str()), 0);
    ASSERT_EQ(rename(temp.c_str(), path.c_str()), 0);
}

std::vector<swapped_map> prepare_generations()
{
    std::vector<swapped_map> maps = {{vdomain_map_path(), {}}, {alias_map_path("10.0.0.1"), {}}, {vuser_map_path(), {}}};
    for (int g = 0; g < 2; g++) {
        maps[0].generations.push_back(vdomain_map_path() + ".gen" + std::to_string(g));
        write_map(maps[0].generations.back(), domain_generation(g));
        maps[1].generations.push_back(alias_map_path("10.0.0.1") + ".gen" + std::to_string(g));
        write_map(maps[1].generations.back(), alias_generation(g));
    }
    for (int g = 0; g < 3; g++) {
        maps[2].generations.push_back(vuser_map_path() + ".gen" + std::to_string(g));
        write_map(maps[2].generations.back(), user_generation(g));
    }
    return maps;
}

const strings swap_args = {"-t", "info@d", "joe@e"};

// Every mix of generations, each run with the maps standing still; counts the refusals.
std::set<outcome> possible_outcomes(const std::vector<swapped_map> &maps, int *refusals)
{
    std::set<outcome> outcomes;
    for (const std::string &domains : maps[0].generations)
        for (const std::string &aliases : maps[1].generations)
            for (const std::string &users : maps[2].generations) {
                link_into_place(domains, maps[0].path);
                link_into_place(aliases, maps[1].path);
                link_into_place(users, maps[2].path);
                outcome o = spawn_listing_run(swap_args);
                *refusals += o.status == 67 ? 1 : 0;
                outcomes.insert(o);
            }
    return outcomes;
}

// Records from the runs' syslog calls land on a socket of ours in a private /dev, and are drained
// at once: a full datagram queue would hold the runs up.
class private_log {
public:
    // The mount namespace and the /dev of the runs' own tests (private_dev), which also works in
    // a chroot where '/' is not a mount point.
    private_log()
    {
        why_ = geteuid() == 0 ? private_dev() : "not root, and the tests must run as root";
        if (!why_.empty())
            return;
        mounted_ = true;
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return;
        chmod("/dev/log", 0666);
        reader_ = std::thread([this] { read_records(); });
    }
    ~private_log()
    {
        stop();
        if (fd_ >= 0)
            close(fd_);
        if (mounted_)
            umount2("/dev", MNT_DETACH);
    }
    private_log(const private_log &) = delete;
    private_log &operator=(const private_log &) = delete;

    bool capturing() const
    {
        return reader_.joinable();
    }
    // Why no record can be captured, when none can.
    const std::string &failure() const
    {
        return why_;
    }
    // Once the runs have ended every record they sent is in the socket's queue: a syslog call
    // returns only once its datagram is queued. Stopped, the reader has counted them all.
    void stop()
    {
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
    }
    int records() const
    {
        return records_;
    }

private:
    void read_records()
    {
        char buf[8192];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && recv(fd_, buf, sizeof buf, 0) > 0)
                records_++;
        }
        while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0)
            records_++;
    }

    std::string why_;
    bool mounted_ = false;
    int fd_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<int> records_{0};
};

TEST(map_swap, runs_see_whole_maps_while_they_are_renamed)
{
    install_tree(fault_tree());
    std::vector<swapped_map> maps = prepare_generations();
    private_log log;
    int refusals = 0;
    std::set<outcome> possible = possible_outcomes(maps, &refusals);
    ASSERT_GE(possible.size(), 5u) << "the generations must be told apart by their outcomes";

    std::atomic<bool> swapping{true};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        for (unsigned i = 0; swapping; i++) {
            const swapped_map &map = maps[i % maps.size()];
            link_into_place(map.generations[(i / maps.size()) % map.generations.size()], map.path);
            swaps++;
        }
    });
    std::mutex lock;
    std::map<outcome, int> seen;
    std::atomic<int> next{0};
    std::vector<std::thread> runners;
    for (int t = 0; t < parallel_runs; t++)
        runners.emplace_back([&] {
            while (next++ < run_count) {
                outcome o = spawn_listing_run(swap_args);
                std::lock_guard<std::mutex> guard(lock);
                seen[o]++;
            }
        });
    for (std::thread &runner : runners)
        runner.join();
    swapping = false;
    swapper.join();

    int total = 0;
    for (const auto &[o, count] : seen) {
        EXPECT_TRUE(possible.count(o) == 1) << count << " runs ended " << o.status << " with:\n" << o.out;
        total += count;
        if (o.status == 67)
            refusals += count;
    }
    EXPECT_EQ(total, run_count);
    EXPECT_GT(seen.size(), 2u) << "the maps did not change during the runs";
    std::printf("%d runs during %d renames: %zu distinct outcomes, %d refusals in all\n", total, swaps.load(),
                seen.size(), refusals);
    ASSERT_TRUE(log.capturing()) << "no private /dev/log: " << (log.failure().empty() ? "no socket" : log.failure());
    log.stop();
    EXPECT_EQ(log.records(), refusals) << "each refusal logs exactly one record";
}

// A map replaced by rename while a run waits for the old file's lock, the new file then rebuilt in
// place under a lock of its own: the run reads no file but the one it holds locked. The library
// opens the new file, the run finds it is not the locked one, opens it again for its lock and
// waits for that writer, and reads the new file once it is whole.
TEST(map_swap, a_file_renamed_between_the_lock_and_the_open_is_read_under_its_own_lock)
{
    install_tree(fault_tree());
    const std::string path = vuser_map_path();
    const std::string next = path + ".next";
    write_map(next, {{"joe@d", "interim"}});
    const file_id old_file = file_at(path);
    const file_id new_file = file_at(next);
    writer_lock old_writer(path);
    writer_lock new_writer(next);
    run_options options;
    options.while_running = [&](pid_t pid) {
        ASSERT_TRUE(wait_until_open(pid, old_file)) << "the run ended while the user map was locked";
        ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
        old_writer.release();
        // The old file let go of and the new one held open: the run waits for the new file's lock.
        bool waits = wait_until(pid, [&] { return holds_open(pid, new_file) && !holds_open(pid, old_file); });
        EXPECT_TRUE(waits) << "the run ended while the new file's writer held its lock";
        EXPECT_FALSE(has_ended(pid));
        new_writer.rewrite({{"joe@d", "final"}});
        new_writer.release();
    };
    run_result r = run_vdrelay({"-t", "joe@d"}, options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "final\n") << "read the new file under the old file's lock";
    EXPECT_EQ(syslog_texts(r), strings{});
}

} // namespace
