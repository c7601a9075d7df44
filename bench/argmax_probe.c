/* Finds how many recipients of a given length one execv of sendmail takes, with vdrelay's vector. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

/* Bisects, for each address length given, on the number of recipients, and tests each count by
   really forking and executing BENCH_SENDMAIL. One vector, allocated for the ceiling, is refilled
   for each probe. Only a child that exits with 0 counts as success, so a failed fork or wait
   lowers the result just as E2BIG does. */
extern char **environ;

/* 1 when the sink ran with "sendmail", "-i", "--" and count copies of address. */
static int exec_succeeds(char **args, size_t count, char *address)
{
    pid_t pid;
    int status = 0;
    args[0] = "sendmail";
    args[1] = "-i";
    args[2] = "--";
    /* One string serves for all: execv copies it anew for each pointer, so sharing it does not
       shrink the measured size. */
    for (size_t i = 0; i < count; i++)
        args[i + 3] = address;
    args[count + 3] = NULL;
    pid = fork();
    if (pid < 0)
        return 0;
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0)
            dup2(null_fd, 1);
        execv(BENCH_SENDMAIL, args);
        /* _exit leaves alone the output that main may still hold in its stdio buffer; exit would
           print it a second time. */
        _exit(errno == E2BIG ? 3 : 4);
    }
    if (waitpid(pid, &status, 0) < 0)
        return 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static size_t environment_bytes(void)
{
    size_t bytes = 0;
    /* Each variable costs its text, a NUL and a pointer: "A=b" takes 4 + 8 bytes where pointers
       have 8. */
    for (char **e = environ; *e != NULL; e++)
        bytes += strlen(*e) + 1 + sizeof *e;
    return bytes;
}

int main(int argc, char **argv)
{
    const size_t ceiling = 8000000;
    char **args = malloc((ceiling + 4) * sizeof *args);
    struct rlimit stack;
    if (args == NULL || argc < 2) {
        fprintf(stderr, "usage: argmax_probe address-length...\n");
        return 2;
    }
    getrlimit(RLIMIT_STACK, &stack);
    if (stack.rlim_cur == RLIM_INFINITY)
        printf("stack limit unlimited, ");
    else
        printf("stack limit %lu KiB, ", (unsigned long)(stack.rlim_cur / 1024));
    printf("ARG_MAX %ld bytes, environment %zu bytes\n", sysconf(_SC_ARG_MAX), environment_bytes());
    for (int a = 1; a < argc; a++) {
        size_t len = strtoul(argv[a], NULL, 10);
        char *address = malloc(len + 1);
        size_t lo = 0, hi = ceiling;
        if (address == NULL)
            return 2;
        memset(address, 'x', len);
        address[len] = '\0';
        /* lo always succeeds, hi + 1 is not known to. */
        while (lo < hi) {
            /* Rounds up, so that lo = mid makes progress: with lo 4 and hi 5, rounding down would
               try 4 for ever. */
            size_t mid = lo + (hi - lo + 1) / 2;
            if (exec_succeeds(args, mid, address))
                lo = mid;
            else
                hi = mid - 1;
        }
        printf("address length %zu: at most %zu recipients\n", len, lo);
        free(address);
    }
    return 0;
}
