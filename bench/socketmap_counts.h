/* The request counters that the Postfix load benchmark's socketmap programs share with it: a file of 64-bit slots. */
#ifndef SOCKETMAP_COUNTS_H
#define SOCKETMAP_COUNTS_H

#include <stddef.h>
#include <stdint.h>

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
    count_slots
};

/* The counter file mapped shared, or NULL when it cannot be (the program then counts nothing). */
uint64_t *map_counts(const char *path);

/* One more in a slot; the processes of all connections add to the same file at once. */
static inline void count_one(uint64_t *counts, enum count_slot slot)
{
    if (counts != NULL)
        __atomic_fetch_add(&counts[slot], 1, __ATOMIC_RELAXED);
}

/* The slot of a request's map, from the netstring's data ("map key"). */
enum count_slot request_slot(const char *data, size_t length);
/* The slot of a reply's kind, from its data ("OK ...", "NOTFOUND ", ...). */
enum count_slot reply_slot(const char *data, size_t length);

#endif
