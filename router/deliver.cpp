// The final listing, or the hand-off of the message to sendmail, in as many runs as its recipients need, and the exit
// status it earns.
#include "router/router.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The MTA's own recipients named in the record of a hand-off; the rest are counted.
constexpr int named_recipients_max = 3;
constexpr std::size_t record_size = 2048;

// The final recipients as sendmail's arguments, made once; null when one has no final form,
// which the routing stages have refused already (logged).
char **final_addresses()
{
    char **addresses = static_cast<char **>(zalloc(sizeof(char *) * static_cast<std::size_t>(rcpt_count)));
    for (int i = 0; i < rcpt_count; i++) {
        char form[final_address_size];
        if (final_address(&rcpt_table[i], form, sizeof form) == 0) {
            log_msg("No form of the final recipient %s@%s that sendmail reads back as it", rcpt_table[i].user,
                    rcpt_table[i].domain);
            return nullptr;
        }
        addresses[i] = copy_string(form);
    }
    return addresses;
}

// "-i": without it sendmail takes a line holding a lone "." as the end of the message,
// exits 0, and the rest of the message is lost. "--": a recipient that begins with '-' is an
// address (an alias value may name one); without it sendmail would read it as an option.
int fixed_args(const char **args)
{
    int n = 0;
    args[n++] = "sendmail";
    args[n++] = "-i";
    if (envelope_sender != nullptr) {
        args[n++] = "-f";
        args[n++] = sendmail_sender();
    }
    args[n++] = "--";
    return n;
}

struct hand_off_state {
    char **addresses;
    std::size_t room; // argument space one run leaves for recipients
    int runs;         // runs of sendmail that took the message
    int handed;       // recipients that have it
    bool several;     // more than one run: every run reads the message from its start
};

char **run_vector(const hand_off_state &state, int first, int count)
{
    const char *fixed[5];
    int n = fixed_args(fixed);
    char **argv = static_cast<char **>(zalloc(sizeof(char *) * static_cast<std::size_t>(n + count + 1)));
    for (int i = 0; i < n; i++)
        argv[i] = const_cast<char *>(fixed[i]);
    for (int i = 0; i < count; i++)
        argv[n + i] = state.addresses[first + i];
    return argv;
}

std::size_t space_for_recipients()
{
    const char *fixed[5];
    int n = fixed_args(fixed);
    std::size_t room = exec_arg_space();
    for (int i = 0; i < n; i++)
        room -= room > exec_arg_cost(fixed[i]) ? exec_arg_cost(fixed[i]) : room;
    return room;
}

// How many recipients from first on fit one run; always at least one.
int part_size(const hand_off_state &state, int first)
{
    std::size_t used = 0;
    int count = 0;
    while (first + count < rcpt_count) {
        std::size_t cost = exec_arg_cost(state.addresses[first + count]);
        if (count > 0 && used + cost > state.room)
            break;
        used += cost;
        count++;
    }
    return count;
}

// 1 when sendmail took the message for count recipients from first on. A part that the kernel
// still finds too big for one exec is halved: nothing has read the message then.
int hand_part(hand_off_state &state, int first, int count)
{
    if (state.several && !rewind_message())
        return 0;
    char **argv = run_vector(state, first, count);
    sendmail_outcome outcome = run_sendmail(argv);
    std::free(argv);
    if (outcome.exec_errno == E2BIG && count > 1) {
        state.several = true;
        if (!keep_message())
            return 0;
        return hand_part(state, first, count / 2) && hand_part(state, first + count / 2, count - count / 2);
    }
    if (outcome.exec_errno != 0) {
        log_msg("Cannot run %s: %s", sendmail_path, std::strerror(outcome.exec_errno));
        return 0;
    }
    if (outcome.failed)
        return 0;
    state.runs++;
    state.handed += count;
    return 1;
}

// A retry hands the message to every recipient again: never lost, at worst twice.
void report_partial(const hand_off_state &state)
{
    if (state.handed == 0)
        return;
    log_msg("sendmail failed after %d of %d recipients got the message in %d run%s; the MTA's retry may give "
            "them a second copy",
            state.handed, rcpt_count, state.runs, state.runs == 1 ? "" : "s");
}

void append(char *record, const char *text)
{
    std::size_t used = std::strlen(record);
    std::snprintf(record + used, record_size - used, "%s", text);
}

void append_quoted(char *record, const char *text)
{
    char shown[4 * address_max + 1];
    quote_bytes(text, std::strlen(text), shown, sizeof shown);
    append(record, shown);
}

// What went where, for the mail log: the sender, the MTA's recipients, how many it became.
void log_handed_on(const hand_off_state &state)
{
    char record[record_size] = "Handed on";
    if (envelope_sender != nullptr) {
        append(record, " from <");
        const char *sender = sendmail_sender();
        append_quoted(record, std::strcmp(sender, "<>") == 0 ? "" : sender);
        append(record, ">");
    }
    append(record, " for ");
    for (int i = 0; i < original_count && i < named_recipients_max; i++) {
        append(record, i > 0 ? ", " : "");
        append_quoted(record, original_args[i]);
    }
    char tail[128];
    if (original_count > named_recipients_max) {
        std::snprintf(tail, sizeof tail, " and %d more", original_count - named_recipients_max);
        append(record, tail);
    }
    std::snprintf(tail, sizeof tail, ": %d final recipient%s", rcpt_count, rcpt_count == 1 ? "" : "s");
    append(record, tail);
    if (state.runs > 1) {
        std::snprintf(tail, sizeof tail, " in %d runs of sendmail", state.runs);
        append(record, tail);
    }
    log_info(record);
}

[[noreturn]] void hand_off()
{
    char **addresses = final_addresses();
    if (addresses == nullptr)
        std::exit(exit_tempfail);
    hand_off_state state{addresses, space_for_recipients(), 0, 0, false};
    state.several = part_size(state, 0) < rcpt_count;
    if (state.several && !keep_message())
        std::exit(exit_tempfail);
    for (int first = 0; first < rcpt_count;) {
        int count = part_size(state, first);
        if (!hand_part(state, first, count)) {
            report_partial(state);
            std::exit(exit_tempfail);
        }
        first += count;
    }
    log_handed_on(state);
    std::exit(0);
}

} // namespace

void deliver()
{
    if (test_mode || debug_mode) {
        if (debug_mode)
            put_text("\nFinal recipient list, not sorted\n");
        print_final_list();
        return;
    }
    std::snprintf(msgbuf, sizeof msgbuf, "rcps %d\n", rcpt_count);
    put_text(msgbuf);
    if (rcpt_count == 0) {
        log_msg("Null recipient list after processing");
        std::exit(exit_nouser);
    }
    hand_off();
}
