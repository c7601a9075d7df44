// The envelope sender given with "-f" or "-e": its checks, and the form in which sendmail gets it.
#include "router/router.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *envelope_sender;
const char *sender_variable;

namespace {

// An SMTP path holds 256 bytes; this leaves room to spare and still stops a runaway argument.
constexpr std::size_t sender_max = 1024;
// Bytes of an overlong sender quoted in its refusal.
constexpr std::size_t sender_shown_max = 64;

} // namespace

int take_sender_variable()
{
    if (sender_variable == nullptr)
        return 1;
    envelope_sender = std::getenv(sender_variable);
    if (envelope_sender != nullptr)
        return 1;
    char shown[msgbuf_size];
    quote_bytes(sender_variable, std::strlen(sender_variable), shown, sizeof shown);
    log_msg("Sender variable not set for vdrelay: %s", shown);
    return 0;
}

int check_sender()
{
    if (envelope_sender == nullptr)
        return 1;
    char shown[msgbuf_size];
    std::size_t length = std::strlen(envelope_sender);
    if (length > sender_max) {
        quote_bytes(envelope_sender, sender_shown_max, shown, sizeof shown);
        log_msg("Sender too long for vdrelay (%zu bytes): %s...", length, shown);
        return 0;
    }
    if (holds_control_byte(envelope_sender)) {
        quote_bytes(envelope_sender, length, shown, sizeof shown);
        log_msg("Bad sender for vdrelay, control character: %s", shown);
        return 0;
    }
    return 1;
}

const char *sendmail_sender()
{
    if (envelope_sender[0] == '\0' || std::strcmp(envelope_sender, "<>") == 0)
        return "<>";
    return envelope_sender;
}
