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
// Set by a program that routes in-process and reads each failure from msgbuf; vdrelay never sets it.
extern int quiet_mode;

void log_error(const char *text);
// Set once a stage failed because a map could not be read for a reason that will pass: the run
// then ends with 75, not 67, since the maps may well accept the message on the next try.
extern int map_deferral;
// Logs which map could not be read and why, and sets map_deferral; the caller then fails its stage.
void defer_for_map();
// Closes every open map, which releases its lock.
void release_maps();
// Composes a message in msgbuf, cut to fit, and reports it.
void log_msg(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Recipients and containers.
void *zalloc(std::size_t size);
char *copy_string(const char *text);
int parse_address(recipient *rcpt, char *text);
void lowercase(char *text);
void free_list(recipient **head);
void table_to_list();
void list_to_table();

// Listing output on descriptor 1.
void write_text(int fd, const char *text);
void put_text(const char *text);
void print_recipient(const recipient *rcpt);
void print_table();
void print_list(const recipient *head);

// The stages.
[[noreturn]] void usage();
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

// lookup_aliases's third result: a fatal error, already logged (map_deferral tells a map that
// could not be read from a refusal).
extern char *const alias_failure;
// Forgets the cached domain and closes the cached alias map, as at the start of a run.
void reset_alias_cache();
