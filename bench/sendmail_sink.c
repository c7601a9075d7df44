/* Stands in for sendmail in the benchmarks: takes the recipients, reports how many, reads nothing. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    char line[64];
    int n;
    (void)argv;
    /* argv holds "sendmail", "-i", "--" and the recipients. */
    n = snprintf(line, sizeof line, "sendmail: %d recipients\n", argc > 3 ? argc - 3 : 0);
    if (write(1, line, (size_t)n) < 0)
        return 1;
    return 0;
}
