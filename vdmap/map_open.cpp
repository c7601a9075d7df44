// Opens map files so that the library stays silent and no descriptor outlives an exec.
#include "vdmap/map_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// libdb's default cache holds 256 KiB of pages. A map larger than that would have its pages
// read again and again, one pread each, for a message to a large list alias; such a map gets
// a cache of its own size (within a bound), so that each page is read at most once.
constexpr off_t default_cache_bytes = off_t{256} * 1024;
constexpr off_t largest_cache_bytes = off_t{16} * 1024 * 1024;

DB *open_hash(const char *path)
{
    struct stat st {};
    if (stat(path, &st) != 0 || st.st_size <= default_cache_bytes)
        return dbopen(path, O_RDONLY, 0444, DB_HASH, nullptr);
    HASHINFO info{};
    info.cachesize = static_cast<unsigned>(st.st_size < largest_cache_bytes ? st.st_size : largest_cache_bytes);
    return dbopen(path, O_RDONLY, 0444, DB_HASH, &info);
}

// libdb reports a file of the wrong format on standard error, which would end up in the
// MTA's log or a bounce. Point descriptor 2 at /dev/null for the open and put it back after.
int silence_stderr()
{
    int saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved < 0)
        return -1;
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, 2) < 0) {
        if (null_fd >= 0)
            close(null_fd);
        close(saved);
        return -1;
    }
    close(null_fd);
    return saved;
}

void restore_stderr(int saved)
{
    if (saved < 0)
        return;
    dup2(saved, 2);
    close(saved);
}

} // namespace

DB *map_open(const char *path)
{
    int saved = silence_stderr();
    DB *db = open_hash(path);
    restore_stderr(saved);
    if (db == nullptr)
        return nullptr;
    // sendmail must inherit none of our maps.
    int fd = db->fd(db);
    if (fd >= 0)
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    return db;
}
