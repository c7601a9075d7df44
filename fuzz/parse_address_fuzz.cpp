// Fuzz target: parse_address on any argument text, and the listing line of the record it fills.
#include "fuzz_support.h"

#include "router/router.h"

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int listing_fd = -1;

// Standard output goes into a pipe that the target reads back after each listing line.
bool capture_listing()
{
    int fds[2];
    if (pipe2(fds, O_NONBLOCK) != 0 || dup2(fds[1], 1) < 0)
        fuzz_fail("cannot capture standard output");
    close(fds[1]);
    listing_fd = fds[0];
    return true;
}

// The router writes each refusal to standard error as well, as the MTA wants it; this target runs
// in libFuzzer's own process, whose reports share that descriptor, so descriptor 2 points at
// /dev/null only while an address that must be refused is parsed, and sanitizer reports keep the
// real one. Anything else the parser wrote there would show.
int stderr_copy = -1;
int null_fd = -1;

bool prepare_quiet_parse()
{
    stderr_copy = fcntl(2, F_DUPFD_CLOEXEC, 10);
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (stderr_copy < 0 || null_fd < 0)
        fuzz_fail("cannot set standard error aside");
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<std::intptr_t>(stderr_copy)));
    return true;
}

int parse_refused_quietly(recipient *rcpt, char *text)
{
    dup2(null_fd, 2);
    int ok = parse_address(rcpt, text);
    dup2(stderr_copy, 2);
    return ok;
}

std::string read_listing()
{
    std::string text;
    char buf[1024];
    for (ssize_t n; (n = read(listing_fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    return text;
}

std::string ascii_lower(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

void check_refusal(const std::string &text, const char *buf, int ok, const recipient &rcpt)
{
    if (ok != 0 || rcpt.user != nullptr || rcpt.domain != nullptr)
        fuzz_fail("an address over 128 characters was accepted or filled the record");
    if (std::string(buf) != text.substr(0, address_max))
        fuzz_fail("a refused address was not cut to its first 128 characters");
    if (std::string(msgbuf) != "Address too long: " + text.substr(0, address_max) + "...")
        fuzz_fail("the refusal message is not the cut address");
}

void check_record(const std::string &text, const char *buf, int ok, const recipient &rcpt)
{
    if (ok != 1 || rcpt.user == nullptr || rcpt.domain == nullptr)
        fuzz_fail("an address of at most 128 characters was refused");
    if (std::string(buf) != text)
        fuzz_fail("parse_address left the caller's text changed");
    std::size_t at = text.find('@');
    std::string user = at == std::string::npos ? text : ascii_lower(text.substr(0, at));
    std::string domain = at == std::string::npos ? "" : ascii_lower(text.substr(at + 1));
    if (rcpt.user != user || rcpt.domain != domain)
        fuzz_fail("user or domain differ from the split at the first '@'");
    print_recipient(&rcpt);
    std::string line = user + (domain.empty() ? "" : "@" + domain) + "\n";
    if (read_listing() != line)
        fuzz_fail("the listing line is not user, '@' and domain");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool ready = capture_listing() && prepare_quiet_parse();
    (void)ready;
    // An argument is a C string: it ends at the first NUL.
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    recipient rcpt{};
    if (text.size() > address_max) {
        int ok = parse_refused_quietly(&rcpt, buf.data());
        check_refusal(text, buf.data(), ok, rcpt);
    } else {
        int ok = parse_address(&rcpt, buf.data());
        check_record(text, buf.data(), ok, rcpt);
    }
    std::free(rcpt.user);
    std::free(rcpt.domain);
    return 0;
}
