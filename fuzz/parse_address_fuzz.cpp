// Fuzz target: parse_address on any argument text, and the listing line of the record it fills.
#include "fuzz_support.h"

#include "router/router.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Read end of the pipe that stands in for standard output; -1 until capture_listing has run.
int listing_fd = -1;

// Standard output goes into a pipe that the target reads back after each listing line.
bool capture_listing()
{
    int fds[2];
    // Non-blocking, because this process keeps the write end open as descriptor 1: a read of the
    // drained pipe would otherwise wait forever instead of failing and ending read_listing's loop.
    if (pipe2(fds, O_NONBLOCK) != 0 || dup2(fds[1], 1) < 0)
        fuzz_fail("cannot capture standard output");
    close(fds[1]);
    listing_fd = fds[0];
    return true;
}

// The router also writes each refusal to standard error, as the MTA wants it; this target runs in
// libFuzzer's own process, whose reports go there, so the router's echo is off.
bool quiet_router()
{
    reporting.echo = 0;
    return true;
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

// Expects the refused text to be cut in place: of 130 characters, buf keeps the first 128, and
// both record pointers stay null.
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
    // Only the first '@' splits: "Bob@X@Y" gives user "bob" and domain "x@y". Without an '@' the
    // user keeps its case, so "Bob" stays "Bob", and the domain is an empty string, not null.
    std::size_t at = text.find('@');
    std::string user = at == std::string::npos ? text : ascii_lower(text.substr(0, at));
    std::string domain = at == std::string::npos ? "" : ascii_lower(text.substr(at + 1));
    if (rcpt.user != user || rcpt.domain != domain)
        fuzz_fail("user or domain differ from the split at the first '@'");
    print_recipient(&rcpt);
    // An empty domain drops the '@' as well, so "bob@" is listed as "bob".
    std::string line = user + (domain.empty() ? "" : "@" + domain) + "\n";
    if (read_listing() != line)
        fuzz_fail("the listing line is not user, '@' and domain");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool ready = capture_listing() && quiet_router();
    (void)ready;
    // An argument is a C string: it ends at the first NUL.
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    recipient rcpt{};
    int ok = parse_address(&rcpt, buf.data());
    if (text.size() > address_max)
        check_refusal(text, buf.data(), ok, rcpt);
    else
        check_record(text, buf.data(), ok, rcpt);
    std::free(rcpt.user);
    std::free(rcpt.domain);
    return 0;
}
