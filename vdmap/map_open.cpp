// Opens map files under the writers' lock, tells lasting from passing failures, and keeps the library quiet.
#include "vdmap/map_open.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

map_failure_record map_failure;

namespace {

constexpr int lock_pause_max_ms = 50;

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

// libdb turns its own error codes (a page it cannot find, a bad checksum) into EFAULT.
map_answer fail_errno(const char *path, int error)
{
    if (error == EFAULT)
        return fail(path, "the library cannot read it, it may be damaged");
    return fail(path, std::strerror(error != 0 ? error : EIO));
}

// Errors after which the map is not there for us, now or later: the file is missing, not ours
// to read, or no hash file of the library's format (EINVAL, or EISDIR for a directory). Any
// other error (no descriptor, no memory, an I/O error, an interrupted call) will pass.
bool lasting(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENAMETOOLONG:
    case EISDIR:
    case EINVAL:
        return true;
    default:
        return false;
    }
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
// with no signal or alarm, until the bound. 0 locked, -1 an error (errno), -2 the bound passed.
int lock_shared(int fd)
{
    if (flock(fd, LOCK_SH | LOCK_NB) == 0)
        return 0;
    if (!busy(errno))
        return -1;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int pause_ms = 1;
    for (;;) {
        poll(nullptr, 0, pause_ms);
        if (flock(fd, LOCK_SH | LOCK_NB) == 0)
            return 0;
        if (!busy(errno))
            return -1;
        if (elapsed_ms(start) >= map_lock_wait_ms)
            return -2;
        pause_ms = pause_ms * 2 < lock_pause_max_ms ? pause_ms * 2 : lock_pause_max_ms;
    }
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
        return lasting(errno) ? map_none : fail_errno(path, errno);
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

map_answer read_answer(const map_handle *map, int r)
{
    if (r == 0)
        return map_found;
    if (r > 0)
        return map_none;
    return fail_errno(map->path, errno);
}

} // namespace

map_answer map_open(const char *path, map_handle *map)
{
    map->db = nullptr;
    std::snprintf(map->path, sizeof map->path, "%s", path);
    map_answer locked = take_lock(path, &map->lock_fd);
    if (locked != map_found)
        return locked;
    FILE *saved = quiet_begin();
    errno = saved != nullptr ? 0 : ENOMEM;
    if (saved != nullptr)
        map->db = dbopen(path, O_RDONLY, 0444, DB_HASH, nullptr);
    int error = errno;
    quiet_end(saved);
    if (map->db == nullptr) {
        close(map->lock_fd);
        map->lock_fd = -1;
        return lasting(error) ? map_none : fail_errno(path, error);
    }
    // sendmail must inherit none of our maps.
    int fd = map->db->fd(map->db);
    if (fd >= 0)
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    return map_found;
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
}
