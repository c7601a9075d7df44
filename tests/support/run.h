// Runs the test build of vdrelay as the MTA would, capturing its output, its syslog records and what sendmail got.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct run_options {
    std::string stdin_data;      // the message
    bool stdin_pipe = false;     // the message comes through a pipe, as MTAs give it, not a file
    bool ignore_sigchld = false; // start vdrelay with SIGCHLD ignored, as some MTAs do
    std::vector<int> closed_fds; // descriptors closed before the exec
    int max_fds = 0;             // RLIMIT_NOFILE for the run, when not 0
    long stack_limit = 0;        // RLIMIT_STACK in bytes, when not 0: what one exec can carry
    // Called in the test's own process while the run goes on, with vdrelay's process id, which is
    // reaped only after it returns: the test watches the run and acts on what it sees (a writer
    // lets go of its lock once the run waits for it).
    std::function<void(pid_t pid)> while_running;
};

struct run_result {
    int exit_status = -1; // -1 when vdrelay did not exit normally
    int pid = 0;          // vdrelay's process id, which its syslog records carry
    std::string out;
    std::string err;
    bool syslog_captured = false;    // false where no private /dev/log could be set up
    std::string capture_failure;     // why not, when it could not
    std::vector<std::string> syslog; // records as a syslog daemon received them
};

inline run_options with_stdin(std::string message)
{
    run_options options;
    options.stdin_data = std::move(message);
    return options;
}

run_result run_vdrelay(const std::vector<std::string> &args, const run_options &options = {});

// The message text of each mail.err record, after checking that every record comes from this
// run's "vdrelay[pid]" and is mail.err or mail.info. A run whose records could not be captured
// fails the test here, with the reason.
std::vector<std::string> syslog_texts(const run_result &result);
// The same for the mail.info records: what a delivery handed on.
std::vector<std::string> syslog_info(const run_result &result);

// The stub sendmail at the test build's sendmail path: what to do, and what it saw.
enum class stub_action { exit_status, kill_signal, exit_unread };
void install_sendmail_stub(stub_action action = stub_action::exit_status, int value = 0);
// What each run does, in turn; the last for every later run.
void install_sendmail_stub_runs(const std::vector<std::pair<stub_action, int>> &runs);
void remove_sendmail();
bool sendmail_ran();
int sendmail_runs();
// What the first run, or run number `run`, saw.
std::vector<std::string> sendmail_argv(int run = 0);
std::string sendmail_stdin(int run = 0);
std::vector<std::string> sendmail_fds(int run = 0); // "N -> target" for every open descriptor

// In a child about to exec: a mount namespace of its own whose /dev is a new tmpfs holding only
// null. Empty when set up, else why not.
std::string private_dev();
// A datagram socket bound at path (its folder made), as a syslog daemon listens; -1 on failure.
int bind_log_socket(const std::string &path);
// In a child about to exec: private_dev() with the socket at socket_path bound as /dev/log.
std::string private_dev_log(const std::string &socket_path);
// From any thread (posix_spawn): the build under test with standard input /dev/null, and its
// standard output and error on one pipe read to the end, so that no pipe fills while it waits.
// The exit status, or -1 when it did not exit normally.
int spawn_vdrelay(const std::vector<std::string> &args, std::string *output);

// Watching another process while it runs, through /proc and a pidfd.
// A file as the kernel knows it, whatever it is named now.
struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
};
// The file at path; a failed stat fails the test.
file_id file_at(const std::string &path);
// True when process pid has the file open on some descriptor.
bool holds_open(pid_t pid, const file_id &file);
// True when process pid has ended: exited or killed, reaped or not.
bool has_ended(pid_t pid);
// Waits, without reaping it, until seen() holds of process pid, or it has ended; true for the
// first. A process that does neither for a minute, far longer than any run takes, is taken to
// hang: the test fails.
bool wait_until(pid_t pid, const std::function<bool()> &seen);
// wait_until the process has the file open.
bool wait_until_open(pid_t pid, const file_id &file);
// Waits, without reaping it, for process pid to end, at most ms milliseconds; true when it ended.
bool wait_for_end(pid_t pid, int ms);

// Execs the build under test as "vdrelay" with these arguments; never returns.
[[noreturn]] void exec_vdrelay(const std::vector<std::string> &args);
// Reads a descriptor to its end and closes it.
std::string drain(int fd);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text, int mode = 0644);

// The eleven lines of the usage text.
extern const char usage_text[];
