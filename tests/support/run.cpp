// Process runner for the end-to-end tests: a private /dev/log per run, the stub sendmail's records.
#include "support/run.h"

#include "support/maps.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

// Runs vdrelay in a child process and collects its exit status, output, syslog records and the
// notes of the stub sendmail. run_vdrelay prepares the folders and the log socket, then forks; the
// child mounts its own /dev, reports over a pipe whether that worked, sets up descriptors and
// limits, and execs. The parent reads the report, calls the optional hook, waits for the end and
// only then gathers the results. The folders are the same for each run, so runs must not overlap,
// and the stub's notes must be read before the next run clears them.
const char usage_text[] =
    "usage: vdrelay [-t/-d] recipient...\n"
    "    vdrelay routes users in virtual domains\n"
    "    to their correct physical users.\n"
    "    stdin is set to the mail message to be routed.\n"
    "    this program also supports aliasing for each virtual domain\n"
    "    -t - address test mode:\n"
    "        outputs new recipient list after aliasing and user mapping\n"
    "    -d - debug mode:\n"
    "        like -t, but prints addresses at each stage of lookup\n"
    "    -f sender - envelope sender for sendmail; \"\" or <> is the null sender\n"
    "    -t and -d do not process a message from stdin\n";

namespace {

// Lies beside the map root and not in it, so emptying the map tree leaves the files of a run
// alone.
std::string run_dir()
{
    return fs::path(test_map_root()).parent_path().string() + "/run";
}

std::string stub_dir()
{
    return fs::path(test_sendmail_path()).parent_path().string() + "/sendmail.out";
}

// Reads errno, so it has to be called right after the call that failed.
std::string failed(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// The mount under /dev must not reach the machine's own /dev: the mount that holds /dev is made
// private first, '/' or, in a chroot where '/' is not a mount point, /dev itself. Where neither
// is a mount point the mount holding /dev is out of reach, and mounting on it could show up
// outside, so nothing is mounted.
std::string make_dev_private()
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return "";
    // Kept now because the second mount overwrites errno, and the final message gives both
    // reasons.
    std::string root_error = std::strerror(errno);
    if (mount(nullptr, "/dev", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return "";
    return "neither / (" + root_error + ") nor /dev (" + std::strerror(errno) +
           ") can be made a private mount; in a chroot, mount /dev inside it";
}

// Tells the parent whether the capture is set up: an empty line, or the reason it is not. The
// descriptor stays open until the exec closes it, so the parent's end reads to its end only once
// vdrelay runs.
void report_capture(int ready_fd, const std::string &why)
{
    std::string line = why + "\n";
    // A report that was not written whole ends the child with 126; without its newline the parent
    // takes it as no report at all.
    if (write(ready_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        _exit(126);
    fcntl(ready_fd, F_SETFD, FD_CLOEXEC);
}

// A pipe that a child of its own fills with the message, as an MTA feeds its command.
int message_pipe(const std::string &message, int ready_fd)
{
    int fds[2];
    if (pipe(fds) != 0)
        _exit(125);
    // The writer needs a process of its own: a message larger than the pipe's buffer would block
    // here, before the exec that brings the reader. It remains a child of the process that becomes
    // vdrelay.
    if (fork() == 0) {
        // With the read end still open here, a reader that quit early would leave this process
        // blocked on a full pipe instead of failing its write.
        close(fds[0]);
        // This process never execs, so close-on-exec would not help: the parent would wait for the
        // end of the report until the whole message was written.
        close(ready_fd);
        for (std::size_t done = 0; done < message.size();) {
            ssize_t n = write(fds[1], message.data() + done, message.size() - done);
            if (n <= 0)
                _exit(1);
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    // The reader must not hold a write end itself, or it would never see the end of the message.
    close(fds[1]);
    return fds[0];
}

[[noreturn]] void exec_child(const std::vector<std::string> &args, const run_options &options,
                             const std::string &dir, const std::string &why_not, int ready_fd)
{
    // Without the capture vdrelay still runs, for the checks that do not read its records.
    report_capture(ready_fd, why_not.empty() ? private_dev_log(dir + "/log") : why_not);
    int in = options.stdin_pipe ? message_pipe(options.stdin_data, ready_fd) : open((dir + "/stdin").c_str(), O_RDONLY);
    int out = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // vdrelay starts with the standard descriptors only, so whatever else sendmail holds is its
    // doing; the report's descriptor goes at the exec.
    close_range(3, static_cast<unsigned>(ready_fd) - 1, 0);
    // The two ranges leave out the report's descriptor: if it is 5, they close 3 to 4 and then 6
    // upwards. The descriptors opened above go as well, since their copies on 0 to 2 remain.
    close_range(static_cast<unsigned>(ready_fd) + 1, ~0U, 0);
    for (int fd : options.closed_fds)
        close(fd);
    // An ignored signal stays ignored across an exec, so the default is set explicitly too,
    // whatever the test process inherited. While SIGCHLD is ignored, ended children leave no
    // status to wait for.
    signal(SIGCHLD, options.ignore_sigchld ? SIG_IGN : SIG_DFL);
    // The limits come after the opens above, which a low descriptor limit could make fail. They
    // carry over the exec, and 0 keeps the inherited limit.
    if (options.max_fds != 0) {
        rlimit limit{static_cast<rlim_t>(options.max_fds), static_cast<rlim_t>(options.max_fds)};
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.stack_limit != 0) {
        rlimit limit{static_cast<rlim_t>(options.stack_limit), static_cast<rlim_t>(options.stack_limit)};
        setrlimit(RLIMIT_STACK, &limit);
    }
    exec_vdrelay(args);
}

// The child's one report line, with its newline; the descriptor is closed.
std::string drain_line(int fd)
{
    // Reading to the end and not just to the newline makes the parent wait until the exec, or the
    // child's death, closes the descriptor.
    std::string text = drain(fd);
    std::size_t end = text.find('\n');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

std::vector<std::string> read_datagrams(int fd)
{
    std::vector<std::string> records;
    char buf[8192];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // An empty queue ends the loop through MSG_DONTWAIT; a datagram of length 0 is still a
        // record. The caller reads after the run has ended, so its records are already queued.
        if (n < 0)
            break;
        records.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return records;
}

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

int bind_log_socket(const std::string &path)
{
    fs::create_directories(fs::path(path).parent_path());
    // A socket file left by an earlier run would make the bind fail.
    fs::remove(path);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return -1;
    return fd;
}

// In the child: the test's log socket as /dev/log; empty when set up, else why not.
std::string private_dev_log(const std::string &socket_path)
{
    std::string why = private_dev();
    if (!why.empty())
        return why;
    // A bind mount needs an existing target, so an empty file is made first. It lands on the new
    // tmpfs because private_dev has already run.
    int fd = open("/dev/log", O_CREAT | O_WRONLY, 0666);
    if (fd < 0)
        return failed("create /dev/log");
    close(fd);
    if (mount(socket_path.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0)
        return failed("bind the log socket to /dev/log");
    return "";
}

std::string private_dev()
{
    // The order matters: first a mount namespace of its own, then no propagation out of it, and
    // only then the tmpfs that hides the old /dev. The mounts disappear with the last process in
    // the namespace.
    if (unshare(CLONE_NEWNS) != 0)
        return failed("unshare a mount namespace");
    std::string why = make_dev_private();
    if (!why.empty())
        return why;
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0)
        return failed("mount a tmpfs on /dev");
    // The umask can take bits away from mknod's mode, so chmod sets them again.
    if (mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0 || chmod("/dev/null", 0666) != 0)
        return failed("make /dev/null");
    return "";
}

void exec_vdrelay(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    static char name[] = "vdrelay";
    argv.push_back(name);
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(VDRELAY_UNDER_TEST, argv.data());
    // Reached only when execv fails. _exit leaves out the exit handlers and stdio buffers that a
    // forked child shares with the test process.
    _exit(127);
}

int spawn_vdrelay(const std::vector<std::string> &args, std::string *output)
{
    int out[2];
    // Both ends close at the exec, while the copies made for 1 and 2 stay open because dup2 does
    // not pass the flag on.
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char *> argv{const_cast<char *>("vdrelay")};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, VDRELAY_UNDER_TEST, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closed before the drain, which would otherwise wait for an end that this process itself
    // holds off. The drain in turn comes before waitpid, so that a child with much output is not
    // stuck on a full pipe.
    close(out[1]);
    *output = drain(out[0]);
    int status = 0;
    // rc is tested first: after a failed spawn there is no child to wait for. A child ended by a
    // signal gives -1 as well.
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Takes over the descriptor: it is read until its end or an error, then closed.
std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// A missing file reads as empty text, so a caller that must tell the two apart has to check for
// the file itself.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text, int mode)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // Set after the write because an existing file keeps its old mode and a new one is subject to
    // the umask. The temporary stream is already closed here.
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

run_result run_vdrelay(const std::vector<std::string> &args, const run_options &options)
{
    std::string dir = run_dir();
    fs::create_directories(dir);
    write_file(dir + "/stdin", options.stdin_data);
    // sendmail_runs counts folders, so those of an earlier run would be taken for this one's.
    fs::remove_all(stub_dir());
    fs::create_directories(stub_dir());
    // Bound before the fork, so that the child finds the socket to mount and its records queue up
    // until they are read below.
    int log_fd = bind_log_socket(dir + "/log");
    std::string why_not = log_fd < 0       ? failed("bind the log socket " + dir + "/log")
                          : geteuid() != 0 ? "not root: the private /dev/log needs a mount namespace"
                                           : "";
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        exec_child(args, options, dir, why_not, ready[1]);
    }
    // While the parent held this end, drain_line would never come to its end.
    close(ready[1]);
    run_result result;
    std::string report = drain_line(ready[0]);
    // A bare newline means that the capture works. Any other line is the reason it does not, kept
    // without its newline, and an empty report means the child died first.
    result.syslog_captured = report == "\n";
    if (!result.syslog_captured)
        result.capture_failure =
            report.empty() ? "the run ended before it set up its /dev/log" : report.substr(0, report.size() - 1);
    // By now the report's pipe has closed, so the child has passed its exec or ended. It has not
    // been waited for, so its pid cannot have gone to another process.
    if (options.while_running)
        options.while_running(pid);
    int status = 0;
    waitpid(pid, &status, 0);
    result.pid = pid;
    // After a death by signal exit_status keeps the value it was created with.
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    result.out = read_file(dir + "/stdout");
    result.err = read_file(dir + "/stderr");
    if (log_fd >= 0) {
        result.syslog = read_datagrams(log_fd);
        close(log_fd);
    }
    return result;
}

// Device and inode name the file itself, so the comparison in holds_open still works after a
// rename.
file_id file_at(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return {st.st_dev, st.st_ino};
}

bool holds_open(pid_t pid, const file_id &file)
{
    std::error_code error;
    // A process that is already gone sets error and gives an empty listing, hence false, instead
    // of an exception.
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        struct stat st {};
        // stat follows the link to the open file, even one whose name has been removed.
        if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == file.dev && st.st_ino == file.ino)
            return true;
    }
    return false;
}

bool wait_for_end(pid_t pid, int ms)
{
    // A pidfd turns readable when the process ends, even before it is waited for, and polling it
    // leaves the exit status for waitpid. ESRCH means that there is no such process any more,
    // which counts as ended.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, ms);
    close(fd);
    return ready > 0;
}

bool has_ended(pid_t pid)
{
    return wait_for_end(pid, 0);
}

bool wait_until(pid_t pid, const std::function<bool()> &seen)
{
    constexpr int hang_ms = 60000;
    for (int waited_ms = 0; waited_ms < hang_ms; waited_ms++) {
        if (seen())
            return true;
        // Serves as the pause between two looks, 1 ms long, and cuts the wait short when the
        // process ends. That end is no failure here; the caller gets false and decides.
        if (wait_for_end(pid, 1))
            return false;
    }
    ADD_FAILURE() << "process " << pid << " neither got there nor ended in a minute: it hangs";
    return false;
}

bool wait_until_open(pid_t pid, const file_id &file)
{
    return wait_until(pid, [&] { return holds_open(pid, file); });
}

namespace {

// "<19>Mmm dd hh:mm:ss vdrelay[pid]: text": facility mail (2), priority err (3) or info (6).
std::vector<std::string> records_of(const run_result &result, const std::string &priority)
{
    std::vector<std::string> texts;
    if (!result.syslog_captured) {
        // Without this failure a run with no capture would look like one that logged nothing.
        ADD_FAILURE() << "the syslog records of this run cannot be checked: " << result.capture_failure;
        return texts;
    }
    std::string ident = " vdrelay[" + std::to_string(result.pid) + "]: ";
    for (const std::string &record : result.syslog) {
        std::string head = record.substr(0, 4);
        EXPECT_TRUE(head == "<19>" || head == "<22>") << record;
        std::size_t at = record.find(ident);
        // The head takes 4 bytes and the time stamp 15, so the name starts at offset 19. The heads
        // are facility times 8 plus priority: 2 * 8 + 3 = 19 and 2 * 8 + 6 = 22.
        EXPECT_EQ(at, 19u) << record;
        if (head == priority)
            texts.push_back(at == std::string::npos ? record : record.substr(at + ident.size()));
    }
    return texts;
}

} // namespace

std::vector<std::string> syslog_texts(const run_result &result)
{
    return records_of(result, "<19>");
}

std::vector<std::string> syslog_info(const run_result &result)
{
    return records_of(result, "<22>");
}

void install_sendmail_stub(stub_action action, int value)
{
    install_sendmail_stub_runs({{action, value}});
}

void install_sendmail_stub_runs(const std::vector<std::pair<stub_action, int>> &runs)
{
    std::string modes;
    for (const auto &[action, value] : runs) {
        const char *verb = action == stub_action::exit_status   ? "exit"
                           : action == stub_action::kill_signal ? "signal"
                                                                : "unread";
        // One line for each run in order, so an exit status of 75 followed by signal 9 gives "exit
        // 75" and "signal 9".
        modes += std::string(verb) + " " + std::to_string(value) + "\n";
    }
    write_file(test_sendmail_path() + ".mode", modes);
    // copy_file refuses to overwrite, so the earlier stub goes first.
    fs::remove(test_sendmail_path());
    fs::copy_file(SENDMAIL_STUB, test_sendmail_path());
    chmod(test_sendmail_path().c_str(), 0755);
}

void remove_sendmail()
{
    fs::remove_all(test_sendmail_path());
}

bool sendmail_ran()
{
    return sendmail_runs() > 0;
}

int sendmail_runs()
{
    int runs = 0;
    // Folders are numbered from 0 without gaps, so the first missing number is the count: with 0,
    // 1 and 2 present it is 3.
    while (fs::exists(stub_dir() + "/" + std::to_string(runs)))
        runs++;
    return runs;
}

std::vector<std::string> sendmail_argv(int run)
{
    // One argument per line, the program name first. A run that never took place gives an empty
    // list.
    return read_lines(stub_dir() + "/" + std::to_string(run) + "/argv");
}

std::string sendmail_stdin(int run)
{
    return read_file(stub_dir() + "/" + std::to_string(run) + "/stdin");
}

std::vector<std::string> sendmail_fds(int run)
{
    return read_lines(stub_dir() + "/" + std::to_string(run) + "/fds");
}
