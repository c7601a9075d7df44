// Fuzz target: a whole run of vdrelay, with fuzzed arguments over fuzzed map files.
#include "fuzz_support.h"

#include "router/router.h"

#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct run_args {
    std::vector<std::vector<char>> texts;
    std::vector<char *> argv;
};

struct scanned_options {
    bool listing = false;
    bool sender_variable = false; // "-e" came last of "-f" and "-e": an unset variable defers
};

// The option scan as vdrelay does it: listing mode when -t or -d comes before the first recipient;
// "-f", "-e" and "-x" take the next argument, whatever it is.
scanned_options scan_like_vdrelay(const std::vector<std::string> &args)
{
    scanned_options scanned;
    for (std::size_t i = 0; i < args.size(); i++) {
        const std::string &arg = args[i];
        if (arg.empty() || arg[0] != '-' || arg == "--")
            break;
        scanned.listing = scanned.listing || arg == "-t" || arg == "-d";
        if (arg == "-f" || arg == "-e") {
            scanned.sender_variable = arg == "-e";
            i++;
        } else if (arg == "-x") {
            i++;
        }
    }
    return scanned;
}

void run_in_this_child(void *arg)
{
    run_args &run = *static_cast<run_args *>(arg);
    quiet_output(true);
    run_vdrelay(static_cast<int>(run.argv.size() - 1), run.argv.data());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input input = parse_fuzz_input(data, size);
    write_fuzz_tree(input);
    // Arguments are C strings: each ends at its first NUL.
    std::vector<std::string> args;
    for (const std::string &arg : input.args)
        args.push_back(arg.substr(0, arg.find('\0')));
    run_args run;
    run.texts.push_back({'v', 'd', 'r', 'e', 'l', 'a', 'y', '\0'});
    for (const std::string &arg : args) {
        run.texts.emplace_back(arg.begin(), arg.end());
        run.texts.back().push_back('\0');
    }
    for (std::vector<char> &text : run.texts)
        run.argv.push_back(text.data());
    run.argv.push_back(nullptr);
    int status = run_in_child(run_in_this_child, &run);
    if (!WIFEXITED(status))
        fuzz_fail("vdrelay was ended by a signal");
    int code = WEXITSTATUS(status);
    // No sendmail stands at this build's path, so a delivery can only end in 67 or 75, and a
    // listing, which allocates little and starts nothing, in 0 or 67; or in 75 when "-e" names a
    // variable that is not set, or when a garbage file passes for a map whose pages the library
    // then cannot read.
    scanned_options scanned = scan_like_vdrelay(args);
    bool listing = scanned.listing;
    bool read_error_possible = !input.garbage.empty();
    if (listing && code != 0 && code != 67 && !(code == 75 && (scanned.sender_variable || read_error_possible)))
        fuzz_fail("a listing run ended with a status other than 0 and 67");
    if (!listing && code != 67 && code != 75)
        fuzz_fail("a delivery run ended with a status other than 67 and 75");
    return 0;
}
