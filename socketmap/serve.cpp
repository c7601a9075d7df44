// The command line and the connection: requests read, answered and replied to until the input ends.
#include "socketmap/socketmap.h"

#include "router/router.h"
#include "vdmap/map_open.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#ifndef VDRELAY_VERSION
#define VDRELAY_VERSION "unknown"
#endif

namespace {

// spawn(8) logs a command's exit status; these say what ended the connection.
constexpr int exit_usage = 64;                // EX_USAGE: the command line is wrong, nothing was answered
constexpr int exit_protocol = 76;             // EX_PROTOCOL: a malformed request closed the connection
constexpr std::size_t shown_request_max = 40; // bytes of a malformed request quoted in its record

request_reader reader;
reply_buffer reply;

constexpr char usage_text[] = "usage: vdrelay-socketmap [-x chars]\n"
                              "    answers Postfix's socketmap lookups of the maps \"domain\" and \"address\"\n"
                              "    on standard input and output with vdrelay's routing;\n"
                              "    spawn(8) runs it, one process per connection; messages go to syslog\n"
                              "    -x chars - address extension delimiters, as vdrelay -x\n"
                              "    --version - prints the version\n"
                              "    --help - prints this text\n";

// The command line comes from master.cf: a wrong one is a fault of the configuration, not of any
// address. Nothing is answered, so Postfix takes every lookup as a temporary error and keeps the
// mail until the command line is fixed; syslog says why.
[[noreturn]] void refuse_to_start(const char *what, const char *arg)
{
    char shown[msgbuf_size];
    quote_bytes(arg, std::strlen(arg), shown, 64);
    log_msg("Not started: %s%s", what, shown);
    std::exit(exit_usage);
}

// "-x CHARS" at i; returns the index of its value. The last -x counts, as in vdrelay.
int take_extension_chars(int argc, char **argv, int i)
{
    if (std::strcmp(argv[i], "-x") != 0)
        refuse_to_start("unknown argument ", argv[i]);
    if (i + 1 >= argc)
        refuse_to_start("-x needs a value", "");
    if (!set_extension_chars(argv[i + 1]))
        refuse_to_start("not a set of extension delimiters (printable punctuation but '@') for -x: ", argv[i + 1]);
    return i + 1;
}

// "-x CHARS", and "--version" and "--help" for a run by hand.
void scan_socketmap_options(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--version") == 0) {
            put_text("vdrelay-socketmap " VDRELAY_VERSION "\n");
            std::exit(0);
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            put_text(usage_text);
            std::exit(0);
        }
        i = take_extension_chars(argc, argv, i);
    }
}

[[noreturn]] void close_malformed()
{
    char shown[msgbuf_size];
    std::size_t length = reader.end < shown_request_max ? reader.end : shown_request_max;
    quote_bytes(reader.buffer, length, shown, sizeof shown);
    log_msg("Malformed request, connection closed: %s; it began: %s", reader.reason, shown);
    std::exit(exit_protocol);
}

[[noreturn]] void close_failed(const char *what, int error)
{
    log_msg("Cannot %s, connection closed: %s", what, std::strerror(error));
    std::exit(exit_tempfail);
}

} // namespace

void run_socketmap(int argc, char **argv)
{
    // Under spawn(8) standard error is Postfix's socket too, and every message goes to syslog
    // alone; run by hand from a terminal, each also goes there, so that a wrong command line says why.
    reporting.echo = isatty(2);
    reporting.ident = "vdrelay-socketmap";
    reporting.unknown_to_syslog = 0;
    // A reply must not land in a map or the syslog socket.
    fill_closed_fds(0);
    scan_socketmap_options(argc, argv);
    // One process answers many requests: a map is kept open between them while it is unchanged.
    map_keeping = 1;
    // A client gone away is a failed write, logged, not a signal that ends us silently.
    std::signal(SIGPIPE, SIG_IGN);
    init_reader(&reader, 0);
    for (;;) {
        request req{};
        request_status status = read_request(&reader, &req);
        if (status == request_end)
            std::exit(0);
        if (status == request_malformed)
            close_malformed();
        if (status == request_failed)
            close_failed("read the next request", reader.read_errno);
        answer_request(&req, &reply);
        if (!reply_send(&reply, 1))
            close_failed("write the reply", errno);
    }
}
