// Virtual user mapping: every recipient of a virtual domain becomes its delivery target.
#include "router/router.h"

#include "vdmap/vdmap.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t target_max = 127;

// The answer for the last domain asked; is_virtual is -1 while nothing is kept.
struct domain_memo {
    char domain[lookup_value_max + 1];
    int is_virtual;
};

// The table is sorted by domain, so a run of entries of one domain asks the map once. The
// domain is copied, since mapping an entry empties its domain in place. -1: the map could not be read.
int is_virtual_domain(domain_memo &memo, const char *domain)
{
    if (memo.is_virtual >= 0 && std::strcmp(domain, memo.domain) == 0)
        return memo.is_virtual;
    int is_virtual = vdomain_lookup(domain) != nullptr ? 1 : 0;
    if (!is_virtual && map_failed())
        return -1;
    std::size_t len = std::strlen(domain);
    memo.is_virtual = len < sizeof memo.domain ? is_virtual : -1;
    if (memo.is_virtual >= 0)
        std::memcpy(memo.domain, domain, len + 1);
    return is_virtual;
}

// The whole user first; a user with an extension then falls back to the name before it.
char *find_target(const char *user, const char *domain)
{
    char *target = vuser_lookup(user, domain);
    std::size_t base = user_base_length(user);
    if (target != nullptr || map_failed() || base == std::strlen(user))
        return target;
    char base_user[address_max + 1];
    if (base > address_max)
        return nullptr;
    std::memcpy(base_user, user, base);
    base_user[base] = '\0';
    return vuser_lookup(base_user, domain);
}

// A user of the MTA's own recipients that reaches this stage as itself had no alias either: no
// map knows it.
void refuse_missing_user(const recipient *rcpt)
{
    log_refusal(is_original_address(rcpt->user, rcpt->domain), "User %s does not exist in virtual domain %s.",
                rcpt->user, rcpt->domain);
}

// A target is handed on as the map gives it: it must be one that an MTA reads back as that one
// address (see final_address).
bool refuse_formless_target(const recipient *rcpt, const char *target)
{
    const char *fault = final_form_fault(target);
    if (fault == nullptr)
        return false;
    char shown[msgbuf_size];
    quote_bytes(target, std::strlen(target), shown, sizeof shown);
    log_msg("User %s@%s mapped to invalid string, %s%s%s", rcpt->user, rcpt->domain, fault,
            shown[0] != '\0' ? ": " : "", shown);
    return true;
}

} // namespace

int map_virtual_users()
{
    domain_memo memo{"", -1};
    for (int i = 0; i < rcpt_count; i++) {
        recipient *rcpt = &rcpt_table[i];
        int is_virtual = is_virtual_domain(memo, rcpt->domain);
        if (is_virtual < 0) {
            defer_for_map();
            return 0;
        }
        if (!is_virtual)
            continue;
        char *target = find_target(rcpt->user, rcpt->domain);
        if (target == nullptr && map_failed()) {
            defer_for_map();
            return 0;
        }
        if (target == nullptr) {
            refuse_missing_user(rcpt);
            return 0;
        }
        if (std::strlen(target) > target_max) {
            target[target_max + 1] = '\0';
            log_msg("User %s@%s mapped to invalid string:\nGot: %s...", rcpt->user, rcpt->domain, target);
            return 0;
        }
        if (refuse_formless_target(rcpt, target))
            return 0;
        // Copied at once: the next lookup overwrites lookup_result.
        rcpt->domain[0] = '\0';
        std::free(rcpt->user);
        rcpt->user = copy_string(target);
    }
    return 1;
}
