// Final recipients written as Postfix's address-list parser reads them back: one address each, as vdrelay lists it.
#include "socketmap/socketmap.h"

#include "router/router.h"

#include <cstring>

namespace {

// RFC 5322 atext. Bytes past ASCII are read by Postfix as part of an atom, and its own quoting
// leaves them as they are, so they need no quotes here either.
bool is_atext(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80)
        return true;
    return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// Atoms joined by single dots: what needs no quotes.
bool is_dot_atom(const char *text, std::size_t length)
{
    if (length == 0 || text[0] == '.' || text[length - 1] == '.')
        return false;
    for (std::size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '.' && text[i + 1] == '.')
            return false;
        if (c != '.' && !is_atext(c))
            return false;
    }
    return true;
}

// A domain literal "[...]" of printable ASCII but brackets and backslash.
bool is_domain_literal(const char *text, std::size_t length)
{
    if (length < 2 || text[0] != '[' || text[length - 1] != ']')
        return false;
    for (std::size_t i = 1; i + 1 < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (is_control(c) || c == ' ' || c == '[' || c == ']' || c == '\\' || c >= 0x80)
            return false;
    }
    return true;
}

// Quotes around, '"' and '\' escaped with a backslash.
int append_quoted(reply_buffer *reply, const char *text, std::size_t length)
{
    if (!reply_append(reply, "\"", 1))
        return 0;
    for (std::size_t i = 0; i < length; i++) {
        if ((text[i] == '"' || text[i] == '\\') && !reply_append(reply, "\\", 1))
            return 0;
        if (!reply_append(reply, text + i, 1))
            return 0;
    }
    return reply_append(reply, "\"", 1);
}

} // namespace

int append_quoted_string(reply_buffer *reply, const char *text)
{
    return append_quoted(reply, text, std::strlen(text));
}

// Postfix splits an address at its last '@', as its own quoting does: everything before it is
// the local part. A line end cannot stand inside quotes, and a domain that is neither atoms nor
// a literal would be read as something else; vdrelay's routing never gives either, and no
// quoting could say them.
int append_postfix_address(reply_buffer *reply, const char *address)
{
    if (address[0] == '\0' || holds_control_byte(address))
        return 0;
    const char *at = std::strrchr(address, '@');
    std::size_t local_length = at != nullptr ? static_cast<std::size_t>(at - address) : std::strlen(address);
    if (at != nullptr) {
        std::size_t domain_length = std::strlen(at + 1);
        if (!is_dot_atom(at + 1, domain_length) && !is_domain_literal(at + 1, domain_length))
            return 0;
    }
    int appended = is_dot_atom(address, local_length) ? reply_append(reply, address, local_length)
                                                      : append_quoted(reply, address, local_length);
    return appended && (at == nullptr || reply_append(reply, at, std::strlen(at)));
}
