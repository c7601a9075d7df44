// Fuzz target: vdrelay-socketmap's request reader over any byte stream, read in pieces of any size.
#include "fuzz_support.h"

#include "socketmap/socketmap.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The input's first byte says how the stream arrives: its low six bits the most bytes one read
// returns (0: as many as asked), 0x40 that the stream ends in a read error instead of its end,
// 0x80 that every read is first interrupted once. The rest is the stream.
struct feed {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at;
    std::size_t piece;
    bool ends_in_error;
    bool interrupts;
    bool interrupted;
};

feed source;

ssize_t read_feed(int, void *buf, std::size_t count)
{
    if (source.interrupts && !source.interrupted) {
        source.interrupted = true;
        errno = EINTR;
        return -1;
    }
    source.interrupted = false;
    if (source.at == source.size) {
        if (!source.ends_in_error)
            return 0;
        errno = EIO;
        return -1;
    }
    std::size_t n = source.size - source.at;
    if (source.piece != 0 && n > source.piece)
        n = source.piece;
    if (n > count)
        n = count;
    std::memcpy(buf, source.data + source.at, n);
    source.at += n;
    return static_cast<ssize_t>(n);
}

struct parsed {
    std::vector<std::pair<std::string, std::string>> requests;
    std::string ending; // "end", "failed", or the reason of the malformed request
};

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

// The protocol as a plain reading of the whole stream, for comparison: where the stream runs
// out, the reader's next read gives the end or the error.
std::string model_one(const std::string &s, std::size_t *pos, std::pair<std::string, std::string> *out,
                      const std::string &out_of_input)
{
    std::size_t start = *pos;
    if (start == s.size())
        return out_of_input == "failed" ? "failed" : "end";
    if (!digit(s[start]))
        return "the length is not a number";
    std::size_t value = 0;
    std::size_t k = start;
    for (;; k++) {
        if (k == s.size())
            return out_of_input == "failed" ? "failed" : "the input ended within a request";
        char c = s[k];
        if (c == ':' && k > start)
            break;
        if (!digit(c))
            return "no colon after the length";
        if (k == start + 1 && s[start] == '0')
            return "the length has a leading zero";
        value = value * 10 + static_cast<std::size_t>(c - '0');
        if (value > request_max)
            return "the length is past the bound of 4096 bytes";
    }
    std::size_t comma = k + 1 + value;
    if (s.size() <= comma)
        return out_of_input == "failed" ? "failed" : "the input ended within a request";
    if (s[comma] != ',')
        return "no comma after the data";
    std::string data = s.substr(k + 1, value);
    if (data.find('\0') != std::string::npos)
        return "a NUL in the request";
    std::size_t space = data.find(' ');
    if (space == std::string::npos)
        return "no space between the map name and the key";
    *out = {data.substr(0, space), data.substr(space + 1)};
    *pos = comma + 1;
    return "";
}

parsed model(const std::string &s, bool ends_in_error)
{
    parsed result;
    std::size_t pos = 0;
    for (;;) {
        std::pair<std::string, std::string> req;
        std::string ending = model_one(s, &pos, &req, ends_in_error ? "failed" : "eof");
        if (!ending.empty()) {
            result.ending = ending;
            return result;
        }
        result.requests.push_back(req);
    }
}

parsed read_all()
{
    static request_reader reader;
    init_reader(&reader, -1);
    reader.read_bytes = read_feed;
    parsed result;
    for (;;) {
        request req{};
        request_status status = read_request(&reader, &req);
        if (status == request_ok) {
            result.requests.emplace_back(req.map, req.key);
            if (std::strchr(req.map, ' ') != nullptr)
                fuzz_fail("a map name holds a blank");
            continue;
        }
        if (status == request_end)
            result.ending = "end";
        else if (status == request_failed)
            result.ending = reader.read_errno == EIO ? "failed" : "failed with another errno";
        else
            result.ending = reader.reason;
        return result;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    source = feed{data + 1, size - 1, 0, data[0] & 0x3fu, (data[0] & 0x40) != 0, (data[0] & 0x80) != 0, false};
    parsed got = read_all();
    parsed want = model(std::string(reinterpret_cast<const char *>(data + 1), size - 1), source.ends_in_error);
    if (got.requests != want.requests)
        fuzz_fail("the requests read differ from the stream's netstrings");
    if (got.ending != want.ending)
        fuzz_fail("the reader ended the stream for another reason than the stream gives");
    return 0;
}
