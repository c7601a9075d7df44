// The final listing, or the hand-off of the message to sendmail and the exit status it earns.
#include "router/router.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

char *joined_address(const recipient *rcpt)
{
    if (rcpt->domain[0] == '\0')
        return copy_string(rcpt->user);
    std::size_t user_len = std::strlen(rcpt->user);
    std::size_t domain_len = std::strlen(rcpt->domain);
    char *text = static_cast<char *>(zalloc(user_len + domain_len + 2));
    std::memcpy(text, rcpt->user, user_len);
    text[user_len] = '@';
    std::memcpy(text + user_len + 1, rcpt->domain, domain_len);
    return text;
}

// "-i": without it sendmail takes a line holding a lone "." as the end of the message,
// exits 0, and the rest of the message is lost. "--": a recipient that begins with '-' is an
// address (an alias value may name one); without it sendmail would read it as an option.
char **sendmail_argv()
{
    char **argv = static_cast<char **>(zalloc(sizeof(char *) * (static_cast<std::size_t>(rcpt_count) + 6)));
    int n = 0;
    argv[n++] = copy_string("sendmail");
    argv[n++] = copy_string("-i");
    if (envelope_sender != nullptr) {
        argv[n++] = copy_string("-f");
        argv[n++] = copy_string(sendmail_sender());
    }
    argv[n++] = copy_string("--");
    for (int i = 0; i < rcpt_count; i++)
        argv[n++] = joined_address(&rcpt_table[i]);
    return argv;
}

// Waits for our own child only; a status that cannot be learnt counts as a failure.
int child_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

[[noreturn]] void hand_off()
{
    char **argv = sendmail_argv();
    // With SIGCHLD ignored the kernel would reap the child and its status would be lost.
    std::signal(SIGCHLD, SIG_DFL);
    pid_t pid = fork();
    if (pid < 0)
        std::exit(exit_tempfail);
    if (pid == 0) {
        // Not execvp: on a file without a valid executable format it runs /bin/sh on it, so an
        // empty or damaged sendmail would "succeed" and the message would be lost.
        execv(sendmail_path, argv);
        _exit(1);
    }
    std::exit(child_status(pid) == 0 ? 0 : exit_tempfail);
}

} // namespace

void deliver()
{
    if (test_mode || debug_mode) {
        if (debug_mode)
            put_text("\nFinal recipient list, not sorted\n");
        print_table();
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
