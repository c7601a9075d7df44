// Runs the test build of vdrelay-socketmap through sockets as spawn(8) would, with a private /dev/log per session.
#include "session.h"

#include "support/maps.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Longer than any run of the program takes by far: past it the program is taken to hang.
constexpr int hang_ms = 60000;

// The session binds this path and its child hands the same path to private_dev_log(), so both must
// get it from here. It lies beside the map root: a root of /x/maps gives /x/socketmap-run/log.
std::string log_socket_path()
{
    return fs::path(test_map_root()).parent_path().string() + "/socketmap-run/log";
}

// Root keeps its uid but loses the overrides of file permissions, for this program and its children.
bool drop_file_overrides()
{
    // The bounding set limits what root gains at execv(), so the drop takes effect in the program
    // started afterwards. Both capabilities must go, as either one lets root read a file of mode
    // 0.
    return prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
           prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

// Runs in the forked child and ends in execv() or _exit(), so the test process's exit handlers do
// not run twice. Through ready_fd it sends one line, empty when the setup worked and otherwise the
// reason. It goes on to start the program even after a failed setup; the constructor's check of
// that line is what fails the test.
[[noreturn]] void exec_child(const std::vector<std::string> &args, const session_options &options, int in, int out,
                             int ready_fd)
{
    std::string why =
        geteuid() != 0 ? "not root: the private /dev/log needs a mount namespace" : private_dev_log(log_socket_path());
    if (why.empty() && options.obey_permissions && !drop_file_overrides())
        why = std::string("drop CAP_DAC_OVERRIDE: ") + std::strerror(errno);
    std::string line = why + "\n";
    if (write(ready_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        _exit(126);
    // The copies made by dup2() stay open across execv(), unlike the close-on-exec originals.
    // Standard error joins the replies, so a stray message shows up as unexpected output.
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Comes after the report and the copies, since it closes ready_fd and the originals along with
    // whatever else the child inherited.
    close_range(3, ~0U, 0);
    std::vector<char *> argv{const_cast<char *>("vdrelay-socketmap")};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(SOCKETMAP_UNDER_TEST, argv.data());
    _exit(127);
}

// One netstring at the start of text: its payload and its whole length, or 0 when text holds
// no whole one yet; -1 when it cannot be one.
long parse_netstring(const std::string &text, std::string *payload)
{
    std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return text.find_first_not_of("0123456789") == std::string::npos && text.size() < 7 ? 0 : -1;
    // Every byte before the colon must be a digit, and at most 6 of them keep stoul() from
    // overflowing.
    if (colon == 0 || colon > 6 || text.find_first_not_of("0123456789") != colon)
        return -1;
    std::size_t length = std::stoul(text.substr(0, colon));
    std::size_t end = colon + 1 + length;
    // The byte at end is the comma, so "5:hello" with its 7 bytes is still incomplete.
    if (text.size() <= end)
        return 0;
    if (text[end] != ',')
        return -1;
    *payload = text.substr(colon + 1, length);
    // Counts the comma too; even "0:," gives 3, so success is not mistaken for the 0 that asks for
    // more.
    return static_cast<long>(end + 1);
}

} // namespace

// The length counts bytes, any NUL included; an empty string gives "0:,".
std::string netstring(const std::string &bytes)
{
    return std::to_string(bytes.size()) + ":" + bytes + ",";
}

socketmap_session::socketmap_session(const std::vector<std::string> &args, const session_options &options)
    : how_(options.how)
{
    signal(SIGPIPE, SIG_IGN);
    log_fd_ = bind_log_socket(log_socket_path());
    EXPECT_GE(log_fd_, 0) << "cannot bind " << log_socket_path();
    int child_in = -1;
    int child_out = -1;
    if (how_ == wiring::spawn) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        in_fd_ = out_fd_ = sv[0];
        child_in = child_out = sv[1];
    } else if (how_ == wiring::terminal) {
        int in[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        in_fd_ = in[1];
        child_in = in[0];
        termios raw{};
        cfmakeraw(&raw);
        EXPECT_EQ(openpty(&out_fd_, &child_out, nullptr, &raw, nullptr), 0);
        fcntl(out_fd_, F_SETFD, FD_CLOEXEC);
        fcntl(child_out, F_SETFD, FD_CLOEXEC);
    } else {
        int in[2];
        int out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out), 0);
        in_fd_ = in[1];
        child_in = in[0];
        out_fd_ = out[0];
        child_out = out[1];
    }
    int ready[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0)
        exec_child(args, options, child_in, child_out, ready[1]);
    close(ready[1]);
    close(child_in);
    if (child_out != child_in)
        close(child_out);
    std::string report = drain(ready[0]);
    EXPECT_EQ(report, "\n") << "the session's records cannot be captured, or it could not start as asked";
}

// A test that stops early leaves the program running, so it is killed and reaped here. After
// reap() the pid may belong to another process, hence the check of exited_.
socketmap_session::~socketmap_session()
{
    if (!exited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (in_fd_ >= 0 && in_fd_ != out_fd_)
        close(in_fd_);
    if (out_fd_ >= 0)
        close(out_fd_);
    if (log_fd_ >= 0)
        close(log_fd_);
}

// A write may take only part of the bytes, so the loop goes on from where it stopped.
void socketmap_session::send(const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(in_fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the program closed its input; what it said is in its replies and records
        done += static_cast<std::size_t>(n);
    }
}

// Returns the next reply in order, so replies to earlier send() calls must be read first.
reply socketmap_session::ask(const std::string &map, const std::string &key)
{
    send(netstring(map + " " + key));
    return next_reply();
}

void socketmap_session::drain_log()
{
    char buf[8192];
    // A result of 0 is kept as an empty record; the loop ends at -1, which MSG_DONTWAIT gives once
    // the queue is empty.
    for (ssize_t n; log_fd_ >= 0 && (n = recv(log_fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
        records_.emplace_back(buf, static_cast<std::size_t>(n));
}

// The log socket is emptied while waiting: a full queue would block the program's syslog().
reply socketmap_session::next_reply()
{
    reply r;
    bool stream = how_ != wiring::records;
    for (;;) {
        if (stream) {
            long taken = parse_netstring(pending_, &r.payload);
            if (taken != 0) {
                r.received = taken > 0;
                r.problem = taken > 0 ? "" : "not a netstring: " + pending_;
                pending_.erase(0, taken > 0 ? static_cast<std::size_t>(taken) : pending_.size());
                drain_log();
                return r;
            }
        }
        pollfd p[2] = {{out_fd_, POLLIN, 0}, {log_fd_, POLLIN, 0}};
        if (poll(p, 2, hang_ms) <= 0) {
            r.problem = "no reply within a minute";
            ADD_FAILURE() << r.problem;
            return r;
        }
        drain_log();
        if ((p[0].revents & (POLLIN | POLLHUP)) == 0)
            continue;
        std::string buf(256 * 1024, '\0');
        msghdr msg{};
        iovec iov{buf.data(), buf.size()};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // A pseudo-terminal is read with read(2), and gives EIO once the program has closed it.
        ssize_t n = how_ == wiring::terminal ? read(out_fd_, buf.data(), buf.size()) : recvmsg(out_fd_, &msg, 0);
        if (n <= 0) {
            r.problem = pending_.empty() ? "closed" : "closed within a reply: " + pending_;
            drain_log();
            return r;
        }
        buf.resize(static_cast<std::size_t>(n));
        if (stream) {
            pending_ += buf;
            continue;
        }
        long taken = parse_netstring(buf, &r.payload);
        r.received = taken == n && (msg.msg_flags & MSG_TRUNC) == 0;
        r.problem = r.received ? "" : "a record that is not exactly one netstring: " + buf;
        drain_log();
        return r;
    }
}

// Can be called again: the status is kept from the first wait. A program ended by a signal gives
// -1. The log is drained after the exit to catch the last records.
int socketmap_session::reap()
{
    if (!exited_) {
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    drain_log();
    return status_;
}

int socketmap_session::wait_exit()
{
    // Bytes that next_reply() had read but not handed out count as trailing output too.
    trailing_ = pending_;
    pending_.clear();
    for (;;) {
        pollfd p[2] = {{out_fd_, POLLIN, 0}, {log_fd_, POLLIN, 0}};
        if (poll(p, 2, hang_ms) <= 0) {
            ADD_FAILURE() << "the program did not end within a minute";
            break;
        }
        drain_log();
        if ((p[0].revents & (POLLIN | POLLHUP)) == 0)
            continue;
        char buf[65536];
        ssize_t n = read(out_fd_, buf, sizeof buf);
        // The end of the output comes when the program has closed its side, normally by exiting.
        if (n <= 0)
            break;
        trailing_.append(buf, static_cast<std::size_t>(n));
    }
    return reap();
}

std::vector<std::string> socketmap_session::open_files() const
{
    std::vector<std::string> files;
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
        std::error_code error;
        files.push_back(fs::read_symlink(entry.path(), error).string());
    }
    return files;
}

int socketmap_session::finish()
{
    if (how_ == wiring::spawn) {
        // Ends the requests only; the same socket still has to bring the remaining replies.
        shutdown(in_fd_, SHUT_WR);
    } else {
        close(in_fd_);
        // Keeps the destructor from closing this number again.
        in_fd_ = -1;
    }
    return wait_exit();
}

std::vector<std::string> socketmap_session::take_log()
{
    drain_log();
    std::vector<std::string> texts;
    std::string ident = " vdrelay-socketmap[" + std::to_string(pid_) + "]: ";
    for (const std::string &record : records_) {
        std::size_t at = record.find(ident);
        // The priority is facility times 8 plus severity: mail is 2 and err is 3, so 2 * 8 + 3 =
        // 19.
        EXPECT_EQ(record.substr(0, 4), "<19>") << "not a mail.err record: " << record;
        // "<19>" is 4 bytes and a time such as "Jan  1 00:00:00" is 15, so the blank before the
        // program's name is at 19.
        EXPECT_EQ(at, 19u) << record;
        // A record without the expected name and pid is kept whole, so the caller's comparison
        // shows it.
        texts.push_back(at == std::string::npos ? record : record.substr(at + ident.size()));
    }
    records_.clear();
    return texts;
}

// No reply is read one by one, so trailing_output() is everything the program wrote. finish() must
// come first: it ends the input and waits for the exit, which makes both output and log complete.
oneshot_result run_oneshot(const std::vector<std::string> &args, const std::string &input)
{
    socketmap_session session(args, {wiring::spawn, false});
    session.send(input);
    oneshot_result result;
    result.exit_status = session.finish();
    result.output = session.trailing_output();
    result.log = session.take_log();
    return result;
}
