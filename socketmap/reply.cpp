// The reply: its payload composed in one buffer, framed as a netstring and sent in one write.
#include "socketmap/socketmap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

void reply_begin(reply_buffer *reply, const char *word)
{
    reply->length = 0;
    reply_append(reply, word, std::strlen(word));
}

int reply_append(reply_buffer *reply, const char *bytes, std::size_t count)
{
    if (count > reply_max - reply->length)
        return 0;
    std::memcpy(reply->text + payload_at + reply->length, bytes, count);
    reply->length += count;
    return 1;
}

// The length goes right before the payload, the comma right after it: the whole netstring is one
// run of bytes, and Postfix reads it with one write's worth of waiting. A short write, which a
// blocking socket gives only when a signal interrupts it, is carried on.
int reply_send(reply_buffer *reply, int fd)
{
    char digits[payload_at];
    int n = std::snprintf(digits, sizeof digits, "%zu:", reply->length);
    std::size_t header = static_cast<std::size_t>(n);
    char *begin = reply->text + payload_at - header;
    std::memcpy(begin, digits, header);
    reply->text[payload_at + reply->length] = ',';
    std::size_t left = header + reply->length + 1;
    while (left > 0) {
        ssize_t written = write(fd, begin, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return 0;
        begin += written;
        left -= static_cast<std::size_t>(written);
    }
    return 1;
}
