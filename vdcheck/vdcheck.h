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

enum map_state { map_ok, map_missing };

// Reads the map at path into contents; contents stays empty unless the result is map_ok. Only a
// missing file is map_missing: a map that exists but cannot be read (not ours to read, no hash
// file, cut short, a writer's lock held too long, a read error) ends vdcheck through
// stop_unless_maps_read, as vdrelay defers then.
map_state read_map(const char *path, map_contents *contents);
void free_map(map_contents *contents);
// Leaves out the records that postalias writes into every alias map for other programs; vdrelay
// never looks them up, and they bounce nothing.
void drop_postalias_records(map_contents *contents);
// The entry whose key is exactly these bytes, or null.
const map_entry *find_entry(const map_contents *contents, const char *key, std::size_t key_len);
// Ends vdcheck with status 2 when vdrelay's stages or the map module could not read a map for a
// reason that will pass: vdrelay would defer then, and no finding can be trusted.
void stop_unless_maps_read();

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
// A copy of the count items of size bytes at items in a block with room for twice as many (or
// first_room, for the first), *room set to that; the old block is freed.
void *grow_array(void *items, std::size_t count, std::size_t size, std::size_t *room, std::size_t first_room);
// Texts, each allocated and owned by the list.
struct text_list {
    char **items;
    std::size_t count;
    std::size_t room;
};
void add_text(text_list *list, char *text);
void free_texts(text_list *list);
// strcmp over two char * of an array, for qsort and bsearch.
int compare_text(const void *a, const void *b);

// A text that grows as it is written, for the findings that name lists.
struct text_buffer {
    char *bytes;
    std::size_t len;
    std::size_t room;
};
void text_add(text_buffer *text, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The text so far; "" while nothing was written.
const char *text_of(const text_buffer *text);
void text_free(text_buffer *text);
// A finding names at most this many domains or addresses of a list, then how many more.
constexpr std::size_t list_shown_max = 10;
// "a", "a and b", "a, b and c", or the first list_shown_max and "and N more" with the noun more;
// add_item writes item i of items.
void add_list(text_buffer *text, std::size_t count, void (*add_item)(text_buffer *, std::size_t, const void *),
              const void *items, const char *more);

// A virtual-domain or virtual-user map that is missing, counted apart from the findings: no
// recipient list can be made without it.
void note_missing_map();
int missing_map_count();

// A key that a map's source file cannot hold: the map tools skip a line that begins with '#'.
void warn_of_comment_key(const char *file, const map_entry *entry);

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
// The domain, copied into domain, in which the alias expansion of the address ends on an IP
// address text unfit for a directory name; 0 when there is none or the address is refused.
int misrouting_domain(const char *address, char *domain, std::size_t size);
// What an address refusal means, by the message vdrelay gives.
const char *refusal_cause(const route_outcome *outcome, char *buffer, std::size_t size);
// 1 when the refusal is vdrelay's alias loop report.
int is_loop_report(const route_outcome *outcome);
// The outcome of the same alias in another domain of the same IP address, for an alias whose
// expansion never leaves the domain of the mail and was refused with the loop report in the last
// route: vdrelay's report of the same list, each recipient in that domain.
void loop_report_in(const route_outcome *first, const char *domain, route_outcome *outcome);
// Routes user@domain for all the users as one message; 1 when vdrelay would accept it, the final
// recipients then in the table. Each address's expansion is independent of the others', so an
// accepted message means every address alone is accepted, to a subset of these recipients.
int route_batch(const char *const *users, std::size_t count, const char *domain);

// The host's aliases file, as the MTA's local delivery reads it; a build for tests names its own.
#ifndef VDCHECK_LOCAL_ALIASES
#define VDCHECK_LOCAL_ALIASES "/etc/aliases"
#endif

// The targets without '@' that vdrelay hands to sendmail, judged as the MTA's local delivery
// judges a name: a user of the passwd database or a key of the host's aliases file.
// "--local-aliases": the aliases file in place of /etc/aliases. "--no-local-check": none judged.
void set_local_aliases(const char *path);
void leave_local_check_out();
// The check of the user map notes each target without '@' with its key, then has them judged.
void note_user_target(const char *key, const char *target);
void judge_user_targets();
// 1 when a target of the user map is unknown; the routes of the aliases then look for the
// addresses that reach one.
int unknown_targets_noted();
// After a route that vdrelay accepts: 1 when a final recipient is an unknown target; the
// address user@domain noted as one that reaches each.
int table_reaches_unknown_target();
void note_unknown_targets_reached(const char *user, const char *domain);
// The findings: one for each unknown target, naming the addresses that reach it.
void check_local_targets();
// After the final recipients of a predicted route: the warning for those the MTA does not know.
void print_unknown_recipients();

// The loop that mail to user@domain runs into, for a refusal with the loop report. identity is
// the same text for every route into the same loop (a loop within one domain of the IP address
// ip is the same entries in each of its domains). chain is the loop as it runs, from its first
// address back to it: "a → b → a" when it stays in the domain of the mail
// (in_own_domain), else with the domains, as chain_of_addresses always is. 0 when no loop is
// found (a chain too deep or too wide).
struct alias_loop {
    char *identity;
    char *chain;
    char *chain_of_addresses;
    int in_own_domain;
};
int find_alias_loop(const char *user, const char *domain, const char *ip, alias_loop *loop);
void free_alias_loop(alias_loop *loop);

struct domain_group;
// After the target of user@domain was mapped (in the table): a warning when it goes out quoted.
void check_target_form(const char *file, const map_entry *entry, const char *user, const char *domain);
// A warning for each address of the alias value that is handed on quoted.
void check_member_forms(const char *file, const map_entry *entry, const domain_group *group);

// The checks, in the order vdcheck runs them.
struct domain_group {
    char *ip;
    char **domains;
    std::size_t count;
    // Aliases of the IP address refused in every one of its domains, found once for them all;
    // they need no routing in each domain.
    char **refused_everywhere;
    std::size_t refused_count;
    // 1 when the alias map has a key "postmaster" that vdrelay finds.
    int has_postmaster_alias;
};
// The refusals of the aliases of one IP address, gathered so that one mistake is one finding:
// an alias refused in several domains for one cause is one, and so are all the aliases that run
// into one loop, reported when the map is done. add_refusal takes the domain's index in the
// group; report_refusals ends the refusals of one entry, routed as user: refusal_in_one_loop for
// an alias that loops within the domain alone, whose loop is then looked for once.
enum refusal_kind { refusal_of_alias, refusal_in_one_loop, refusal_of_upper_key };
struct alias_refusals;
alias_refusals *start_refusals(const char *file, const domain_group *group);
void add_refusal(alias_refusals *r, std::size_t domain, const route_outcome *outcome);
void report_refusals(alias_refusals *r, const map_entry *entry, const char *user, refusal_kind kind);
void finish_refusals(alias_refusals *r);

struct host_domains {
    domain_group *groups; // by IP address text
    std::size_t count;
    std::size_t domain_total;
};
void check_domain_map(host_domains *host);
void check_user_map(long *user_total);
void check_alias_maps(host_domains *host, long *alias_total, long *routed_total);
void check_unused_alias_maps(const host_domains *host);
// Each virtual domain without an alias "postmaster" and without a virtual user postmaster; one
// finding for the domains of an IP address.
void check_postmasters(const host_domains *host);
struct tree_totals {
    long users;
    long aliases;
    long routed;
};
// All the checks of the tree, in that order.
void check_maps(host_domains *host, tree_totals *totals);

// The checks run silently, then every address vdrelay would deliver, one a line; an exit status.
int list_recipients();

// "--user": 0 when no such user exists. The check of the tree then also reports each map file
// and each folder on the way to one that vdrelay run as that user could not open.
int select_user(const char *name);
const char *selected_user();
void check_access(const host_domains *host);
int access_failure_count();

// The map files, below the map root (the compile-time one, or "--root"); map_path makes the path.
constexpr char domain_map_name[] = "127.0.0.1/mail/virtdomains.db";
constexpr char user_map_name[] = "127.0.0.1/virtusers.db";
void alias_map_file(char *buffer, std::size_t size, const char *ip);
