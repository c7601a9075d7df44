// Runs vdrelay as nobody, inside a private /dev so that its syslog records go nowhere.
#include "support/run.h"
#include "nobody_run.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t nobody_uid = 65534;
constexpr gid_t nogroup_gid = 65534;

[[noreturn]] void exec_as_nobody(const std::vector<std::string> &args, int out_fd, int err_fd)
{
    int in = open("/dev/null", O_RDONLY);
    std::string why = private_dev();
    if (!why.empty()) {
        why = "no private /dev for the run as nobody: " + why + "\n";
        (void)!write(err_fd, why.data(), why.size());
        _exit(126);
    }
    if (setgroups(0, nullptr) != 0 || setgid(nogroup_gid) != 0 || setuid(nobody_uid) != 0)
        _exit(126);
    dup2(in, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    close_range(3, ~0U, 0);
    exec_vdrelay(args);
}

} // namespace

// A clone inside a folder that only root may enter (as mktemp -d makes) hides the build and its
// map tree from nobody; such a run could only fail for the wrong reason.
bool nobody_reaches(const char *path)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nogroup_gid) != 0 || setuid(nobody_uid) != 0)
            _exit(2);
        _exit(access(path, X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool can_run_as_nobody()
{
    return geteuid() == 0 && nobody_reaches(VDRELAY_UNDER_TEST) && nobody_reaches(VDRELAY_MAP_ROOT);
}

// The outputs are small: the pipes never fill before the run ends.
nobody_result run_as_nobody(const std::vector<std::string> &args)
{
    nobody_result result;
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0)
        exec_as_nobody(args, out[1], err[1]);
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
