// The command line, recipient parsing and the fixed order of the routing stages.
#include "router/router.h"

#include "vdmap/map_open.h"
#include "vdmap/vdmap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr const char *usage_lines[] = {
    "usage: vdrelay [-t/-d] recipient...",
    "    vdrelay routes users in virtual domains",
    "    to their correct physical users.",
    "    stdin is set to the mail message to be routed.",
    "    this program also supports aliasing for each virtual domain",
    "    -t - address test mode:",
    "        outputs new recipient list after aliasing and user mapping",
    "    -d - debug mode:",
    "        like -t, but prints addresses at each stage of lookup",
    "    -f sender - envelope sender for sendmail; \"\" or <> is the null sender",
    "    -t and -d do not process a message from stdin",
};

#ifndef VDRELAY_VERSION
#define VDRELAY_VERSION "unknown"
#endif

// "-f", "-e" and "-x" take the next argument whatever it begins with; the last of each kind
// counts, as with sendmail's own "-f".
int scan_valued_option(int argc, char **argv, int i)
{
    if (i + 1 >= argc)
        usage();
    const char *value = argv[i + 1];
    if (argv[i][1] == 'f') {
        envelope_sender = value;
        sender_variable = nullptr;
    } else if (argv[i][1] == 'e') {
        sender_variable = value;
    } else if (!set_extension_chars(value)) {
        usage();
    }
    return i + 1;
}

bool takes_value(const char *arg)
{
    return std::strcmp(arg, "-f") == 0 || std::strcmp(arg, "-e") == 0 || std::strcmp(arg, "-x") == 0;
}

[[noreturn]] void print_version()
{
    put_text("vdrelay " VDRELAY_VERSION "\n");
    std::exit(0);
}

// Consumes the options and "--"; returns the index of the first recipient.
int scan_options(int argc, char **argv)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (std::strcmp(argv[i], "-t") == 0)
            test_mode = 1;
        else if (std::strcmp(argv[i], "-d") == 0)
            debug_mode = 1;
        else if (std::strcmp(argv[i], "-q") == 0)
            quiet_unknown = 1;
        else if (takes_value(argv[i]))
            i = scan_valued_option(argc, argv, i);
        else if (std::strcmp(argv[i], "--version") == 0)
            print_version();
        else if (std::strcmp(argv[i], "--") == 0)
            return i + 1;
        else
            usage();
    }
    return i;
}

// The user of arg, up to its first '@', equals user as parse_address lower-cases it.
bool same_user(const char *arg, std::size_t arg_user_len, const char *user)
{
    return std::strlen(user) == arg_user_len && strncasecmp(arg, user, arg_user_len) == 0;
}

void dump_table(const char *header)
{
    if (!debug_mode)
        return;
    put_text(header);
    print_table();
}

} // namespace

void usage()
{
    for (const char *line : usage_lines)
        std::fprintf(stderr, "%s\n", line);
    std::exit(exit_nouser);
}

char **original_args;
int original_count;

int is_original_address(const char *user, const char *domain)
{
    for (int i = 0; i < original_count; i++) {
        const char *at = std::strchr(original_args[i], '@');
        if (at != nullptr && same_user(original_args[i], static_cast<std::size_t>(at - original_args[i]), user) &&
            strcasecmp(at + 1, domain) == 0)
            return 1;
    }
    return 0;
}

namespace {

// 0 when the argument is refused (logged), -1 when the domain map cannot be read now (logged).
int parse_one(recipient *rcpt, char *arg, const recipient *previous)
{
    if (!parse_address(rcpt, arg))
        return 0;
    if (rcpt->domain[0] == '\0') {
        log_msg("Bad address for vdrelay: %s", arg);
        return 0;
    }
    // An MTA passes the recipients of one domain together: a domain just accepted is not asked again.
    if (previous != nullptr && std::strcmp(rcpt->domain, previous->domain) == 0)
        return 1;
    if (vdomain_lookup(rcpt->domain) != nullptr)
        return 1;
    if (map_failed())
        return -1;
    log_msg("Domain not valid for vdrelay: %s", arg);
    return 0;
}

} // namespace

int parse_recipients(int count, char **args)
{
    rcpt_count = count;
    rcpt_table = static_cast<recipient *>(zalloc(sizeof(recipient) * static_cast<std::size_t>(count)));
    for (int i = 0; i < count; i++) {
        // What is wrong with an argument itself says nothing about the maps' content.
        unknown_address = 1;
        int parsed = parse_one(&rcpt_table[i], args[i], i > 0 ? &rcpt_table[i - 1] : nullptr);
        unknown_address = 0;
        if (parsed < 0)
            defer_for_map();
        if (parsed <= 0)
            return 0;
    }
    return 1;
}

int route_recipients(int count, char **args)
{
    original_args = args;
    original_count = count;
    if (!parse_recipients(count, args))
        return 0;
    sort_table();
    dump_table("\nParsed list sorted by domain first\n");
    table_to_list();
    if (!expand_aliases())
        return 0;
    if (debug_mode) {
        put_text("\nAliased list before sort\n");
        print_list(work_list);
    }
    list_to_table();
    sort_table();
    dump_table("\nAliased list sorted by domain first\n");
    if (!map_virtual_users())
        return 0;
    dump_table("\nMapped list before non-uniq items removed\n");
    remove_duplicates();
    return 1;
}

void reset_run()
{
    clear_routing();
    release_maps();
    map_new_run();
    map_deferral = 0;
    unknown_address = 0;
    original_args = nullptr;
    original_count = 0;
    msgbuf[0] = '\0';
}

void run_vdrelay(int argc, char **argv)
{
    // Listing output and the error echo must not land in a map or the syslog socket.
    fill_closed_fds(1);
    int first = scan_options(argc, argv);
    if (first >= argc)
        usage();
    // Before any map is read: a sender that cannot be handed on refuses the message as it stands.
    if (!take_sender_variable())
        std::exit(exit_tempfail);
    if (!check_sender())
        std::exit(exit_nouser);
    if (!route_recipients(argc - first, argv + first))
        std::exit(map_deferral ? exit_tempfail : exit_nouser);
    // The maps are read no more: a writer waiting to rebuild one must not wait for sendmail too.
    if (!test_mode && !debug_mode)
        release_maps();
    deliver();
    free_list(&work_list);
    std::exit(0);
}
