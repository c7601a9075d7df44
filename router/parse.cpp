// Recipient parsing: the MTA's recipients into the recipient table, each of a virtual domain.
#include "router/router.h"

#include "vdmap/vdmap.h"

#include <cstring>
#include <strings.h>

char **original_args;
int original_count;

namespace {

// The user of arg, up to its first '@', equals user as parse_address lower-cases it.
bool same_user(const char *arg, std::size_t arg_user_len, const char *user)
{
    return std::strlen(user) == arg_user_len && strncasecmp(arg, user, arg_user_len) == 0;
}

// 0 when the argument is refused (logged), -1 when the domain map cannot be read now (logged).
// What is wrong with an argument itself says nothing about the maps' content.
int parse_one(recipient *rcpt, char *arg, const recipient *previous)
{
    if (!address_fits(arg, 1) || !parse_address(rcpt, arg))
        return 0;
    if (rcpt->domain[0] == '\0') {
        log_refusal(1, "Bad address for vdrelay: %s", arg);
        return 0;
    }
    // An MTA passes the recipients of one domain together: a domain just accepted is not asked again.
    if (previous != nullptr && std::strcmp(rcpt->domain, previous->domain) == 0)
        return 1;
    if (vdomain_lookup(rcpt->domain) != nullptr)
        return 1;
    if (map_failed())
        return -1;
    log_refusal(1, "Domain not valid for vdrelay: %s", arg);
    return 0;
}

} // namespace

int is_original_address(const char *user, const char *domain)
{
    for (int i = 0; i < original_count; i++) {
        const char *at = std::strchr(original_args[i], '@');
        if (at != nullptr && same_user(original_args[i], static_cast<std::size_t>(at - original_args[i]), user) &&
            strcasecmp(at + 1, domain) == 0)
            return 1;
    }
    return 0;
}

int parse_recipients(int count, char **args)
{
    rcpt_count = count;
    rcpt_table = static_cast<recipient *>(zalloc(sizeof(recipient) * static_cast<std::size_t>(count)));
    for (int i = 0; i < count; i++) {
        int parsed = parse_one(&rcpt_table[i], args[i], i > 0 ? &rcpt_table[i - 1] : nullptr);
        if (parsed < 0)
            defer_for_map();
        if (parsed <= 0)
            return 0;
    }
    return 1;
}
