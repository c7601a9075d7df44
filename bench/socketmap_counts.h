/* The request counters that the Postfix load benchmark's socketmap programs share with it: a file of 64-bit slots. */
#ifndef SOCKETMAP_COUNTS_H
#define SOCKETMAP_COUNTS_H

#include <stddef.h>
#include <stdint.h>

/* The Postfix daemon at the other end of a connection, told by the peer's process name. */
enum count_daemon { daemon_smtpd, daemon_cleanup, daemon_trivial_rewrite, daemon_other, count_daemons };

/* What is counted for each daemon. */
enum daemon_kind { daemon_connections, daemon_domain, daemon_address, daemon_ok, daemon_notfound, daemon_kinds };

/* The slots, in this order, each a native-endian uint64_t; bench/postfix_load.py reads them so. */
enum count_slot {
    count_connections, /* processes started, one per client connection */
    count_domain,      /* requests of the map "domain" */
    count_address,     /* requests of the map "address" */
    count_other_map,   /* requests of any other map */
    count_ok,          /* replies "OK ..." */
    count_notfound,    /* replies "NOTFOUND ..." */
    count_temp,        /* replies "TEMP ..." */
    count_perm,        /* replies "PERM ..." or anything else */
    /* then, for each daemon in the order above, its slots in the order of daemon_kind */
    count_by_daemon,
    count_slots = count_by_daemon + count_daemons * daemon_kinds
};

/* The counter file mapped shared, or NULL when it cannot be (the program then counts nothing). */
uint64_t *map_counts(const char *path);

/* One more in a slot; the processes of all connections add to the same file at once. */
static inline void count_one(uint64_t *counts, enum count_slot slot)
{
    if (counts != NULL)
        __atomic_fetch_add(&counts[slot], 1, __ATOMIC_RELAXED);
}

static inline enum count_slot daemon_slot(enum count_daemon daemon, enum daemon_kind kind)
{
    return (enum count_slot)(count_by_daemon + (int)daemon * daemon_kinds + (int)kind);
}

/* The slot of a request's map, from the netstring's data ("map key"). */
enum count_slot request_slot(const char *data, size_t length);
/* The slot of a reply's kind, from its data ("OK ...", "NOTFOUND ", ...). */
enum count_slot reply_slot(const char *data, size_t length);

/* The daemon connected to a socket: the peer's process name in /proc (other when /proc does not tell). */
enum count_daemon peer_daemon(int fd);

#endif
