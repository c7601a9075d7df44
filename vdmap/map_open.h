// Opening and reading a map file: the fixed map root, the writers' lock, and quiet library calls.
#pragma once

#include <db_185.h>

#include <cstddef>
#include <ctime>
#include <sys/types.h>

#ifndef VDRELAY_MAP_ROOT
#define VDRELAY_MAP_ROOT "/var/internet/ip"
#endif

// How long one run waits, in all, for maps locked by a writer (postmap, postalias, makemap
// rebuilding them in place), in milliseconds: a rebuild takes well under a second for most maps
// and seconds for large ones, MTAs give a delivery command many minutes, and Postfix gives a
// table lookup 100 seconds.
#ifndef VDRELAY_LOCK_WAIT_MS
#define VDRELAY_LOCK_WAIT_MS 30000
#endif

constexpr int map_lock_wait_ms = VDRELAY_LOCK_WAIT_MS;

// The directory that holds the map tree: the compile-time root, unless a checker was told to
// look at a tree built aside.
extern const char *map_root;
void set_map_root(const char *dir);
// The path of a file below the map root, cut to fit size.
void map_path(char *buffer, std::size_t size, const char *relative);

// The three answers of an open or a read. map_none: the map file does not exist, or the key is
// not in it. map_later: the map exists but could not be read (not ours to read, not a hash file,
// cut short, locked too long, no descriptor, an I/O error): a bounce must come only from what the
// maps say, so the caller tries again later; map_failure says which map and why.
enum map_answer { map_found, map_none, map_later };

constexpr std::size_t map_path_max = 512;

// The file a handle was opened on, as it was then: a handle is read by a later run only while the
// map's path still leads to this file and nothing about it has changed.
struct map_file_id {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;
};

// An open map: the library's handle and the descriptor that holds a shared lock on the file.
// A handle that a run has ended (map_end_run) but kept is "kept": still open, its lock released,
// not to be read until map_open takes it up again.
struct map_handle {
    DB *db;
    int lock_fd;
    char path[map_path_max];
    map_file_id file;
    int keepable; // keeping was on and the file was settled when it was opened
    int kept;
};

// The last map_later answer: the map and the cause; path is empty until one was given.
struct map_failure_record {
    char path[map_path_max];
    char cause[96];
};
extern map_failure_record map_failure;

// A program that serves many runs in one process (vdrelay-socketmap) sets this before its first
// run: a run then ends with its maps kept open, unlocked, and the next run that opens one reads
// through the same handle as long as its file is unchanged. Off, every run opens its maps anew.
extern int map_keeping;

// Opens path read-only, close-on-exec, under a shared flock on the same file, which a writer's
// exclusive lock delays for at most what is left of the run's map_lock_wait_ms. On map_found the
// handle holds the map until map_close or map_end_run. A handle kept from an earlier run is taken
// up instead when, under a shared lock taken again first, the path still leads to its file and
// that file's device, inode, size, modification and change times are as they were at its open;
// else it is closed and the path opened anew.
map_answer map_open(const char *path, map_handle *map);
// 1 while the handle holds a map that this run may read.
int map_is_open(const map_handle *map);
// A keyed read (get, flags 0): map_found with value filled, map_none, or map_later.
map_answer map_get(const map_handle *map, const DBT *key, DBT *value);
// The next record of a scan (seq, R_NEXT): map_found, map_none at the end, or map_later.
map_answer map_next(const map_handle *map, DBT *key, DBT *value);
// Closes the handle and releases its lock; a closed or never opened handle is left alone.
void map_close(map_handle *map);
// The end of a run's use of the handle: closed, or, while keeping is on and its file had settled
// when it was opened (its last change more than a second before: a change in the same tick of the
// file system's clock could leave every time stamp as it was), kept with its lock released.
void map_end_run(map_handle *map);
// Forgets the last failure and gives the next run the whole wait for locks again.
void map_new_run();
