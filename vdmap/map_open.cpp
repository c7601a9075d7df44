// Opens map files so that the library stays silent and no descriptor outlives an exec.
#include "vdmap/map_open.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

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
    DB *db = dbopen(path, O_RDONLY, 0444, DB_HASH, nullptr);
    restore_stderr(saved);
    if (db == nullptr)
        return nullptr;
    // sendmail must inherit none of our maps.
    int fd = db->fd(db);
    if (fd >= 0)
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    return db;
}
