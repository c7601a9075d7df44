// Finding lines: severity, map file, quoted key, what is wrong and what vdrelay does about it.
#include "vdcheck/vdcheck.h"

#include "router/router.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Totals for the whole process, raised only through report and note_missing_map and never reset
// here; check_tree and list_recipients take the exit status from the error total.
int errors;
int warnings;
int missing_maps;

// One byte as a finding shows it: itself when printable ASCII, else an escape.
void quote_byte(unsigned char c, char out[5])
{
    // The longest result, such as "\x01", takes four characters and the NUL, which fills out
    // exactly. The named escapes are tested before the general control range, which would
    // otherwise catch them.
    if (c == '\0')
        std::snprintf(out, 5, "\\0");
    else if (c == '"' || c == '\\')
        std::snprintf(out, 5, "\\%c", c);
    else if (c == '\n')
        std::snprintf(out, 5, "\\n");
    else if (c == '\t')
        std::snprintf(out, 5, "\\t");
    else if (c < 0x20 || c >= 0x7f)
        std::snprintf(out, 5, "\\x%02x", c);
    else
        std::snprintf(out, 5, "%c", c);
}

} // namespace

// When nonzero, report still counts but prints nothing; list_recipients sets it so that stdout
// carries addresses alone.
int findings_silent;

// Takes a length because a map key may hold a NUL, which is shown as \0 instead of ending the
// text.
void print_quoted(const char *text, std::size_t len)
{
    std::putchar('"');
    for (std::size_t i = 0; i < len; i++) {
        char shown[5];
        quote_byte(static_cast<unsigned char>(text[i]), shown);
        std::fputs(shown, stdout);
    }
    std::putchar('"');
}

// Size must be at least 3. Text that does not fit is cut between whole escapes: with size 10, a
// first byte 0x01 brings used to 5, and 5 + 6 exceeds 10, so the closing quote follows there.
void quote_text(char *buffer, std::size_t size, const char *text)
{
    std::size_t used = 0;
    buffer[used++] = '"';
    // Room for the longest escape, the closing quote and the NUL.
    for (; *text != '\0' && used + 6 <= size; text++) {
        char shown[5];
        quote_byte(static_cast<unsigned char>(*text), shown);
        std::size_t len = std::strlen(shown);
        std::memcpy(buffer + used, shown, len);
        used += len;
    }
    buffer[used++] = '"';
    buffer[used] = '\0';
}

void note_missing_map()
{
    missing_maps++;
}

int missing_map_count()
{
    return missing_maps;
}

// The entry may be null for a finding about the map as a whole. The format needs no newline at its
// end, since one is added here.
void report(severity level, const char *file, const map_entry *entry, const char *format, ...)
{
    if (level == severity_error)
        errors++;
    else
        warnings++;
    // Comes after the counting, so a silent run still ends with the right status.
    if (findings_silent)
        return;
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

// Returns the place of the first blank, control byte or slash, or null when there is none, as for
// an empty text. Through the unsigned cast, bytes from 0x80 up pass instead of comparing as
// negative.
const char *first_byte_unfit_for_directory(const char *text)
{
    for (; *text != '\0'; text++) {
        unsigned char c = static_cast<unsigned char>(*text);
        if (c <= ' ' || c == 0x7f || c == '/')
            return text;
    }
    return nullptr;
}

int ends_in_nul(const map_entry *entry)
{
    // The length test comes first, as an empty key has no last byte to look at.
    return entry->key_len != 0 && entry->key[entry->key_len - 1] == '\0';
}

char *lowered_copy(const char *bytes, std::size_t len)
{
    // The byte beyond len ends the copy for lowercase, which is given no length. The caller frees
    // the copy.
    char *copy = static_cast<char *>(zalloc(len + 1));
    std::memcpy(copy, bytes, len);
    lowercase(copy);
    return copy;
}

void warn_of_comment_key(const char *file, const map_entry *entry)
{
    if (entry->key_len != 0 && entry->key[0] == '#')
        report(severity_warning, file, entry,
               "the key begins with '#'; vdrelay uses the entry, but postmap, postalias and makemap read a source "
               "line that begins with '#' as a comment, so a map rebuilt from its source loses it");
}
