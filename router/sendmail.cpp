// Running sendmail: the room one exec leaves for recipients, a message every run reads from its start, one run.
#include "router/router.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Linux lets the strings of an exec's arguments and environment, each with its NUL, and a pointer
// for each fill a quarter of the stack limit, at most three quarters of 8 MiB and at least
// 128 KiB. The margin covers the program's path and what the kernel puts beside them.
constexpr std::size_t exec_space_floor = std::size_t{128} * 1024;
constexpr std::size_t exec_space_cap = std::size_t{6} * 1024 * 1024;
constexpr std::size_t exec_margin = 4096;
// Where a message copied aside lives: a file without a name, gone with the process.
constexpr char spool_dir[] = "/tmp";

off_t message_start = -1; // where every run reads the message from, once it is kept

std::size_t less(std::size_t space, std::size_t cost)
{
    return space > cost ? space - cost : 0;
}

int spool_file()
{
    int fd = open(spool_dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    char name[] = "/tmp/vdrelay.XXXXXX";
    fd = mkostemp(name, O_CLOEXEC);
    if (fd >= 0)
        unlink(name);
    return fd;
}

bool write_all(int fd, const char *bytes, std::size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// 0 when the whole of standard input is in fd, else the errno.
int copy_input(int fd)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        if (!write_all(fd, buf, static_cast<std::size_t>(n)))
            return errno != 0 ? errno : EIO;
    }
}

int cannot_keep(int error)
{
    log_msg("Cannot keep the message for several runs of sendmail: %s", std::strerror(error));
    return 0;
}

// Waits for our own child only; a status that cannot be learnt counts as a failure.
int child_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// The errno that the child's exec failed with, or 0 once the exec closed the pipe.
int exec_error(int fd)
{
    int error = 0;
    ssize_t n;
    while ((n = read(fd, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

} // namespace

std::size_t exec_arg_space()
{
    rlimit stack{};
    std::size_t space = exec_space_cap;
    if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur / 4 < space)
        space = static_cast<std::size_t>(stack.rlim_cur / 4);
    if (space < exec_space_floor)
        space = exec_space_floor;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; entry++)
        space = less(space, exec_arg_cost(*entry));
    return less(space, std::strlen(sendmail_path) + 1 + exec_margin);
}

std::size_t exec_arg_cost(const char *arg)
{
    return std::strlen(arg) + 1 + sizeof(char *);
}

int keep_message()
{
    if (message_start >= 0)
        return 1;
    off_t here = lseek(0, 0, SEEK_CUR);
    if (here >= 0) {
        message_start = here;
        return 1;
    }
    // A pipe is read once: the message is copied to a file that every run can read from its start.
    int fd = spool_file();
    if (fd < 0)
        return cannot_keep(errno);
    int error = copy_input(fd);
    if (error != 0 || dup2(fd, 0) < 0) {
        close(fd);
        return cannot_keep(error != 0 ? error : errno);
    }
    close(fd);
    message_start = 0;
    return 1;
}

int rewind_message()
{
    if (message_start < 0 || lseek(0, message_start, SEEK_SET) >= 0)
        return 1;
    return cannot_keep(errno);
}

sendmail_outcome run_sendmail(char **argv)
{
    sendmail_outcome outcome{0, 1};
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return outcome;
    // With SIGCHLD ignored the kernel would reap the child and its status would be lost.
    std::signal(SIGCHLD, SIG_DFL);
    pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        return outcome;
    }
    if (pid == 0) {
        close(report[0]);
        // Not execvp: on a file without a valid executable format it runs /bin/sh on it, so an
        // empty or damaged sendmail would "succeed" and the message would be lost.
        execv(sendmail_path, argv);
        int error = errno;
        (void)!write(report[1], &error, sizeof error);
        _exit(1);
    }
    close(report[1]);
    outcome.exec_errno = exec_error(report[0]);
    close(report[0]);
    outcome.failed = child_status(pid) != 0;
    return outcome;
}
