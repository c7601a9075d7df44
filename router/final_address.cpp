// The one form of a final recipient: the address as an MTA's address parser reads back exactly that one address.
#include "router/router.h"

#include <cstring>

namespace {

// RFC 5322 atext. Bytes past ASCII count as atext (RFC 6532): Postfix and Exim read them as
// part of an atom, and their own quoting leaves them as they are.
bool is_atext(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80)
        return true;
    return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// Atoms joined by single dots.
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
        if (is_control_byte(c) || c == ' ' || c == '[' || c == ']' || c == '\\' || c >= 0x80)
            return false;
    }
    return true;
}

// What needs no quotes. A '#' first is a comment to Exim's redirect data, which reads the "-t"
// list: the address would be dropped without a word.
bool is_plain_local_part(const char *text, std::size_t length)
{
    return is_dot_atom(text, length) && text[0] != '#';
}

// An MTA splits an address at its last '@', as its own quoting does: everything before it is the
// local part.
const char *last_at(const char *address)
{
    return std::strrchr(address, '@');
}

// user@domain, or the user alone when the domain is empty; 0 when it does not fit.
bool join(const recipient *rcpt, char *out, std::size_t size)
{
    std::size_t user_len = std::strlen(rcpt->user);
    std::size_t domain_len = std::strlen(rcpt->domain);
    std::size_t len = user_len + (domain_len != 0 ? domain_len + 1 : 0);
    if (len >= size)
        return false;
    std::memcpy(out, rcpt->user, user_len);
    if (domain_len != 0) {
        out[user_len] = '@';
        std::memcpy(out + user_len + 1, rcpt->domain, domain_len);
    }
    out[len] = '\0';
    return true;
}

} // namespace

const char *final_form_fault(const char *address)
{
    // Only a target can be empty. Its form, "", is read by Exim's redirect data as no address at
    // all (dropped without a word beside others, "Unrouteable address" alone), and an empty
    // argument to Exim's sendmail is discarded; Postfix takes "" as the null address and delivers
    // it to MAILER-DAEMON of its host: never to the mailbox the map meant.
    if (address[0] == '\0')
        return "empty target";
    // No quoting carries a line end, and sendmail would take any control byte as part of the address.
    if (holds_control_byte(address))
        return "control character";
    const char *at = last_at(address);
    // Exim's redirect data takes an item that is wholly one quoted string out of its quotes (so
    // that "|command" may be quoted), and "sue smith" would read as two words: a local part that
    // needs quotes needs a domain after them.
    if (at == nullptr)
        return is_plain_local_part(address, std::strlen(address)) ? nullptr : "quoted local part without a domain";
    std::size_t domain_len = std::strlen(at + 1);
    if (!is_dot_atom(at + 1, domain_len) && !is_domain_literal(at + 1, domain_len))
        return "invalid domain";
    return nullptr;
}

std::size_t quote_string(const char *text, std::size_t length, char *out, std::size_t size)
{
    std::size_t used = 0;
    if (size < 3)
        return 0;
    out[used++] = '"';
    for (std::size_t i = 0; i < length; i++) {
        bool escaped = text[i] == '"' || text[i] == '\\';
        // Room for this byte, its backslash, the closing quote and the NUL.
        if (used + (escaped ? 2 : 1) + 2 > size)
            return 0;
        if (escaped)
            out[used++] = '\\';
        out[used++] = text[i];
    }
    out[used++] = '"';
    out[used] = '\0';
    return used;
}

std::size_t final_address(const recipient *rcpt, char *out, std::size_t size)
{
    char address[final_address_size];
    if (!join(rcpt, address, sizeof address) || final_form_fault(address) != nullptr)
        return 0;
    const char *at = last_at(address);
    std::size_t local_len = at != nullptr ? static_cast<std::size_t>(at - address) : std::strlen(address);
    std::size_t used = local_len;
    if (is_plain_local_part(address, local_len)) {
        if (local_len >= size)
            return 0;
        std::memcpy(out, address, local_len);
    } else {
        used = quote_string(address, local_len, out, size);
        if (used == 0)
            return 0;
    }
    std::size_t domain_part = at != nullptr ? std::strlen(at) : 0;
    if (used + domain_part >= size)
        return 0;
    std::memcpy(out + used, at != nullptr ? at : "", domain_part);
    out[used + domain_part] = '\0';
    return used + domain_part;
}
