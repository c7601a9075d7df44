// vdcheck: checks the map tree vdrelay reads, or tells what vdrelay would do with given addresses.
#include "vdcheck/vdcheck.h"

#include "router/router.h"
#include "vdmap/map_open.h"
#include "vdmap/vdmap.h"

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
               "       vdcheck --recipients\n"
               "    without addresses: checks the map tree below " VDRELAY_MAP_ROOT "\n"
               "    with addresses: tells what vdrelay would do with each of them\n"
               "    --recipients: lists every address vdrelay would deliver, one a line\n",
               stderr);
    return exit_cannot_run;
}

int map_tree_readable()
{
    struct stat st {};
    if (stat(map_root, &st) == 0 && S_ISDIR(st.st_mode))
        return 1;
    std::fprintf(stderr, "vdcheck: cannot read the map tree %s: %s\n", map_root,
                 errno != 0 ? std::strerror(errno) : "not a directory");
    return 0;
}

const char *plural(long n)
{
    return n == 1 ? "" : "s";
}

int check_tree()
{
    if (!map_tree_readable())
        return exit_cannot_run;
    host_domains host;
    tree_totals totals;
    check_maps(&host, &totals);
    long users = totals.users;
    long aliases = totals.aliases;
    long routed = totals.routed;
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

void print_exec_limit(const char *address)
{
    std::printf("%s: error: it leads to %d final recipients, %zu bytes of sendmail's arguments, more than the %zu "
                "that one run of sendmail is sure to take; vdrelay exits 75 (EX_TEMPFAIL) on every try until the MTA "
                "gives up\n",
                address, rcpt_count, recipient_arg_bytes(), recipient_arg_budget);
}

// vdrelay hands such mail on, but without the aliases meant for the domain.
void print_misrouting(const char *address, const char *domain)
{
    char shown[4 * ip_text_max + 3];
    quote_text(shown, sizeof shown, vdomain_lookup(domain));
    std::printf("%s: error: the IP address text of %s, %s, holds a byte no directory name is meant to hold; vdrelay "
                "looks for the aliases of %s in a directory of that name and would hand on:",
                address, domain, shown, domain);
}

// Each address as a message of its own, one after another in this process, as the MTA would run vdrelay.
int predict(int count, char **addresses)
{
    int refusals = 0;
    for (int i = 0; i < count; i++) {
        char domain[lookup_value_max + 1];
        int misrouted = misrouting_domain(addresses[i], domain, sizeof domain);
        route_outcome outcome;
        route_address(addresses[i], &outcome);
        if (!outcome.accepted) {
            std::printf("%s: refused: %s\n", addresses[i], outcome.message);
            refusals++;
        } else if (over_exec_limit()) {
            print_exec_limit(addresses[i]);
            refusals++;
        } else {
            if (misrouted)
                print_misrouting(addresses[i], domain);
            else
                std::printf("%s: accepted:", addresses[i]);
            print_final_recipients();
            std::putchar('\n');
            refusals += misrouted;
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
    if (argc == 2 && std::strcmp(argv[1], "--recipients") == 0)
        return map_tree_readable() ? list_recipients() : exit_cannot_run;
    if (first < argc && std::strcmp(argv[first], "--") == 0)
        first++;
    else if (first < argc && argv[first][0] == '-')
        return usage_error();
    if (first < argc)
        return predict(argc - first, argv + first);
    return check_tree();
}
