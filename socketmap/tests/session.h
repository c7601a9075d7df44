// One connection to the test build of vdrelay-socketmap, started as spawn(8) starts it, with its syslog records.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

enum class wiring {
    // Standard input, output and error are one stream socket, as spawn(8) connects them.
    spawn,
    // Standard input is a pipe; standard output and error are one SOCK_SEQPACKET socket, which
    // keeps every write a record of its own: each reply must be one record, and any byte written
    // to standard error shows up as a record that is no reply.
    records,
    // Standard input is a pipe; standard output and error are a pseudo-terminal in raw mode, as
    // for a run by hand.
    terminal,
};

struct session_options {
    wiring how = wiring::records;
    // Without the capabilities that let root read any file, so that a map of mode 0 cannot be read.
    bool obey_permissions = false;
};

// A reply as it came: the netstring's payload, or why there was none.
struct reply {
    bool received = false;
    std::string payload;
    std::string problem; // "closed" when the program closed its output, or what was wrong
};

class socketmap_session {
public:
    explicit socketmap_session(const std::vector<std::string> &args = {}, const session_options &options = {});
    ~socketmap_session();
    socketmap_session(const socketmap_session &) = delete;
    socketmap_session &operator=(const socketmap_session &) = delete;

    // Sends bytes as they are.
    void send(const std::string &bytes);
    // Sends "map key" as a netstring and reads the reply.
    reply ask(const std::string &map, const std::string &key);
    // The next reply; a missing one after a minute counts as a hang, and fails the test.
    reply next_reply();
    // Ends the input, waits for the program and reads what it wrote after the last reply
    // (nothing, when all is well). The exit status, or -1 when it did not exit normally.
    int finish();
    // Waits for the program to end while our end of its input stays open.
    int wait_exit();
    const std::string &trailing_output() const
    {
        return trailing_;
    }
    // What each of the program's open descriptors leads to, as /proc shows it.
    std::vector<std::string> open_files() const;
    // The texts of the mail.err records that came since the last call, after checking that every
    // record is this process's "vdrelay-socketmap[pid]" at mail.err or mail.info.
    std::vector<std::string> take_log();
    pid_t pid() const
    {
        return pid_;
    }

private:
    void drain_log();
    int reap();

    wiring how_;
    pid_t pid_ = -1;
    int in_fd_ = -1;  // our end of the program's standard input
    int out_fd_ = -1; // our end of its standard output (and error)
    int log_fd_ = -1;
    int status_ = -1;
    bool exited_ = false;
    std::string pending_; // bytes of the output stream not yet taken as replies
    std::string trailing_;
    std::vector<std::string> records_;
};

// "<length>:<bytes>,"
std::string netstring(const std::string &bytes);
// Runs the program with these arguments and no input; its standard output, and the records.
struct oneshot_result {
    int exit_status = -1;
    std::string output; // standard output and error, in one stream
    std::vector<std::string> log;
};
oneshot_result run_oneshot(const std::vector<std::string> &args, const std::string &input = "");
