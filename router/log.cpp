// Mode flags, the message buffer and the one reporting path: syslog, echoed on standard error.
#include "router/router.h"

#include "vdmap/map_open.h"
#include "vdmap/vdmap.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

char msgbuf[msgbuf_size];
int test_mode;
int debug_mode;
int log_opened;
int quiet_mode;
int log_echo = 1;
const char *log_ident = "vdrelay";
int quiet_unknown;
int unknown_address;
int map_deferral;

namespace {

void open_log()
{
    if (!log_opened) {
        openlog(log_ident, LOG_PID, LOG_MAIL);
        log_opened = 1;
    }
}

} // namespace

// The MTA puts what its delivery command writes on standard error into its log and into the
// bounce, so the sender learns why, not only syslog's reader.
void log_error(const char *text)
{
    if (quiet_mode)
        return;
    if (log_echo) {
        write_text(2, text);
        write_text(2, "\n");
    }
    if (unknown_address && quiet_unknown)
        return;
    open_log();
    syslog(LOG_ERR, "%s", text);
}

void log_info(const char *text)
{
    if (quiet_mode)
        return;
    open_log();
    syslog(LOG_INFO, "%s", text);
}

int holds_control_byte(const char *text)
{
    for (const char *p = text; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f)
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
        if (c < 0x20 || c == 0x7f)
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
    std::vsnprintf(msgbuf, sizeof msgbuf, format, ap);
    va_end(ap);
    log_error(msgbuf);
}

void release_maps()
{
    reset_alias_cache();
    vdomain_close();
    vuser_close();
}

// The maps are released first: when the descriptor table is full, the logger needs one.
void defer_for_map()
{
    map_deferral = 1;
    release_maps();
    log_msg("Cannot read map %s now (%s), try again later", map_failure.path, map_failure.cause);
}
