// vdrelay-socketmap's shared records and stages: the request reader, the answers, the reply.
#pragma once

#include <cstddef>
#include <sys/types.h>

// The longest request accepted, the netstring's data ("map key"). smtpd reads an SMTP command
// line in at most line_length_limit bytes (2048 by default), so the address of an RCPT command is
// shorter than that, and cleanup's envelope records obey the same limit; the map name is a word
// of main.cf. Twice the default leaves room for a host that raised the limit, and an address
// that vdrelay can route is at most 128 bytes anyway.
constexpr std::size_t request_max = 4096;

// What the reader made of the next bytes of the connection.
enum request_status {
    request_ok,        // a request: map and key are set
    request_end,       // the input ended where a request would begin
    request_malformed, // not a request the protocol allows; reason says why
    request_failed,    // reading failed; errno is kept in read_errno
};

// One request: both texts are NUL-terminated and point into the reader's buffer, valid until
// the next read.
struct request {
    char *map;
    char *key;
};

// Reads netstrings from a descriptor through a buffer of its own; read_bytes is read(2) unless
// a test feeds the reader another way. After request_malformed the request's first bytes are
// at the start of buffer.
struct request_reader {
    int fd;
    ssize_t (*read_bytes)(int fd, void *buf, std::size_t count);
    char buffer[request_max + 16];
    std::size_t start;  // the first byte not yet taken
    std::size_t end;    // the end of what was read
    const char *reason; // of the last request_malformed
    int read_errno;     // of the last request_failed
};

void init_reader(request_reader *reader, int fd);
request_status read_request(request_reader *reader, request *out);

// The reply's payload: "OK data", "NOTFOUND ", "TEMP reason" or "PERM reason". The largest
// payload the answers write is reply_max; Postfix takes at most 100,000 bytes.
constexpr std::size_t reply_max = 90000;
struct reply_buffer {
    char text[reply_max + 16]; // room for the netstring's length, colon and comma
    std::size_t length;        // of the payload, which begins at text + payload_at
};
constexpr std::size_t payload_at = 8;

void reply_begin(reply_buffer *reply, const char *word);
// Appends bytes; 0 when they would pass reply_max (the payload is then left as it was).
int reply_append(reply_buffer *reply, const char *bytes, std::size_t count);
// Sends the netstring in one write; 0 when it could not be written (errno set).
int reply_send(reply_buffer *reply, int fd);

// Up to this many addresses may Postfix reach from one answer: cleanup takes at most
// virtual_alias_expansion_limit (1000) addresses from one expansion, and a target that is an
// address of a virtual domain is expanded again into the same count.
constexpr int answer_addresses_max = 900;
// The domain of the pipe route: a list past the limits is answered with one address there.
constexpr char pipe_route_domain[] = "vdrelay.invalid";

// 1 when what Postfix reaches from the final list the router left in the table, asking again for
// each of its addresses in a virtual domain and for each address of those answers in turn, is at
// most answer_addresses_max addresses. key is the request's, as Postfix sent it. The router's
// state is left to reset_run.
int expansion_fits(const char *key);

// The answer of the "domain" or "address" map; each request is a run of the router of its own,
// and nothing of it stays once it is answered.
void answer_request(const request *req, reply_buffer *reply);

// The program: options, then requests until the input ends.
[[noreturn]] void run_socketmap(int argc, char **argv);
