// Shared pieces of the fuzz targets: a silent logger, runs in a child process, and map trees from text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Ends the fuzzing run as a crash, with the reason on standard error.
[[noreturn]] void fuzz_fail(const char *what);

// Points descriptor 1 (and, with quiet_stderr, 2) at /dev/null; sanitizer reports keep the old 2.
void quiet_output(bool quiet_stderr);

// Runs body in a forked child and hands the child's coverage to libFuzzer. A run of vdrelay ends
// its process; in a child every input starts from a fresh process, as vdrelay does in real use.
// Returns the child's wait status.
int run_in_child(void (*body)(void *), void *arg);

// A fuzz input read as lines of records, one kind letter and tab-separated fields each:
//   A<argument>                 a command-line argument (or a recipient)
//   D<domain>\t<ip>             an entry of the virtual-domain map
//   U<user@domain>\t<target>    an entry of the virtual-user map
//   L<ip>\t<user>\t<value>      an alias of ip's alias map, its key stored with the NUL
//   K<ip>\t<user>\t<value>      the same, the key stored without the NUL
//   G<D|U|ip>\t<bytes>          that map file holds these bytes instead of a map
// Fields take the escapes \n \t \0 \\ and \xHH. Lines of any other kind are ignored.
struct fuzz_alias {
    std::string ip;
    std::string key; // as stored, NUL included or not
    std::string value;
};

struct fuzz_input {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> domains;
    std::vector<std::pair<std::string, std::string>> users;
    std::vector<fuzz_alias> aliases;
    std::vector<std::pair<std::string, std::string>> garbage; // map, bytes
};

fuzz_input parse_fuzz_input(const std::uint8_t *data, std::size_t size);

// Replaces the map tree under the build's map root with the input's maps.
void write_fuzz_tree(const fuzz_input &input);

// The IP address texts for which an alias map can be written below the map root.
bool usable_ip_directory(const std::string &ip);
