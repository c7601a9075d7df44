// The message buffer, the reporting switches and the one reporting path: syslog, echoed on standard error.
#include "router/router.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

char msgbuf[msgbuf_size];
int log_opened;
report_settings reporting = {0, 1, 1, "vdrelay", nullptr};

namespace {

void open_log()
{
    if (!log_opened) {
        openlog(reporting.ident, LOG_PID, LOG_MAIL);
        log_opened = 1;
    }
}

// A multi-line report (the alias loop's) as one line: syslog would show each line end as "#012".
void join_lines(const char *text, char *out, std::size_t size)
{
    std::size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == '\n')
        length--;
    if (length >= size)
        length = size - 1;
    for (std::size_t i = 0; i < length; i++)
        out[i] = text[i] == '\n' ? ' ' : text[i];
    out[length] = '\0';
}

// The MTA puts what its delivery command writes on standard error into its log and into the
// bounce, so the sender learns why, not only syslog's reader.
void report(const char *text, bool about_unknown)
{
    if (reporting.silent)
        return;
    char line[msgbuf_size];
    const char *subject = reporting.subject;
    if (subject != nullptr) {
        join_lines(text, line, sizeof line);
        text = line;
    }
    if (reporting.echo) {
        if (subject != nullptr) {
            write_text(2, subject);
            write_text(2, ": ");
        }
        write_text(2, text);
        write_text(2, "\n");
    }
    if (about_unknown && !reporting.unknown_to_syslog)
        return;
    open_log();
    if (subject != nullptr)
        syslog(LOG_ERR, "%s: %s", subject, text);
    else
        syslog(LOG_ERR, "%s", text);
}

void compose(const char *format, va_list ap)
{
    std::vsnprintf(msgbuf, sizeof msgbuf, format, ap);
}

} // namespace

void log_error(const char *text)
{
    report(text, false);
}

void log_info(const char *text)
{
    if (reporting.silent)
        return;
    open_log();
    syslog(LOG_INFO, "%s", text);
}

int is_control_byte(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

int holds_control_byte(const char *text)
{
    for (const char *p = text; *p != '\0'; p++) {
        if (is_control_byte(static_cast<unsigned char>(*p)))
            return 1;
    }
    return 0;
}

void quote_bytes(const char *text, std::size_t length, char *out, std::size_t out_size)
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

// Messages that quote long users, domains or values are cut at the end of msgbuf.
void log_msg(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    compose(format, ap);
    va_end(ap);
    report(msgbuf, false);
}

void log_refusal(int about_unknown, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    compose(format, ap);
    va_end(ap);
    report(msgbuf, about_unknown != 0);
}
