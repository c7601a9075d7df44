// Listing output: one recipient a line, written straight to descriptor 1; the descriptors it goes to.
#include "router/router.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// A closed standard descriptor would be taken by the first map or the syslog socket, and what
// is meant for it would go there.
void fill_closed_fds(int first)
{
    for (int fd = first; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

// One unbuffered write; a failed or short write is not retried, nothing waits in a buffer.
void write_text(int fd, const char *text)
{
    if (write(fd, text, std::strlen(text)) < 0)
        return;
}

void put_text(const char *text)
{
    write_text(1, text);
}

void print_recipient(const recipient *rcpt)
{
    put_text(rcpt->user);
    if (rcpt->domain[0] != '\0') {
        put_text("@");
        put_text(rcpt->domain);
    }
    put_text("\n");
}

void print_table()
{
    for (int i = 0; i < rcpt_count; i++)
        print_recipient(&rcpt_table[i]);
}

// The final list shows what is handed on: Exim's router reads it as redirect data.
void print_final_list()
{
    for (int i = 0; i < rcpt_count; i++) {
        char form[final_address_size];
        if (final_address(&rcpt_table[i], form, sizeof form) == 0) {
            print_recipient(&rcpt_table[i]);
            continue;
        }
        put_text(form);
        put_text("\n");
    }
}

void print_list(const recipient *head)
{
    for (const recipient *rcpt = head; rcpt != nullptr; rcpt = rcpt->next)
        print_recipient(rcpt);
}
