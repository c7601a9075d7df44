// Opening and reading a map file: the fixed map root, the writers' lock, and quiet library calls.
#pragma once

#include <db_185.h>

#include <cstddef>

#ifndef VDRELAY_MAP_ROOT
#define VDRELAY_MAP_ROOT "/var/internet/ip"
#endif

// How long a map locked by a writer (postmap, postalias, makemap rebuilding it in place) is
// waited for, in milliseconds: a rebuild takes well under a second for most maps and seconds for
// large ones, and MTAs give a delivery command many minutes.
#ifndef VDRELAY_LOCK_WAIT_MS
#define VDRELAY_LOCK_WAIT_MS 30000
#endif

constexpr const char map_root[] = VDRELAY_MAP_ROOT;
constexpr int map_lock_wait_ms = VDRELAY_LOCK_WAIT_MS;

// The three answers of an open or a read. map_none: the map does not exist for us (missing,
// unreadable, not a hash file of the library's format) or the key is not in it. map_later: the
// map could not be read for a reason that will pass; map_failure says which map and why.
enum map_answer { map_found, map_none, map_later };

constexpr std::size_t map_path_max = 512;

// An open map: the library's handle and the descriptor that holds a shared lock on the file.
struct map_handle {
    DB *db;
    int lock_fd;
    char path[map_path_max];
};

// The last map_later answer: the map and the cause; path is empty until one was given.
struct map_failure_record {
    char path[map_path_max];
    char cause[96];
};
extern map_failure_record map_failure;

// Opens path read-only, close-on-exec, under a shared flock that a writer's exclusive lock delays
// for at most map_lock_wait_ms. On map_found the handle holds the map until map_close.
map_answer map_open(const char *path, map_handle *map);
// A keyed read (get, flags 0): map_found with value filled, map_none, or map_later.
map_answer map_get(const map_handle *map, const DBT *key, DBT *value);
// The next record of a scan (seq, R_NEXT): map_found, map_none at the end, or map_later.
map_answer map_next(const map_handle *map, DBT *key, DBT *value);
// Closes the handle and releases its lock; a closed or never opened handle is left alone.
void map_close(map_handle *map);
