// vdrelay's command line: the options, the usage text and the version.
#include "router/router.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int test_mode;
int debug_mode;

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

} // namespace

void usage()
{
    for (const char *line : usage_lines)
        std::fprintf(stderr, "%s\n", line);
    std::exit(exit_nouser);
}

int scan_options(int argc, char **argv)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (std::strcmp(argv[i], "-t") == 0)
            test_mode = 1;
        else if (std::strcmp(argv[i], "-d") == 0)
            debug_mode = 1;
        else if (std::strcmp(argv[i], "-q") == 0)
            reporting.unknown_to_syslog = 0;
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
