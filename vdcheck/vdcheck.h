// vdcheck's shared records and functions: map scans, findings, and in-process routing.
#pragma once

#include <cstddef>

// One record of a map, copied out of the library with a NUL after each part.
struct map_entry {
    char *key;
    std::size_t key_len;
    char *value;
    std::size_t value_len;
};

// A map read whole, its records sorted by key.
struct map_contents {
    map_entry *entries;
    std::size_t count;
    std::size_t room;
};

enum map_state { map_ok, map_missing, map_unreadable, map_not_hash };

// Reads the map at path into contents; contents stays empty unless the result is map_ok. A map
// that cannot be read now (a writer's lock held too long, no descriptor or memory, a read error)
// ends vdcheck through stop_unless_maps_read.
map_state read_map(const char *path, map_contents *contents);
void free_map(map_contents *contents);
// The entry whose key is exactly these bytes, or null.
const map_entry *find_entry(const map_contents *contents, const char *key, std::size_t key_len);
// Ends vdcheck with status 2 when vdrelay's stages or the map module could not read a map for a
// reason that will pass: vdrelay would defer then, and no finding can be trusted.
void stop_unless_maps_read();
// Why a map could not be read, in an administrator's words.
const char *map_state_text(map_state state);

// Findings: one line each on standard output, counted for the summary; only counted while
// findings_silent is set.
enum severity { severity_error, severity_warning };
extern int findings_silent;
void report(severity level, const char *file, const map_entry *entry, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int error_count();
int warning_count();
// Writes text to standard output with every byte that is not printable ASCII escaped.
void print_quoted(const char *text, std::size_t len);
// The same escapes, quotes around, into a buffer of at least 3 bytes; a text too long is cut.
void quote_text(char *buffer, std::size_t size, const char *text);
// A map that exists but cannot be read whole, counted apart from the findings.
void note_unreadable_map();
int unreadable_map_count();

// Key properties that decide whether vdrelay can ever look a key up.
int holds_nul(const char *bytes, std::size_t len);
int holds_upper(const char *bytes, std::size_t len);
int ends_in_nul(const map_entry *entry);
// The first control byte, blank, DEL or '/' of an IP address text, which names a directory: no
// such name is meant, so vdrelay would read the aliases from a map nobody wrote. Null if none.
const char *first_byte_unfit_for_directory(const char *text);
// A copy of the bytes, lower-cased, NUL-terminated.
char *lowered_copy(const char *bytes, std::size_t len);

// Routing one address exactly as vdrelay would, in this process.
struct route_outcome {
    int accepted;      // 1: vdrelay hands the message on; the table holds the final recipients
    char message[256]; // the refusal, its newlines turned into blanks
    int passes_needed; // alias loop report: passes the chain needs, 0 when it never ends
};
void route_address(const char *address, route_outcome *outcome);
// The same, for an address given as user and domain.
void route_user(const char *user, const char *domain, route_outcome *outcome);
// user, "@" and domain in a new string.
char *user_at_domain(const char *user, const char *domain);
// Runs the virtual user mapping stage on user@domain alone; 1 mapped (target in the table), 0 refused.
int map_one_user(const char *user, const char *domain, route_outcome *outcome);
// Bytes that the final recipients in the table take of one exec of sendmail, and the most
// that such an exec is sure to carry.
std::size_t recipient_arg_bytes();
extern const std::size_t recipient_arg_budget;
// 1 when the final recipients in the table are more than one run of sendmail can take.
int over_exec_limit();
// The domain, copied into domain, in which the alias expansion of the address ends on an IP
// address text unfit for a directory name; 0 when there is none or the address is refused.
int misrouting_domain(const char *address, char *domain, std::size_t size);
// What an address refusal means, by the message vdrelay gives.
const char *refusal_cause(const route_outcome *outcome, char *buffer, std::size_t size);
// Routes user@domain for all the users as one message; 1 when vdrelay would accept it, the final
// recipients then in the table. Each address's expansion is independent of the others', so an
// accepted message means every address alone is accepted, to a subset of these recipients.
int route_batch(const char *const *users, std::size_t count, const char *domain);

// The checks, in the order vdcheck runs them.
struct domain_group {
    char *ip;
    char **domains;
    std::size_t count;
};
struct host_domains {
    domain_group *groups; // by IP address text
    std::size_t count;
    std::size_t domain_total;
};
void check_domain_map(host_domains *host);
void check_user_map(long *user_total);
void check_alias_maps(const host_domains *host, long *alias_total, long *routed_total);
void check_unused_alias_maps(const host_domains *host);
struct tree_totals {
    long users;
    long aliases;
    long routed;
};
// All the checks of the tree, in that order.
void check_maps(host_domains *host, tree_totals *totals);

// The checks run silently, then every address vdrelay would deliver, one a line; an exit status.
int list_recipients();

// The map files, below the compile-time map root.
void map_file_path(char *buffer, std::size_t size, const char *relative);
void alias_map_file(char *buffer, std::size_t size, const char *ip);
