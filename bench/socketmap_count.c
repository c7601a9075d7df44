/* Counts the requests and replies of a socketmap server, by map and by asking daemon: sits between spawn(8)'s connection and the server, passing every byte on. */
/*
 * Usage: socketmap_count COUNTS PROGRAM [ARGUMENT...]. PROGRAM runs with pipes for standard
 * input and output; this process copies the connection's bytes to it and its replies back,
 * reading the netstrings of both directions as they pass, and adds each to the counter file
 * (socketmap_counts.h), in all and for the daemon at the other end of the connection (its
 * process name, which needs a /proc of the instance's PID namespace). Its copying costs CPU of
 * its own: the benchmark counts with it in rounds of their own, never in a measured one.
 */
#include "socketmap_counts.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

/* A netstring reader that sees the bytes go by: the length, then the data (of which the first
 * bytes are kept, enough for the map name or the reply's word), then the comma. */
struct scanner {
    int in_data;
    size_t length, seen;
    char head[16];
    enum count_slot (*slot_of)(const char *data, size_t length);
};

static uint64_t *counts;
static enum count_daemon peer;

/* One netstring passed: its slot, and the asking daemon's slot of the same kind. */
static void count_netstring(enum count_slot slot)
{
    count_one(counts, slot);
    if (slot == count_domain)
        count_one(counts, daemon_slot(peer, daemon_domain));
    else if (slot == count_address)
        count_one(counts, daemon_slot(peer, daemon_address));
    else if (slot == count_ok)
        count_one(counts, daemon_slot(peer, daemon_ok));
    else if (slot == count_notfound)
        count_one(counts, daemon_slot(peer, daemon_notfound));
}

static void scan(struct scanner *s, const char *bytes, size_t n)
{
    size_t i;
    for (i = 0; i < n; i++) {
        char c = bytes[i];
        if (!s->in_data) {
            if (c == ':') {
                s->in_data = 1;
                s->seen = 0;
            } else if (c >= '0' && c <= '9') {
                s->length = s->length * 10 + (size_t)(c - '0');
            }
            continue;
        }
        if (s->seen < s->length) {
            if (s->seen < sizeof s->head)
                s->head[s->seen] = c;
            s->seen++;
            continue;
        }
        /* The comma after the data: one netstring has passed. */
        count_netstring(s->slot_of(s->head, s->length < sizeof s->head ? s->length : sizeof s->head));
        s->in_data = 0;
        s->length = 0;
    }
}

/* Copies what can be read from one descriptor to another, scanning it; 0 at the end or on an error. */
static int pass(int from, int to, struct scanner *s)
{
    char buf[8192];
    ssize_t got = read(from, buf, sizeof buf), done = 0;
    if (got < 0 && errno == EINTR)
        return 1;
    if (got <= 0)
        return 0;
    scan(s, buf, (size_t)got);
    while (done < got) {
        ssize_t put = write(to, buf + done, (size_t)(got - done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return 0;
        done += put;
    }
    return 1;
}

int main(int argc, char **argv)
{
    int to_server[2], from_server[2], status = 0;
    struct scanner requests = {0, 0, 0, {0}, request_slot}, replies = {0, 0, 0, {0}, reply_slot};
    struct pollfd fds[2];
    pid_t child;
    if (argc < 3 || pipe(to_server) != 0 || pipe(from_server) != 0)
        return 64;
    counts = map_counts(argv[1]);
    peer = peer_daemon(0);
    count_one(counts, count_connections);
    count_one(counts, daemon_slot(peer, daemon_connections));
    signal(SIGPIPE, SIG_IGN);
    child = fork();
    if (child < 0)
        return 75;
    if (child == 0) {
        dup2(to_server[0], 0);
        dup2(from_server[1], 1);
        close(to_server[0]);
        close(to_server[1]);
        close(from_server[0]);
        close(from_server[1]);
        execv(argv[2], argv + 2);
        _exit(127);
    }
    close(to_server[0]);
    close(from_server[1]);
    fds[0].fd = 0;
    fds[1].fd = from_server[0];
    fds[0].events = fds[1].events = POLLIN;
    /* Until the server's output ends: the client's end of input is passed on as a closed pipe. */
    while (fds[1].fd >= 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !pass(0, to_server[1], &requests)) {
            fds[0].fd = -1;
            close(to_server[1]);
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !pass(from_server[0], 1, &replies))
            fds[1].fd = -1;
    }
    if (fds[0].fd >= 0)
        close(to_server[1]);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
        continue;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 75;
}
