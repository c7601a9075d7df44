// Runs vdrelay as nobody, inside a private /dev so that its syslog records go nowhere.
#include "support/run.h"
#include "nobody_run.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr uid_t nobody_uid = 65534;
constexpr gid_t nogroup_gid = 65534;
constexpr char build_stash[] = "/dev/.build";

bool others_may_enter(const fs::path &dir)
{
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) != 0;
}

// The outermost folder above the build that nobody may not enter, as a clone inside mktemp -d
// has; empty when there is none.
fs::path closed_ancestor(const fs::path &build)
{
    fs::path walked = "/";
    for (const fs::path &part : build.parent_path().relative_path()) {
        walked /= part;
        if (!others_may_enter(walked))
            return walked;
    }
    return {};
}

// In this mount namespace only: the closed folder is covered by an open tmpfs holding the path
// down to the build, and the build itself is bound back there, so nobody reaches the build as it
// is and nothing else of that folder. Empty when done, else why not.
std::string open_way_to_build()
{
    fs::path build = NOBODY_BUILD_DIR;
    fs::path closed = closed_ancestor(build);
    if (closed.empty())
        return "";
    if (mkdir(build_stash, 0755) != 0 || mount(build.c_str(), build_stash, nullptr, MS_BIND, nullptr) != 0)
        return "cannot stash the build folder";
    if (mount("tmpfs", closed.c_str(), "tmpfs", 0, "mode=755") != 0)
        return "cannot cover " + closed.string();
    std::error_code error;
    fs::create_directories(build, error);
    if (error || mount(build_stash, build.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "cannot bind the build folder back below " + closed.string();
    return "";
}

[[noreturn]] void exec_as_nobody(const std::vector<std::string> &args, int in_fd, int out_fd, int err_fd)
{
    std::string why = private_dev();
    if (why.empty())
        why = open_way_to_build();
    if (!why.empty()) {
        why = "no run as nobody: " + why + "\n";
        (void)!write(err_fd, why.data(), why.size());
        _exit(126);
    }
    if (setgroups(0, nullptr) != 0 || setgid(nogroup_gid) != 0 || setuid(nobody_uid) != 0)
        _exit(126);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    close_range(3, ~0U, 0);
    exec_vdrelay(args);
}

} // namespace

std::string nobody_runs_unavailable()
{
    return geteuid() == 0 ? "" : "runs as nobody need root, which the test command has";
}

// The outputs are small: the pipes never fill before the run ends.
nobody_result run_as_nobody(const std::vector<std::string> &args, const std::string &message)
{
    nobody_result result;
    std::string in_path = fs::path(NOBODY_BUILD_DIR) / "nobody.stdin";
    write_file(in_path, message);
    int in = open(in_path.c_str(), O_RDONLY);
    int out[2];
    int err[2];
    if (in < 0 || pipe(out) != 0 || pipe(err) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0)
        exec_as_nobody(args, in, out[1], err[1]);
    close(in);
    close(out[1]);
    close(err[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.out = drain(out[0]);
    result.err = drain(err[0]);
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    return result;
}
