// The fuzz targets' logger stand-in, child runs with coverage hand-back, and the map-tree builder.
#include "fuzz_support.h"

#include "vdmap/map_open.h"

#include <db_185.h>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;

// The router logs through these; here they only check that no message outgrows msgbuf, and
// the host's syslog hears nothing of the fuzzing.
extern "C" void openlog(const char *, int, int) {}

extern "C" void syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // Must come before va_arg: only with "%s" is the next argument known to be a string.
    if (std::strcmp(format, "%s") != 0)
        fuzz_fail("syslog called with a format other than %s");
    const char *text = va_arg(ap, const char *);
    va_end(ap);
    if (priority == LOG_ERR && std::strlen(text) > 255)
        fuzz_fail("a message longer than msgbuf holds");
}

// The maps are rebuilt for every input and read at once: flushing them to disk buys nothing,
// and libdb would do it for every map it closes.
extern "C" int fsync(int)
{
    return 0;
}

extern "C" int fdatasync(int)
{
    return 0;
}

// Every input forks a child: a small heap, freed blocks included, keeps the fork cheap.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=8:malloc_context_size=8";
}

extern "C" {
// The linker defines these bounds of the coverage counter section. Being weak, they let a build
// without that section link; both are then null and counter_bytes is 0.
extern std::uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern std::uint8_t __stop___sancov_cntrs[] __attribute__((weak));
}

namespace {

// Set only in the child, so hand_back_counters does nothing in the parent.
std::uint8_t *child_counters;
int report_fd = 2; // standard error as it was before quiet_output
std::size_t counter_bytes;

// Runs when the body returns or calls exit. A child killed by a signal, or one that calls _exit
// itself, hands nothing back.
void hand_back_counters()
{
    if (child_counters != nullptr)
        std::memcpy(child_counters, __start___sancov_cntrs, counter_bytes);
}

// Runs first among the exit handlers of the child, so libFuzzer's own, which would call any
// exit of the target a crash, never runs there.
void child_exit(int status, void *)
{
    hand_back_counters();
    // Ends the process here, before the handlers inherited from the parent get their turn.
    _exit(status);
}

std::string unescape(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); i++) {
        // A backslash at the very end has nothing to escape and stays as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == '0')
            out += '\0';
        else if (c == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Takes exactly two hex digits: \x41 gives "A". With fewer, as in \x4g, only the
            // backslash is dropped, which leaves "x4g".
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

// Splits at real tabs before unescaping, so a \t escape puts a tab inside a field. The last field
// takes the rest of the line, further tabs included: with count 2, a<TAB>b<TAB>c gives "a" and
// "b<TAB>c". There is always at least one field, and fewer than count when tabs run out.
std::vector<std::string> fields(const std::string &line, std::size_t count)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (out.size() + 1 < count) {
        std::size_t tab = line.find('\t', start);
        if (tab == std::string::npos)
            break;
        out.push_back(unescape(line.substr(start, tab - start)));
        start = tab + 1;
    }
    out.push_back(unescape(line.substr(start)));
    return out;
}

void write_db(const std::string &path, const std::vector<std::pair<std::string, std::string>> &entries)
{
    fs::create_directories(fs::path(path).parent_path());
    DB *db = dbopen(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644, DB_HASH, nullptr);
    if (db == nullptr)
        fuzz_fail("cannot create a map file");
    for (const auto &[key, value] : entries) {
        DBT k{const_cast<char *>(key.data()), key.size()};
        DBT v{const_cast<char *>(value.data()), value.size()};
        // With flags 0 a repeated key replaces the earlier value; model_of in the alias target
        // counts on the last record winning.
        db->put(db, &k, &v, 0);
    }
    db->close(db);
}

void write_bytes(const std::string &path, const std::string &bytes)
{
    fs::remove_all(path);
    fs::create_directories(fs::path(path).parent_path());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fuzz_fail("cannot write a garbage map file");
    close(fd);
}

std::string root_path(const std::string &relative)
{
    return std::string(map_root) + "/" + relative;
}

std::string alias_map_path(const std::string &ip)
{
    return root_path(ip + "/mail/mail.aliases.db");
}

// "D" and "U" name the host-wide maps, anything else the alias map of that IP address.
std::string map_path_of(const std::string &which)
{
    if (which == "D")
        return root_path("127.0.0.1/mail/virtdomains.db");
    if (which == "U")
        return root_path("127.0.0.1/virtusers.db");
    return alias_map_path(which);
}

} // namespace

// Writes straight to the descriptor, past stdio's buffers, then traps. In a child the parent sees
// death by a signal; in the parent it is a crash for libFuzzer to record.
void fuzz_fail(const char *what)
{
    dprintf(report_fd, "fuzz check failed: %s\n", what);
    __builtin_trap();
}

void quiet_output(bool quiet_stderr)
{
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    if (quiet_stderr) {
        // The copy must be made before descriptor 2 is redirected below. It gets number 10 or
        // higher, clear of the low ones, and closes on exec.
        report_fd = fcntl(2, F_DUPFD_CLOEXEC, 10);
        __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<std::intptr_t>(report_fd)));
        dup2(null_fd, 2);
    }
    close(null_fd);
}

int run_in_child(void (*body)(void *), void *arg)
{
    counter_bytes = static_cast<std::size_t>(__stop___sancov_cntrs - __start___sancov_cntrs);
    // Mapped on the first call and kept for all later ones, since the number of counters does not
    // change. The extra byte keeps the length above zero, which mmap would refuse.
    static std::uint8_t *shared = static_cast<std::uint8_t *>(
        mmap(nullptr, counter_bytes + 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED)
        fuzz_fail("no shared memory for the child's coverage");
    // Clears what the previous child handed back, so that a child that crashes does not pass on
    // stale coverage.
    std::memset(shared, 0, counter_bytes);
    pid_t pid = fork();
    if (pid < 0)
        fuzz_fail("fork failed");
    if (pid == 0) {
        child_counters = shared;
        // Exit handlers run in reverse order of registration, so one added after the fork goes
        // ahead of all that the parent had registered.
        on_exit(child_exit, nullptr);
        body(arg);
        hand_back_counters();
        _exit(0);
    }
    // libFuzzer's timeout alarm interrupts the wait once a second.
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR)
        continue;
    if (reaped != pid)
        fuzz_fail("waitpid failed");
    // Overwrites instead of adding: the child started from a copy of the parent's counters, so its
    // values already include them.
    if (counter_bytes != 0)
        std::memcpy(__start___sancov_cntrs, shared, counter_bytes);
    // This is the raw wait status; the caller must take it apart with WIFEXITED and WEXITSTATUS.
    return status;
}

// Reads one record a line, its first byte giving the kind, and skips empty lines and unknown
// kinds, so any input parses. A "D" or "U" line without a tab gets an empty value, while "L", "K"
// and "G" lines that lack fields are dropped.
fuzz_input parse_fuzz_input(const std::uint8_t *data, std::size_t size)
{
    fuzz_input input;
    std::string text(reinterpret_cast<const char *>(data), size);
    std::size_t start = 0;
    // A last line without a newline ends at text.size(), which sets start one past it and stops
    // the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        std::string rest = line.substr(1);
        switch (line[0]) {
        case 'A':
            input.args.push_back(unescape(rest));
            break;
        case 'D': {
            auto f = fields(rest, 2);
            input.domains.emplace_back(f[0], f.size() > 1 ? f[1] : "");
            break;
        }
        case 'U': {
            auto f = fields(rest, 2);
            input.users.emplace_back(f[0], f.size() > 1 ? f[1] : "");
            break;
        }
        case 'L':
        case 'K': {
            auto f = fields(rest, 3);
            if (f.size() < 3)
                break;
            // "L" adds the NUL that alias keys end in; "K" takes the key as written, so an input
            // can also hold keys without one.
            std::string key = line[0] == 'L' ? f[1] + std::string(1, '\0') : f[1];
            input.aliases.push_back({f[0], key, f[2]});
            break;
        }
        case 'G': {
            auto f = fields(rest, 2);
            if (f.size() == 2)
                input.garbage.emplace_back(f[0], f[1]);
            break;
        }
        default:
            break;
        }
    }
    return input;
}

// The name comes from the input and becomes a directory under map_root. A slash, "." or ".." could
// lead to another place, and a NUL would cut the path short.
bool usable_ip_directory(const std::string &ip)
{
    return !ip.empty() && ip.size() < 64 && ip.find('/') == std::string::npos && ip.find('\0') == std::string::npos &&
           ip != "." && ip != "..";
}

void write_fuzz_tree(const fuzz_input &input)
{
    fs::remove_all(map_root);
    fs::create_directories(map_root);
    write_db(map_path_of("D"), input.domains);
    write_db(map_path_of("U"), input.users);
    // Records are gathered by address first because write_db truncates its file: a call for each
    // record would leave only the last one.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> by_ip;
    for (const fuzz_alias &alias : input.aliases) {
        if (usable_ip_directory(alias.ip))
            by_ip[alias.ip].emplace_back(alias.key, alias.value);
    }
    for (const auto &[ip, entries] : by_ip)
        write_db(alias_map_path(ip), entries);
    // Comes last, so that the garbage replaces a map just built from records at the same path.
    for (const auto &[which, bytes] : input.garbage) {
        if (which == "D" || which == "U" || usable_ip_directory(which))
            write_bytes(map_path_of(which), bytes);
    }
}
