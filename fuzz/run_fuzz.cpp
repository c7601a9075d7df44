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

// What the command line alone decides: a usage error (67) or "--version" (0) ends the run
// before any map is read; otherwise the run routes.
enum class command_outcome { routes, usage, version };

struct scanned_options {
    command_outcome outcome = command_outcome::routes;
    bool listing = false;
    bool sender_variable = false; // "-e" came last of "-f" and "-e": an unset variable defers
};

// One or more printable ASCII punctuation bytes but '@' (which lies between the ranges), as
// "-x" takes them.
bool extension_set(const std::string &chars)
{
    if (chars.empty())
        return false;
    for (char c : chars) {
        bool punctuation =
            (c >= '!' && c <= '/') || (c >= ':' && c <= '?') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
        if (!punctuation)
            return false;
    }
    return true;
}

// The option scan as vdrelay does it, left to right up to the first recipient: "-t" and "-d"
// list, "-q" changes no status, "-f", "-e" and "-x" take the next argument whatever it is,
// "--version" ends the run at once, "--" ends the options, and anything else beginning with
// '-' is a usage error, as are a missing value, an "-x" value that is no set of delimiters and
// a command line without a recipient.
scanned_options scan_like_vdrelay(const std::vector<std::string> &args)
{
    scanned_options scanned;
    std::size_t i = 0;
    for (; i < args.size(); i++) {
        const std::string &arg = args[i];
        if (arg.empty() || arg[0] != '-')
            break;
        if (arg == "--") {
            i++;
            break;
        }
        if (arg == "--version") {
            scanned.outcome = command_outcome::version;
            return scanned;
        }
        bool valued = arg == "-f" || arg == "-e" || arg == "-x";
        if (!valued && arg != "-t" && arg != "-d" && arg != "-q") {
            scanned.outcome = command_outcome::usage;
            return scanned;
        }
        scanned.listing = scanned.listing || arg == "-t" || arg == "-d";
        if (!valued)
            continue;
        if (i + 1 == args.size() || (arg == "-x" && !extension_set(args[i + 1]))) {
            scanned.outcome = command_outcome::usage;
            return scanned;
        }
        if (arg != "-x")
            scanned.sender_variable = arg == "-e";
        i++;
    }
    if (i == args.size())
        scanned.outcome = command_outcome::usage;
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
    scanned_options scanned = scan_like_vdrelay(args);
    if (scanned.outcome == command_outcome::version && code != 0)
        fuzz_fail("--version ended with a status other than 0");
    if (scanned.outcome == command_outcome::usage && code != 67)
        fuzz_fail("a usage error ended with a status other than 67");
    if (scanned.outcome != command_outcome::routes)
        return 0;
    // No sendmail stands at this build's path, so a delivery can only end in 67 or 75, and a
    // listing, which allocates little and starts nothing, in 0 or 67; or in 75 when "-e" names a
    // variable that is not set, or when a garbage file passes for a map whose pages the library
    // then cannot read.
    bool listing = scanned.listing;
    bool read_error_possible = !input.garbage.empty();
    if (listing && code != 0 && code != 67 && !(code == 75 && (scanned.sender_variable || read_error_possible)))
        fuzz_fail("a listing run ended with a status other than 0 and 67");
    if (!listing && code != 67 && code != 75)
        fuzz_fail("a delivery run ended with a status other than 67 and 75");
    return 0;
}
