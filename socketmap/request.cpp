// The request reader: netstrings "<length>:<map> <key>," from the connection, checked byte by byte.
#include "socketmap/socketmap.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

enum fill_result { filled, at_eof, read_error };

// Moves what is left of the last read to the front, so that a whole request always fits.
void compact(request_reader *reader)
{
    std::size_t left = reader->end - reader->start;
    if (reader->start != 0 && left != 0)
        std::memmove(reader->buffer, reader->buffer + reader->start, left);
    reader->start = 0;
    reader->end = left;
}

fill_result fill(request_reader *reader)
{
    for (;;) {
        ssize_t n = reader->read_bytes(reader->fd, reader->buffer + reader->end, sizeof reader->buffer - reader->end);
        if (n > 0) {
            reader->end += static_cast<std::size_t>(n);
            return filled;
        }
        if (n == 0)
            return at_eof;
        if (errno != EINTR) {
            reader->read_errno = errno;
            return read_error;
        }
    }
}

request_status malformed(request_reader *reader, const char *reason)
{
    reader->reason = reason;
    return request_malformed;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

constexpr char ended_within[] = "the input ended within a request";

// The length up to its colon; *data_at is where the data begins. Leading zeros are not allowed
// in a netstring, and the value is checked against the bound digit by digit, so that a runaway
// length is refused before any of its data is read.
request_status read_length(request_reader *reader, std::size_t *length, std::size_t *data_at)
{
    std::size_t value = 0;
    for (std::size_t pos = 0;; pos++) {
        if (pos == reader->end) {
            fill_result got = fill(reader);
            if (got == read_error)
                return request_failed;
            if (got == at_eof)
                return pos == 0 ? request_end : malformed(reader, ended_within);
        }
        char c = reader->buffer[pos];
        if (c == ':' && pos > 0) {
            *length = value;
            *data_at = pos + 1;
            return request_ok;
        }
        if (!is_digit(c))
            return malformed(reader, pos == 0 ? "the length is not a number" : "no colon after the length");
        if (pos == 1 && reader->buffer[0] == '0')
            return malformed(reader, "the length has a leading zero");
        value = value * 10 + static_cast<std::size_t>(c - '0');
        if (value > request_max)
            return malformed(reader, "the length is past the bound of 4096 bytes");
    }
}

} // namespace

void init_reader(request_reader *reader, int fd)
{
    reader->fd = fd;
    reader->read_bytes = read;
    reader->start = 0;
    reader->end = 0;
    reader->reason = "";
    reader->read_errno = 0;
}

request_status read_request(request_reader *reader, request *out)
{
    compact(reader);
    std::size_t length = 0;
    std::size_t data_at = 0;
    request_status status = read_length(reader, &length, &data_at);
    if (status != request_ok)
        return status;
    std::size_t comma_at = data_at + length;
    while (reader->end <= comma_at) {
        fill_result got = fill(reader);
        if (got == read_error)
            return request_failed;
        if (got == at_eof)
            return malformed(reader, ended_within);
    }
    char *data = reader->buffer + data_at;
    if (reader->buffer[comma_at] != ',')
        return malformed(reader, "no comma after the data");
    if (std::memchr(data, '\0', length) != nullptr)
        return malformed(reader, "a NUL in the request");
    char *space = static_cast<char *>(std::memchr(data, ' ', length));
    if (space == nullptr)
        return malformed(reader, "no space between the map name and the key");
    *space = '\0';
    reader->buffer[comma_at] = '\0';
    out->map = data;
    out->key = space + 1;
    reader->start = comma_at + 1;
    return request_ok;
}
