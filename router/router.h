// The router's shared record, containers, mode flags and stage functions.
#pragma once

#include <cstddef>

#ifndef VDRELAY_SENDMAIL
#define VDRELAY_SENDMAIL "/usr/lib/sendmail"
#endif

constexpr const char sendmail_path[] = VDRELAY_SENDMAIL;

constexpr int exit_nouser = 67;   // EX_NOUSER: refuse, the MTA bounces
constexpr int exit_tempfail = 75; // EX_TEMPFAIL: the MTA tries again later

constexpr std::size_t address_max = 128; // longest address accepted, in bytes
constexpr int alias_pass_max = 20;
// The longest alias value read, in bytes, and the bytes that part its addresses: CR and LF too,
// since a map written from a file with CRLF line ends, or a value that goes on over lines, must
// not hand a line end to sendmail as part of an address.
constexpr std::size_t alias_value_max = 1024;
constexpr char alias_separators[] = ", \t\r\n";
constexpr std::size_t ip_text_max = 63; // longest IP address text whose alias map is read

// One address split at its first '@'; an empty domain stands for no domain.
struct recipient {
    recipient *next;
    char *user;
    char *domain;
};

// The recipient table and the three lists.
extern recipient *rcpt_table;
extern int rcpt_count;
extern recipient *work_list;
extern recipient *done_list;
extern recipient *next_list;

// Modes and error reporting.
constexpr std::size_t msgbuf_size = 256;
extern char msgbuf[msgbuf_size];
extern int test_mode;
extern int debug_mode;
extern int log_opened;
// The envelope sender, null when none was given; the variable named by "-e", null unless "-e" came last.
extern const char *envelope_sender;
extern const char *sender_variable;

// How the program that routes wants its messages reported; set before the first route.
struct report_settings {
    // Nothing is written anywhere: a program that routes in-process (vdcheck) reads each failure
    // from msgbuf. vdrelay never sets it.
    int silent;
    // Every message also goes to descriptor 2, as vdrelay does in every mode; a program whose
    // standard error is a peer's socket clears it.
    int echo;
    // A refusal of an address that no map knows (no virtual domain, malformed, no alias and no
    // user) goes to syslog too. "-q" clears it, so that made-up addresses asked during SMTP do
    // not flood the log; refusals that come from the maps' content are always logged.
    int unknown_to_syslog;
    // The syslog ident.
    const char *ident;
    // What the records are about, for a program that routes one address for a peer at a time
    // (vdrelay-socketmap sets the key it was asked, shown as quote_bytes shows it): each record
    // then begins with it and ": ", and is one line, the line ends within it each turned into one
    // blank and those at its end dropped. Null: the records are the texts as composed.
    const char *subject;
};
extern report_settings reporting;

void log_error(const char *text);
// One mail.info record: what was handed on.
void log_info(const char *text);
// Composes a message in msgbuf, cut to fit, and reports it.
void log_msg(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same for a refusal, which about_unknown marks as one of an address that no map knows.
void log_refusal(int about_unknown, const char *format, ...) __attribute__((format(printf, 2, 3)));
// 1 for a byte below 0x20 or DEL; holds_control_byte: 1 when text holds one.
int is_control_byte(unsigned char c);
int holds_control_byte(const char *text);
// The first length bytes of text with each control byte shown as \xNN and a backslash as \\, so
// that nothing raw reaches syslog and the shown text reads back unambiguously; cut to out_size.
void quote_bytes(const char *text, std::size_t length, char *out, std::size_t out_size);

// A run's maps. Set once a stage failed because a map could not be read for a reason that will
// pass: the run then ends with 75, not 67, since the maps may well accept the message on the
// next try.
extern int map_deferral;
// Logs which map could not be read and why, and sets map_deferral; the caller then fails its stage.
void defer_for_map();
// Closes every open map, which releases its lock.
void release_maps();
// The end of a run's use of every map: each closed, or, while the map module keeps maps between
// runs (map_keeping), an unchanged one kept open with its lock released.
void end_run_of_maps();

// The form in which a final recipient is handed on (to sendmail, in the "-t" list that Exim reads
// as redirect data, in vdrelay-socketmap's answer): the address as an MTA's address parser reads
// back exactly that one address. The local part (everything before the last '@'; all of an
// address without one) is written as stored when it is a dot-atom not beginning with '#', else
// as an RFC 5322 quoted string; the domain as stored.
constexpr std::size_t final_address_size = 4 * address_max + 8;
// What no form can say about address, for a refusal's message, or null when it has a form:
// nothing at all (an empty target), a control byte, a local part that needs quotes without a
// domain after it, or a domain that is neither a dot-atom nor a domain literal.
const char *final_form_fault(const char *address);
// The final form of rcpt (user, and "@" and domain when it has one) in out, NUL-terminated; its
// length, or 0 when it has none or would not fit.
std::size_t final_address(const recipient *rcpt, char *out, std::size_t size);
// text as an RFC 5322 quoted string: quotes around, '"' and '\\' escaped. Its length in out, or 0
// when it would not fit.
std::size_t quote_string(const char *text, std::size_t length, char *out, std::size_t size);

// "-x": the bytes that begin an address extension, null for none.
extern const char *extension_chars;
// 0 when chars is no set of delimiters: one or more printable ASCII punctuation bytes but '@'.
int set_extension_chars(const char *chars);
// The length of the user before its extension, which begins at the first delimiter past the
// first byte; the whole length when it has none.
std::size_t user_base_length(const char *user);

// Recipients and containers.
void *zalloc(std::size_t size);
char *copy_string(const char *text);
// 1 when text is no longer than an address may be; else it is cut there and the refusal logged,
// marked as one of an address that no map knows when about_unknown is set.
int address_fits(char *text, int about_unknown);
int parse_address(recipient *rcpt, char *text);
void lowercase(char *text);
void free_list(recipient **head);
void table_to_list();
void list_to_table();
// Frees the recipient table and the three lists.
void clear_routing();

// Listing output on descriptor 1.
// Points the closed ones of the standard descriptors from first to 2 at /dev/null.
void fill_closed_fds(int first);
void write_text(int fd, const char *text);
void put_text(const char *text);
void print_recipient(const recipient *rcpt);
void print_table();
void print_list(const recipient *head);
// The final recipients in the form they are handed on (final_address), one a line.
void print_final_list();

// The stages.
[[noreturn]] void usage();
// Consumes vdrelay's options and "--"; returns the index of the first recipient.
int scan_options(int argc, char **argv);
[[noreturn]] void run_vdrelay(int argc, char **argv);
// Reads the variable named by "-e": 0 when it is not set, already logged.
int take_sender_variable();
// 0 for a sender no MTA would pass, already logged.
int check_sender();
// The sender as sendmail takes it: "<>" for the null sender.
const char *sendmail_sender();
int parse_recipients(int count, char **args);
// Parsing through duplicate removal; the final recipients are left in the table. 0 when a stage failed.
int route_recipients(int count, char **args);
// The recipients as the MTA gave them, for the records that name them; valid during a run.
extern char **original_args;
extern int original_count;
// 1 when user@domain is one of the run's own recipients, as parsed.
int is_original_address(const char *user, const char *domain);
// Everything one run leaves behind (recipients, maps and their locks, the alias cache, a
// failure, the wait spent on locks) is dropped: the next route is a run of its own. While maps
// are kept between runs, the handles of unchanged maps are all that stays, without their locks.
void reset_run();
int foldcmp(const char *a, const char *b);
int compare_recipients(const void *a, const void *b);
void sort_table();
void remove_duplicates();
int expand_aliases();
int alias_pass();
recipient *expand_recipient(const recipient *rcpt, int *has_alias);
char *lookup_aliases(const recipient *rcpt);
int map_virtual_users();
void deliver();

// Running sendmail. The bytes of one exec's arguments that are left after the environment and
// sendmail's path, and what one argument takes of them.
std::size_t exec_arg_space();
std::size_t exec_arg_cost(const char *arg);
// Makes standard input a message that every run of sendmail reads from its start: a file is
// rewound, a pipe first copied to an unlinked file. 0 when it cannot be (logged).
int keep_message();
// Back to the message's start before a further run; 0 when that fails (logged).
int rewind_message();
struct sendmail_outcome {
    int exec_errno; // why the exec failed, or 0
    int failed;     // 1 unless sendmail ran and exited 0
};
sendmail_outcome run_sendmail(char **argv);

// lookup_aliases's third result: a fatal error, already logged (map_deferral tells a map that
// could not be read from a refusal).
extern char *const alias_failure;
// Forgets the cached domain and closes the cached alias maps, as at the start of a run.
void reset_alias_cache();
// Forgets the cached domain and ends the run's use of the alias maps (map_end_run).
void release_alias_cache();
