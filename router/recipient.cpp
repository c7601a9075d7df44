// The recipient record's allocator, address parsing, and moves between the table and work_list.
#include "router/router.h"

#include <cstdlib>
#include <cstring>

// Recipients live either in one array, rcpt_table with rcpt_count, or in linked lists, and each
// user and domain string belongs to one record at a time. Moving between the two shapes hands over
// the string pointers instead of copying them, so only the old containers are freed. Memory comes
// zero-filled from one allocator that ends the process on failure, which is why its callers test
// no result.
recipient *rcpt_table;
int rcpt_count;
recipient *work_list;
recipient *done_list;
recipient *next_list;
const char *extension_chars;

int set_extension_chars(const char *chars)
{
    if (chars[0] == '\0')
        return 0;
    for (const char *c = chars; *c != '\0'; c++) {
        // Punctuation only: a letter or digit would cut ordinary names, '@' ends the user.
        bool punctuation = (*c >= '!' && *c <= '/') || (*c >= ':' && *c <= '?') || (*c >= '[' && *c <= '`') ||
                           (*c >= '{' && *c <= '~');
        if (!punctuation)
            return 0;
    }
    // Only the pointer is kept, so the caller's string must outlive its use here; a refused set
    // leaves the earlier one in force.
    extension_chars = chars;
    return 1;
}

// A delimiter at the very start is part of the name: before it there is no user to fall back to.
std::size_t user_base_length(const char *user)
{
    // With "+" as delimiter, "joe+news" gives 1 + 2 = 3 and "+joe" gives 4. The length test keeps
    // user + 1 from passing the terminator of an empty user.
    std::size_t len = std::strlen(user);
    if (extension_chars == nullptr || len < 2)
        return len;
    return 1 + std::strcspn(user + 1, extension_chars);
}

void *zalloc(std::size_t size)
{
    // Never ask for 0 bytes: malloc may answer that with null, which is no shortage of memory.
    void *block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        log_msg("malloc error");
        std::exit(exit_tempfail);
    }
    std::memset(block, 0, size);
    return block;
}

char *copy_string(const char *text)
{
    std::size_t len = std::strlen(text);
    // The extra byte stays zero from zalloc and ends the string.
    char *copy = static_cast<char *>(zalloc(len + 1));
    std::memcpy(copy, text, len);
    return copy;
}

void lowercase(char *text)
{
    for (; *text != '\0'; text++) {
        if (*text >= 'A' && *text <= 'Z')
            *text = static_cast<char>(*text - 'A' + 'a');
    }
}

int address_fits(char *text, int about_unknown)
{
    if (std::strlen(text) <= address_max)
        return 1;
    text[address_max] = '\0';
    log_refusal(about_unknown, "Address too long: %s...", text);
    return 0;
}

int parse_address(recipient *rcpt, char *text)
{
    if (!address_fits(text, 0))
        return 0;
    char *at = std::strchr(text, '@');
    if (at == nullptr) {
        rcpt->user = copy_string(text);
        rcpt->domain = copy_string("");
        return 1;
    }
    *at = '\0';
    rcpt->user = copy_string(text);
    rcpt->domain = copy_string(at + 1);
    *at = '@';
    lowercase(rcpt->user);
    lowercase(rcpt->domain);
    return 1;
}

void free_list(recipient **head)
{
    recipient *rcpt = *head;
    while (rcpt != nullptr) {
        // The link must be read before its record is freed.
        recipient *next = rcpt->next;
        std::free(rcpt->user);
        std::free(rcpt->domain);
        std::free(rcpt);
        rcpt = next;
    }
    *head = nullptr;
}

// Whatever work_list still held is freed first; appending through tail keeps the table's order.
void table_to_list()
{
    free_list(&work_list);
    recipient **tail = &work_list;
    for (int i = 0; i < rcpt_count; i++) {
        recipient *rcpt = static_cast<recipient *>(zalloc(sizeof *rcpt));
        rcpt->user = rcpt_table[i].user;
        rcpt->domain = rcpt_table[i].domain;
        *tail = rcpt;
        tail = &rcpt->next;
    }
    std::free(rcpt_table);
    rcpt_table = nullptr;
    rcpt_count = 0;
}

// Overwrites rcpt_table without freeing it, so the table must have been emptied before, as
// table_to_list does.
void list_to_table()
{
    int count = 0;
    for (recipient *rcpt = work_list; rcpt != nullptr; rcpt = rcpt->next)
        count++;
    rcpt_count = count;
    rcpt_table = static_cast<recipient *>(zalloc(sizeof(recipient) * static_cast<std::size_t>(count)));
    recipient *rcpt = work_list;
    for (int i = 0; i < count; i++) {
        recipient *next = rcpt->next;
        rcpt_table[i].user = rcpt->user;
        rcpt_table[i].domain = rcpt->domain;
        std::free(rcpt);
        rcpt = next;
    }
    work_list = nullptr;
}

// Pointers and count are reset, so a second call finds nothing to free.
void clear_routing()
{
    for (int i = 0; i < rcpt_count; i++) {
        std::free(rcpt_table[i].user);
        std::free(rcpt_table[i].domain);
    }
    std::free(rcpt_table);
    rcpt_table = nullptr;
    rcpt_count = 0;
    free_list(&work_list);
    free_list(&done_list);
    free_list(&next_list);
}
