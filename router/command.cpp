// The command line, recipient parsing and the fixed order of the routing stages.
#include "router/router.h"

#include "vdmap/vdmap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

// A closed descriptor 1 or 2 would be taken by the first map or the syslog socket,
// and listing output or the error echo would then go there.
void fill_closed_output_fds()
{
    for (int fd = 1; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

// "-f" and "-e" take the next argument whatever it begins with; the last of them counts, as
// with sendmail's own "-f".
int scan_sender_option(int argc, char **argv, int i)
{
    if (i + 1 >= argc)
        usage();
    if (argv[i][1] == 'f') {
        envelope_sender = argv[i + 1];
        sender_variable = nullptr;
    } else {
        sender_variable = argv[i + 1];
    }
    return i + 1;
}

// Consumes "-t", "-d", "-f sender", "-e name" and "--"; returns the index of the first recipient.
int scan_options(int argc, char **argv)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (std::strcmp(argv[i], "-t") == 0)
            test_mode = 1;
        else if (std::strcmp(argv[i], "-d") == 0)
            debug_mode = 1;
        else if (std::strcmp(argv[i], "-f") == 0 || std::strcmp(argv[i], "-e") == 0)
            i = scan_sender_option(argc, argv, i);
        else if (std::strcmp(argv[i], "--") == 0)
            return i + 1;
        else
            usage();
    }
    return i;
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

int parse_recipients(int count, char **args)
{
    rcpt_count = count;
    rcpt_table = static_cast<recipient *>(zalloc(sizeof(recipient) * static_cast<std::size_t>(count)));
    for (int i = 0; i < count; i++) {
        recipient *rcpt = &rcpt_table[i];
        if (!parse_address(rcpt, args[i]))
            return 0;
        if (rcpt->domain[0] == '\0') {
            log_msg("Bad address for vdrelay: %s", args[i]);
            return 0;
        }
        // An MTA passes the recipients of one domain together: a domain just accepted is not asked again.
        if (i > 0 && std::strcmp(rcpt->domain, rcpt_table[i - 1].domain) == 0)
            continue;
        if (vdomain_lookup(rcpt->domain) == nullptr) {
            if (map_failed()) {
                defer_for_map();
                return 0;
            }
            log_msg("Domain not valid for vdrelay: %s", args[i]);
            return 0;
        }
    }
    return 1;
}

int route_recipients(int count, char **args)
{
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

void run_vdrelay(int argc, char **argv)
{
    fill_closed_output_fds();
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
