// Finding lines: severity, map file, quoted key, what is wrong and what vdrelay does about it.
#include "vdcheck/vdcheck.h"

#include "router/router.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

int errors;
int warnings;

} // namespace

void print_quoted(const char *text, std::size_t len)
{
    std::putchar('"');
    for (std::size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\0')
            std::fputs("\\0", stdout);
        else if (c == '"' || c == '\\')
            std::printf("\\%c", c);
        else if (c == '\n')
            std::fputs("\\n", stdout);
        else if (c == '\t')
            std::fputs("\\t", stdout);
        else if (c < 0x20 || c >= 0x7f)
            std::printf("\\x%02x", c);
        else
            std::putchar(c);
    }
    std::putchar('"');
}

void report(severity level, const char *file, const map_entry *entry, const char *format, ...)
{
    if (level == severity_error)
        errors++;
    else
        warnings++;
    std::printf("%s: %s: ", level == severity_error ? "error" : "warning", file);
    if (entry != nullptr) {
        print_quoted(entry->key, entry->key_len);
        std::fputs(": ", stdout);
    }
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
    std::putchar('\n');
}

int error_count()
{
    return errors;
}

int warning_count()
{
    return warnings;
}

int holds_nul(const char *bytes, std::size_t len)
{
    return std::memchr(bytes, '\0', len) != nullptr;
}

int holds_upper(const char *bytes, std::size_t len)
{
    for (std::size_t i = 0; i < len; i++) {
        if (bytes[i] >= 'A' && bytes[i] <= 'Z')
            return 1;
    }
    return 0;
}

int ends_in_nul(const map_entry *entry)
{
    return entry->key_len != 0 && entry->key[entry->key_len - 1] == '\0';
}

char *lowered_copy(const char *bytes, std::size_t len)
{
    char *copy = static_cast<char *>(zalloc(len + 1));
    std::memcpy(copy, bytes, len);
    lowercase(copy);
    return copy;
}
