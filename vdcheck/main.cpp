// vdcheck: checks the map tree vdrelay reads, or tells what vdrelay would do with given addresses.
#include "vdcheck/vdcheck.h"

#include "router/router.h"
#include "vdmap/map_open.h"
#include "vdmap/vdmap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#ifndef VDRELAY_VERSION
#define VDRELAY_VERSION "unknown"
#endif

namespace {

constexpr int exit_clean = 0;
constexpr int exit_found = 1;
constexpr int exit_cannot_run = 2;

// What the command line asks for; the addresses start at first.
struct request {
    int recipients;
    const char *user;
    int first;
};

int usage_error()
{
    std::fputs("usage: vdcheck [-x chars] [--root dir] [--user name] [address...]\n"
               "       vdcheck [-x chars] [--root dir] [--user name] --recipients\n"
               "       vdcheck --version\n"
               "    without addresses: checks the map tree below " VDRELAY_MAP_ROOT
               "; with addresses: tells what vdrelay would do with each\n"
               "    --recipients: lists every address vdrelay would deliver, one a line\n"
               "    -x chars: address extensions begin with one of chars, as with vdrelay -x\n"
               "    --root dir: the map tree below dir instead, such as one built aside\n"
               "    --local-aliases file: the host's aliases instead of " VDCHECK_LOCAL_ALIASES
               "; --no-local-check: local targets unjudged\n"
               "    --user name: also the maps and folders that vdrelay run as name cannot read\n",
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

// In the form vdrelay hands them on, which also keeps a blank inside an address from reading as two.
void print_final_recipients()
{
    for (int i = 0; i < rcpt_count; i++) {
        const recipient *rcpt = &rcpt_table[i];
        char form[final_address_size];
        if (final_address(rcpt, form, sizeof form) != 0)
            std::printf(" %s", form);
        else if (rcpt->domain[0] != '\0')
            std::printf(" %s@%s", rcpt->user, rcpt->domain);
        else
            std::printf(" %s", rcpt->user);
    }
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
        } else {
            if (misrouted)
                print_misrouting(addresses[i], domain);
            else
                std::printf("%s: accepted:", addresses[i]);
            print_final_recipients();
            print_unknown_recipients();
            std::putchar('\n');
            refusals += misrouted;
        }
        clear_routing();
    }
    return refusals != 0 ? exit_found : exit_clean;
}

// The tree's own directory, without the slashes a shell's completion leaves at its end, so that
// the paths shown are the ones the administrator means.
int take_root(char *dir)
{
    std::size_t len = std::strlen(dir);
    if (len == 0)
        return 0;
    while (len > 1 && dir[len - 1] == '/')
        dir[--len] = '\0';
    set_map_root(dir);
    return 1;
}

// An option that takes the next argument as its value; 0 when it is missing or no good.
int take_value(const char *option, char *value, request *req)
{
    if (value == nullptr)
        return 0;
    if (std::strcmp(option, "-x") == 0)
        return set_extension_chars(value);
    if (std::strcmp(option, "--root") == 0)
        return take_root(value);
    if (std::strcmp(option, "--local-aliases") == 0) {
        set_local_aliases(value);
        return value[0] != '\0';
    }
    req->user = value;
    if (select_user(value))
        return 1;
    std::fprintf(stderr, "vdcheck: no such user: %s\n", value);
    return 0;
}

int takes_value(const char *arg)
{
    return std::strcmp(arg, "-x") == 0 || std::strcmp(arg, "--root") == 0 || std::strcmp(arg, "--user") == 0 ||
           std::strcmp(arg, "--local-aliases") == 0;
}

// The options before the addresses; 0 for a command line that makes no sense. The last "-x",
// "--root", "--user" or "--local-aliases" counts.
int scan_options(int argc, char **argv, request *req)
{
    *req = request{0, nullptr, argc};
    int i = 1;
    for (; i < argc; i++) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--") == 0) {
            i++;
            break;
        }
        if (std::strcmp(arg, "--recipients") == 0)
            req->recipients = 1;
        else if (std::strcmp(arg, "--no-local-check") == 0)
            leave_local_check_out();
        else if (takes_value(arg)) {
            if (!take_value(arg, i + 1 < argc ? argv[i + 1] : nullptr, req))
                return 0;
            i++;
        } else if (arg[0] == '-')
            return 0;
        else
            break;
    }
    req->first = i;
    // The list is of the whole tree, and the access of the pipe user is that of the tree's maps.
    return !(i < argc && (req->recipients || req->user != nullptr));
}

} // namespace

int main(int argc, char **argv)
{
    reporting.silent = 1;
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("vdcheck " VDRELAY_VERSION "\n", stdout);
        return std::fflush(stdout) == 0 ? exit_clean : exit_cannot_run;
    }
    request req;
    if (!scan_options(argc, argv, &req))
        return usage_error();
    if (req.first < argc)
        return predict(argc - req.first, argv + req.first);
    if (!map_tree_readable())
        return exit_cannot_run;
    if (req.recipients)
        return list_recipients();
    return check_tree();
}
