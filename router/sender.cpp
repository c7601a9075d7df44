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

bool is_control_byte(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// Control bytes must not reach syslog raw: they are shown as \xNN, and a backslash as \\ so
// that the shown text reads back unambiguously. Stops at the end of out.
void quote_text(const char *text, std::size_t length, char *out, std::size_t out_size)
{
    std::size_t used = 0;
    out[0] = '\0';
    for (std::size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char piece[5] = {static_cast<char>(c), '\0'};
        if (is_control_byte(c))
            std::snprintf(piece, sizeof piece, "\\x%02x", c);
        else if (c == '\\')
            std::snprintf(piece, sizeof piece, "\\\\");
        std::size_t piece_len = std::strlen(piece);
        if (used + piece_len >= out_size)
            return;
        std::memcpy(out + used, piece, piece_len + 1);
        used += piece_len;
    }
}

bool has_control_byte(const char *text)
{
    for (const char *p = text; *p != '\0'; p++) {
        if (is_control_byte(static_cast<unsigned char>(*p)))
            return true;
    }
    return false;
}

} // namespace

int take_sender_variable()
{
    if (sender_variable == nullptr)
        return 1;
    envelope_sender = std::getenv(sender_variable);
    if (envelope_sender != nullptr)
        return 1;
    char shown[msgbuf_size];
    quote_text(sender_variable, std::strlen(sender_variable), shown, sizeof shown);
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
        quote_text(envelope_sender, sender_shown_max, shown, sizeof shown);
        log_msg("Sender too long for vdrelay (%zu bytes): %s...", length, shown);
        return 0;
    }
    if (has_control_byte(envelope_sender)) {
        quote_text(envelope_sender, length, shown, sizeof shown);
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
