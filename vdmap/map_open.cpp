// Opens map files under the writers' lock, tells lasting from passing failures, and keeps the library quiet.
#include "vdmap/map_open.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

map_failure_record map_failure;
const char *map_root = VDRELAY_MAP_ROOT;
int map_keeping;

namespace {

constexpr int lock_pause_max_ms = 50;
// A file renamed over the map between the lock's open and the library's is opened again; the
// next try almost always holds. A map replaced this often while one run opens it is not settling.
constexpr int reopen_max = 50;
// The hash meta page, as Berkeley DB 5.3 writes it: the magic number, the page size and the
// number of the last page, in the byte order of the host that built the map.
constexpr std::size_t meta_read_size = 64;
constexpr std::size_t meta_magic_at = 12;
constexpr std::size_t meta_pagesize_at = 20;
constexpr std::size_t meta_last_page_at = 32;
constexpr std::uint32_t hash_magic = 0x061561;

long lock_waited_ms; // what this run has waited for writers' locks so far

// libdb reports errors on the standard-error stream (a file of the wrong format, an allocation
// that failed inside get), which the MTA copies into its log and into bounces. Each library call
// runs with that stream pointed at one that discards: a pointer swap, no system call.
ssize_t discard(void *, const char *, std::size_t size)
{
    return static_cast<ssize_t>(size);
}

FILE *quiet_stream()
{
    static FILE *stream;
    if (stream == nullptr) {
        cookie_io_functions_t io{};
        io.write = discard;
        stream = fopencookie(nullptr, "w", io);
    }
    return stream;
}

// Points the stream at the quiet one; null when there is none (no memory for it).
FILE *quiet_begin()
{
    FILE *saved = stderr;
    FILE *quiet = quiet_stream();
    if (quiet == nullptr)
        return nullptr;
    stderr = quiet;
    return saved;
}

void quiet_end(FILE *saved)
{
    if (saved != nullptr)
        stderr = saved;
}

map_answer fail(const char *path, const char *cause)
{
    std::snprintf(map_failure.path, sizeof map_failure.path, "%s", path);
    std::snprintf(map_failure.cause, sizeof map_failure.cause, "%s", cause);
    return map_later;
}

// libdb turns its own error codes (a page it cannot find, a bad checksum) into EFAULT, and a
// file of another format into EINVAL.
map_answer fail_errno(const char *path, int error)
{
    if (error == EFAULT)
        return fail(path, "the library cannot read it, it may be damaged");
    if (error == EINVAL)
        return fail(path, "it is no hash map of the library's format");
    return fail(path, std::strerror(error != 0 ? error : EIO));
}

// Only a map that is not there says "no entries": the file, or a folder on its way, does not
// exist. A file that exists and cannot be read (not ours to read, of another format, a folder)
// says nothing about the maps, and mail waits until it can be read.
bool missing(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// A symbolic link whose target is gone is an entry that is there: a map moved or unmounted by
// mistake, not a host without that map. It must not read as "no entries", and bounce mail.
bool dangling_link_on_way(const char *path)
{
    char prefix[map_path_max];
    std::size_t length = std::strlen(path);
    for (std::size_t end = 1; end <= length && end < sizeof prefix; end++) {
        if (path[end] != '/' && path[end] != '\0')
            continue;
        std::memcpy(prefix, path, end);
        prefix[end] = '\0';
        struct stat link {};
        struct stat target {};
        if (lstat(prefix, &link) != 0)
            return false;
        if (S_ISLNK(link.st_mode) && stat(prefix, &target) != 0 && missing(errno))
            return true;
    }
    return false;
}

// A failed open of path: no such map, or one that cannot be read now.
map_answer open_failure(const char *path, int error)
{
    if (!missing(error))
        return fail_errno(path, error);
    if (dangling_link_on_way(path))
        return fail(path, "a symbolic link on its way leads to nothing");
    return map_none;
}

long elapsed_ms(const timespec &start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

bool busy(int error)
{
    return error == EWOULDBLOCK || error == EINTR;
}

// A writer holds the exclusive lock for the whole rebuild; its readers poll for the shared one,
// with no signal or alarm, while the run's wait lasts. 0 locked, -1 an error (errno), -2 the
// wait is used up.
int poll_lock(int fd)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    long allowed_ms = map_lock_wait_ms - lock_waited_ms;
    int pause_ms = 1;
    int result = -2;
    while (elapsed_ms(start) < allowed_ms) {
        poll(nullptr, 0, pause_ms);
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
            result = 0;
            break;
        }
        if (!busy(errno)) {
            result = -1;
            break;
        }
        pause_ms = pause_ms * 2 < lock_pause_max_ms ? pause_ms * 2 : lock_pause_max_ms;
    }
    int error = errno;
    lock_waited_ms += elapsed_ms(start);
    errno = error;
    return result;
}

int lock_shared(int fd)
{
    if (flock(fd, LOCK_SH | LOCK_NB) == 0)
        return 0;
    if (!busy(errno))
        return -1;
    return poll_lock(fd);
}

// The descriptor limit, asked once per run.
rlim_t descriptor_limit()
{
    static rlim_t limit;
    if (limit == 0) {
        rlimit r{};
        limit = getrlimit(RLIMIT_NOFILE, &r) == 0 ? r.rlim_cur : RLIM_INFINITY;
    }
    return limit;
}

// open gives the lowest free descriptor: when the lock took the last one below the limit, libdb's
// own open of the file will fail, and only after sleeping and retrying for seconds.
bool last_descriptor(int fd)
{
    rlim_t limit = descriptor_limit();
    return limit != RLIM_INFINITY && static_cast<rlim_t>(fd) + 1 >= limit;
}

map_answer take_lock(const char *path, int *lock_fd)
{
    *lock_fd = open(path, O_RDONLY | O_CLOEXEC);
    if (*lock_fd < 0)
        return open_failure(path, errno);
    if (last_descriptor(*lock_fd)) {
        close(*lock_fd);
        *lock_fd = -1;
        return fail_errno(path, EMFILE);
    }
    int locked = lock_shared(*lock_fd);
    if (locked == 0)
        return map_found;
    int error = errno;
    close(*lock_fd);
    *lock_fd = -1;
    if (locked == -1)
        return fail_errno(path, error);
    char cause[sizeof map_failure.cause];
    std::snprintf(cause, sizeof cause, "still locked by a writer after %d ms", map_lock_wait_ms);
    return fail(path, cause);
}

std::uint32_t meta_word(const unsigned char *meta, std::size_t at, bool swapped)
{
    std::uint32_t word = 0;
    std::memcpy(&word, meta + at, sizeof word);
    return swapped ? __builtin_bswap32(word) : word;
}

// An interrupted copy or a full disk leaves a map whose last pages are missing, and libdb reads
// the pages past the end as empty: present keys would be "not found". The meta page tells how
// many pages the map has. A file of any other kind is left to the library to refuse.
map_answer check_whole(const char *path, int fd, const struct stat &st)
{
    unsigned char meta[meta_read_size];
    if (pread(fd, meta, sizeof meta, 0) != static_cast<ssize_t>(sizeof meta))
        return map_found;
    std::uint32_t magic = meta_word(meta, meta_magic_at, false);
    bool swapped = magic == __builtin_bswap32(hash_magic);
    if (magic != hash_magic && !swapped)
        return map_found;
    std::uint64_t pages = std::uint64_t{meta_word(meta, meta_last_page_at, swapped)} + 1;
    std::uint64_t size_needed = pages * meta_word(meta, meta_pagesize_at, swapped);
    if (static_cast<std::uint64_t>(st.st_size) < size_needed)
        return fail(path, "the file ends before its last page, it was cut short");
    return map_found;
}

bool same_file(int fd, const struct stat &locked)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_dev == locked.st_dev && st.st_ino == locked.st_ino;
}

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the file at the path is still the one the handle was opened on, unchanged: a rename
// over it gives another inode, a rebuild in place another size or time stamp, and a chmod or a
// copy that sets the old modification time back another change time.
bool unchanged(const map_file_id &file, const struct stat &st)
{
    return st.st_dev == file.dev && st.st_ino == file.ino && st.st_size == file.size &&
           same_time(st.st_mtim, file.mtime) && same_time(st.st_ctim, file.ctime);
}

// The file's last change is more than a second before now, on the clock the kernel stamps files
// with: every change after this moment gets another time stamp, even on a file system whose
// stamps step by whole seconds. A file changed within the last second may change again with the
// same stamps and the same size, so its handle is not kept past the run.
bool settled(const struct stat &st)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const timespec &mtime = st.st_mtim;
    const timespec &ctime = st.st_ctim;
    bool ctime_later = ctime.tv_sec > mtime.tv_sec || (ctime.tv_sec == mtime.tv_sec && ctime.tv_nsec > mtime.tv_nsec);
    const timespec &newest = ctime_later ? ctime : mtime;
    return newest.tv_sec + 1 < now.tv_sec || (newest.tv_sec + 1 == now.tv_sec && newest.tv_nsec < now.tv_nsec);
}

void note_file(map_handle *map, const struct stat &st)
{
    map->file = map_file_id{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    map->keepable = map_keeping && settled(st);
    map->kept = 0;
}

map_answer read_answer(const map_handle *map, int r)
{
    if (r == 0)
        return map_found;
    if (r > 0)
        return map_none;
    return fail_errno(map->path, errno);
}

} // namespace

namespace {

void drop_lock(map_handle *map)
{
    close(map->lock_fd);
    map->lock_fd = -1;
}

// One try: the lock, the check that the file is whole, the library's open, and the check that
// the library opened the file that is locked. *again: a rename came between the two opens, and
// the next try finds what is there now.
map_answer open_locked(const char *path, map_handle *map, bool *again)
{
    *again = false;
    map_answer locked = take_lock(path, &map->lock_fd);
    if (locked != map_found)
        return locked;
    struct stat st {};
    if (fstat(map->lock_fd, &st) != 0) {
        int error = errno;
        drop_lock(map);
        return fail_errno(path, error);
    }
    map_answer whole = check_whole(path, map->lock_fd, st);
    if (whole != map_found) {
        drop_lock(map);
        return whole;
    }
    FILE *saved = quiet_begin();
    errno = saved != nullptr ? 0 : ENOMEM;
    if (saved != nullptr)
        map->db = dbopen(path, O_RDONLY, 0444, DB_HASH, nullptr);
    int error = errno;
    quiet_end(saved);
    if (map->db == nullptr) {
        drop_lock(map);
        *again = missing(error);
        return *again ? map_none : fail_errno(path, error);
    }
    int fd = map->db->fd(map->db);
    if (fd >= 0 && !same_file(fd, st)) {
        map_close(map);
        *again = true;
        return map_none;
    }
    // sendmail must inherit none of our maps.
    if (fd >= 0)
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    note_file(map, st);
    return map_found;
}

// A kept handle is taken up when its file is still the path's and unchanged: libdb keeps pages of
// the file in the handle, so a handle is never read after its file changed. The lock comes
// first: once it is held, no writer is within the file, and none can start until the run ends.
// A writer that holds the file now means a rebuild: the handle is given up, and the path opened
// anew waits for the lock as any open does.
bool take_up(const char *path, map_handle *map)
{
    if (!map->kept || std::strcmp(path, map->path) != 0)
        return false;
    if (flock(map->lock_fd, LOCK_SH | LOCK_NB) != 0)
        return false;
    struct stat st {};
    if (stat(path, &st) != 0 || !unchanged(map->file, st))
        return false;
    map->kept = 0;
    return true;
}

} // namespace

void set_map_root(const char *dir)
{
    map_root = dir;
}

void map_path(char *buffer, std::size_t size, const char *relative)
{
    std::snprintf(buffer, size, "%s/%s", map_root, relative);
}

void map_new_run()
{
    map_failure = map_failure_record{};
    lock_waited_ms = 0;
}

map_answer map_open(const char *path, map_handle *map)
{
    if (map->db != nullptr && map->kept) {
        if (take_up(path, map))
            return map_found;
        map_close(map);
    }
    map->db = nullptr;
    std::snprintf(map->path, sizeof map->path, "%s", path);
    for (int attempt = 0; attempt < reopen_max; attempt++) {
        bool again = false;
        map_answer answer = open_locked(path, map, &again);
        if (!again)
            return answer;
    }
    return fail(path, "the file was replaced again and again while it was opened");
}

map_answer map_get(const map_handle *map, const DBT *key, DBT *value)
{
    FILE *saved = quiet_begin();
    int r = map->db->get(map->db, key, value, 0);
    map_answer answer = read_answer(map, r);
    quiet_end(saved);
    return answer;
}

map_answer map_next(const map_handle *map, DBT *key, DBT *value)
{
    FILE *saved = quiet_begin();
    int r = map->db->seq(map->db, key, value, R_NEXT);
    map_answer answer = read_answer(map, r);
    quiet_end(saved);
    return answer;
}

// A handle is open while db is set; a zero-filled one is closed, and its descriptor 0 is not ours.
void map_close(map_handle *map)
{
    if (map->db == nullptr)
        return;
    FILE *saved = quiet_begin();
    map->db->close(map->db);
    quiet_end(saved);
    map->db = nullptr;
    close(map->lock_fd);
    map->lock_fd = -1;
    map->keepable = 0;
    map->kept = 0;
}

int map_is_open(const map_handle *map)
{
    return map->db != nullptr && !map->kept;
}

// Between runs no lock is held: a writer waiting to rebuild the map gets its exclusive lock then.
void map_end_run(map_handle *map)
{
    if (map->db == nullptr || map->kept)
        return;
    if (!map->keepable || flock(map->lock_fd, LOCK_UN) != 0) {
        map_close(map);
        return;
    }
    map->kept = 1;
}
