// Mode flags, the message buffer and the one reporting path: syslog, echoed on stderr when listing.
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
int map_deferral;

void log_error(const char *text)
{
    if (quiet_mode)
        return;
    if (!log_opened) {
        openlog("vdrelay", 0, LOG_MAIL);
        log_opened = 1;
    }
    if (debug_mode || test_mode) {
        write_text(2, text);
        write_text(2, "\n");
    }
    syslog(LOG_ERR, "%s", text);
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
