// Virtual user mapping: every recipient of a virtual domain becomes its delivery target.
#include "router/router.h"

#include "vdmap/vdmap.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t target_max = 127;

} // namespace

int map_virtual_users()
{
    for (int i = 0; i < rcpt_count; i++) {
        recipient *rcpt = &rcpt_table[i];
        if (vdomain_lookup(rcpt->domain) == nullptr)
            continue;
        char *target = vuser_lookup(rcpt->user, rcpt->domain);
        if (target == nullptr) {
            log_msg("User %s does not exist in virtual domain %s.", rcpt->user, rcpt->domain);
            return 0;
        }
        if (std::strlen(target) > target_max) {
            target[target_max + 1] = '\0';
            log_msg("User %s@%s mapped to invalid string:\nGot: %s...", rcpt->user, rcpt->domain, target);
            return 0;
        }
        // Copied at once: the next lookup overwrites lookup_result.
        rcpt->domain[0] = '\0';
        std::free(rcpt->user);
        rcpt->user = copy_string(target);
    }
    return 1;
}
