// vdcheck: checks the map tree vdrelay reads, or tells what vdrelay would do with given addresses.
#include "vdcheck/vdcheck.h"

#include "router/router.h"
#include "vdmap/map_open.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr int exit_clean = 0;
constexpr int exit_found = 1;
constexpr int exit_cannot_run = 2;

int usage_error()
{
    std::fputs("usage: vdcheck [address...]\n"
               "    without addresses: checks the map tree below " VDRELAY_MAP_ROOT "\n"
               "    with addresses: tells what vdrelay would do with each of them\n",
               stderr);
    return exit_cannot_run;
}

const char *plural(long n)
{
    return n == 1 ? "" : "s";
}

int check_tree()
{
    struct stat st {};
    if (stat(map_root, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "vdcheck: cannot read the map tree %s: %s\n", map_root,
                     errno != 0 ? std::strerror(errno) : "not a directory");
        return exit_cannot_run;
    }
    host_domains host;
    long users = 0;
    long aliases = 0;
    long routed = 0;
    check_domain_map(&host);
    check_user_map(&users);
    check_alias_maps(&host, &aliases, &routed);
    check_unused_alias_maps(&host);
    long domains = static_cast<long>(host.domain_total);
    std::printf("vdcheck: %d error%s, %d warning%s; %ld domain%s, %ld virtual user%s, %ld alias%s, %ld address%s "
                "routed\n",
                error_count(), plural(error_count()), warning_count(), plural(warning_count()), domains,
                plural(domains), users, plural(users), aliases, aliases == 1 ? "" : "es", routed,
                routed == 1 ? "" : "es");
    return error_count() != 0 ? exit_found : exit_clean;
}

void print_final_recipients()
{
    for (int i = 0; i < rcpt_count; i++) {
        const recipient *rcpt = &rcpt_table[i];
        if (rcpt->domain[0] != '\0')
            std::printf(" %s@%s", rcpt->user, rcpt->domain);
        else
            std::printf(" %s", rcpt->user);
    }
}

// Each address as a message of its own, one after another in this process, as the MTA would run vdrelay.
int predict(int count, char **addresses)
{
    int refusals = 0;
    for (int i = 0; i < count; i++) {
        route_outcome outcome;
        route_address(addresses[i], &outcome);
        if (outcome.accepted) {
            std::printf("%s: accepted:", addresses[i]);
            print_final_recipients();
            std::putchar('\n');
        } else {
            std::printf("%s: refused: %s\n", addresses[i], outcome.message);
            refusals++;
        }
        clear_routing();
    }
    return refusals != 0 ? exit_found : exit_clean;
}

} // namespace

int main(int argc, char **argv)
{
    quiet_mode = 1;
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--") == 0)
        first++;
    else if (first < argc && argv[first][0] == '-')
        return usage_error();
    if (first < argc)
        return predict(argc - first, argv + first);
    return check_tree();
}
