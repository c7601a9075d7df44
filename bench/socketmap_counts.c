/* The request counters of the Postfix load benchmark: the shared file, which slot a request or a reply adds to, and which daemon asks. */
#define _GNU_SOURCE /* struct ucred */
#include "socketmap_counts.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

/* The file has to exist already, as open gets no O_CREAT; the mapping is kept until the process
   exits. */
uint64_t *map_counts(const char *path)
{
    void *counts;
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return NULL;
    /* The benchmark creates the file with every slot; a shorter one is not counted into. */
    if (lseek(fd, 0, SEEK_END) < (off_t)(count_slots * sizeof(uint64_t))) {
        close(fd);
        return NULL;
    }
    counts = mmap(NULL, count_slots * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    /* A shared mapping outlives its descriptor, so counting goes on after the close. */
    close(fd);
    return counts == MAP_FAILED ? NULL : counts;
}

/* The length test comes first, so memcmp never reads past data, which need not end in a NUL. */
static int begins(const char *data, size_t length, const char *word)
{
    size_t n = strlen(word);
    return length >= n && memcmp(data, word, n) == 0;
}

/* The space belongs to the word: "domain x" is count_domain, "domains x" is count_other_map. */
enum count_slot request_slot(const char *data, size_t length)
{
    if (begins(data, length, "domain "))
        return count_domain;
    if (begins(data, length, "address "))
        return count_address;
    return count_other_map;
}

/* The longest word, "NOTFOUND ", is 9 bytes, so the 16 that socketmap_count keeps of a reply are
   enough. */
enum count_slot reply_slot(const char *data, size_t length)
{
    if (begins(data, length, "OK "))
        return count_ok;
    if (begins(data, length, "NOTFOUND "))
        return count_notfound;
    if (begins(data, length, "TEMP "))
        return count_temp;
    return count_perm;
}

enum count_daemon peer_daemon(int fd)
{
    /* In the order of enum count_daemon, since the index found is returned as the enum value. */
    static const char *const names[] = {"smtpd", "cleanup", "trivial-rewrite"};
    struct ucred peer;
    socklen_t size = sizeof peer;
    char path[64], name[32];
    ssize_t got;
    int comm, i;
    /* Fails when fd is no socket; a pid of 0 means a peer outside this PID namespace. */
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0)
        return daemon_other;
    snprintf(path, sizeof path, "/proc/%ld/comm", (long)peer.pid);
    comm = open(path, O_RDONLY);
    if (comm < 0)
        return daemon_other;
    got = read(comm, name, sizeof name - 1);
    close(comm);
    if (got <= 0)
        return daemon_other;
    name[got] = '\0';
    /* The kernel ends comm with a newline, and "smtpd\n" would match no name. */
    name[strcspn(name, "\n")] = '\0';
    for (i = 0; i < (int)(sizeof names / sizeof names[0]); i++) {
        if (strcmp(name, names[i]) == 0)
            return (enum count_daemon)i;
    }
    return daemon_other;
}
