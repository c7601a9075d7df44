// Checks of the virtual-user map: keys vdrelay can reach, dead entries, and targets as the mapping stage takes them.
#include "vdcheck/vdcheck.h"

#include "router/router.h"
#include "vdmap/map_open.h"
#include "vdmap/vdmap.h"

#include <cstdlib>
#include <cstring>

namespace {

// The key's user and domain, split at the first '@' as vdrelay splits an address; 0 without '@'.
int split_key(const map_entry *entry, char **user, char **domain)
{
    // The search is bounded by key_len and stops at the first '@', so a later one stays in the
    // domain: "a@b@c" splits into "a" and "b@c", and "@b" gives an empty user.
    const char *at = static_cast<const char *>(std::memchr(entry->key, '@', entry->key_len));
    if (at == nullptr)
        return 0;
    // One byte more than the user, because the memcpy writes no terminator and the string's end
    // comes from the block itself.
    std::size_t user_len = static_cast<std::size_t>(at - entry->key);
    *user = static_cast<char *>(zalloc(user_len + 1));
    std::memcpy(*user, entry->key, user_len);
    *domain = copy_string(at + 1);
    return 1;
}

// 1 when vdrelay can look the key up, after reporting why it cannot.
int check_user_key(const char *file, const map_contents *map, const map_entry *entry)
{
    if (ends_in_nul(entry) && !holds_nul(entry->key, entry->key_len - 1)) {
        if (find_entry(map, entry->key, entry->key_len - 1) != nullptr)
            report(severity_warning, file, entry,
                   "the key ends in a NUL byte; vdrelay never finds it and uses the entry for %s", entry->key);
        else
            report(severity_error, file, entry,
                   "the key ends in a NUL byte; vdrelay never finds it and refuses mail to %s (\"User ... does not "
                   "exist in virtual domain ...\")",
                   entry->key);
        return 0;
    }
    // Catches a NUL in any other place, and also a key that ends in one but holds another before
    // it.
    if (holds_nul(entry->key, entry->key_len)) {
        report(severity_error, file, entry, "the key holds a NUL byte; vdrelay can never look it up");
        return 0;
    }
    // The limit itself is allowed: a key of exactly lookup_value_max bytes passes on to the next
    // test.
    if (entry->key_len > lookup_value_max) {
        report(severity_warning, file, entry,
               "the key has %zu bytes, over the map limit of %zu; vdrelay never looks it up", entry->key_len,
               lookup_value_max);
        return 0;
    }
    if (std::memchr(entry->key, '@', entry->key_len) == nullptr) {
        report(severity_warning, file, entry, "the key has no '@'; vdrelay looks up user@domain and never finds it");
        return 0;
    }
    // Only a warning about the source file; the key can still be looked up, so the entry goes on
    // to the domain and target checks.
    warn_of_comment_key(file, entry);
    return 1;
}

// 1 when the domain part is a virtual domain vdrelay can reach.
// A domain part in upper case is never looked up; it bounces mail only when its lower-case
// form is a virtual domain that has no entry of its own for the user.
int check_user_domain(const char *file, const map_contents *map, const map_entry *entry, const char *user,
                      const char *domain)
{
    if (holds_upper(domain, std::strlen(domain))) {
        char *lower = lowered_copy(entry->key, entry->key_len);
        std::size_t user_len = std::strlen(user);
        std::memcpy(lower, entry->key, user_len);
        const char *lower_domain = lower + user_len + 1;
        int bounces = vdomain_lookup(lower_domain) != nullptr;
        // A lookup that failed to read its map must not pass for "no such domain", so this comes
        // before the result is used.
        stop_unless_maps_read();
        // Lower-casing keeps the length, so entry->key_len fits the new key too. An entry found
        // under it takes the mail, which leaves this one a warning.
        bounces = bounces && find_entry(map, lower, entry->key_len) == nullptr;
        report(bounces ? severity_error : severity_warning, file, entry,
               "the domain has upper case; vdrelay lower-cases domains and looks up %s instead", lower);
        std::free(lower);
        return 0;
    }
    int is_virtual = vdomain_lookup(domain) != nullptr;
    stop_unless_maps_read();
    if (!is_virtual) {
        report(severity_warning, file, entry, "%s is no virtual domain; vdrelay never looks this entry up", domain);
        return 0;
    }
    return 1;
}

// An address with a user in upper case arrives lower-cased; only an alias naming the user alone keeps the case.
void check_user_case(const char *file, const map_contents *map, const map_entry *entry)
{
    // The domain is already free of upper case here, since check_user_domain returned 1, so the
    // copy differs from the key in the user alone. When that lower-case entry exists nothing is
    // reported.
    char *lower = lowered_copy(entry->key, entry->key_len);
    if (find_entry(map, lower, entry->key_len) == nullptr)
        report(severity_warning, file, entry,
               "the user has upper case; vdrelay looks mail to it up as %s, and only an alias that names the user "
               "without a domain reaches this entry",
               lower);
    std::free(lower);
}

// Runs the mapping stage on the address and judges what it did: a refusal becomes one error that
// names its cause, a success leaves the target in rcpt_table for the form check and the later
// check of local names.
void check_target(const char *file, const map_entry *entry, const char *user, const char *domain)
{
    route_outcome outcome;
    if (!map_one_user(user, domain, &outcome)) {
        // The value as vdrelay reads it: up to its first NUL.
        char *target = static_cast<char *>(zalloc(entry->value_len + 1));
        std::memcpy(target, entry->value, entry->value_len);
        // Room for four characters for each byte, two quotes and the NUL. A value over
        // lookup_value_max may be cut here, but the branch for that case does not print it.
        char shown[4 * lookup_value_max + 3];
        quote_text(shown, sizeof shown, target);
        // The first match wins, so the length goes first. Several causes are told apart by the
        // wording of the refusal, so these strings must stay in step with the mapping stage's
        // messages; the empty target is recognised from the value, where a leading NUL counts as
        // empty.
        if (entry->value_len > lookup_value_max)
            report(severity_error, file, entry,
                   "the target has %zu bytes, over the map limit of %zu; vdrelay refuses %s@%s: \"%s\"",
                   entry->value_len, lookup_value_max, user, domain, outcome.message);
        else if (std::strstr(outcome.message, "mapped to invalid string, control character:") != nullptr)
            report(severity_error, file, entry, "the target %s holds a control byte; vdrelay refuses %s@%s: \"%s\"",
                   shown, user, domain, outcome.message);
        else if (entry->value_len == 0 || entry->value[0] == '\0')
            report(severity_error, file, entry,
                   "the target is empty, which no MTA reads as an address; vdrelay refuses %s@%s on every route: "
                   "\"%s\"",
                   user, domain, outcome.message);
        else if (std::strstr(outcome.message, "mapped to invalid string, quoted local part without a domain:") !=
                 nullptr)
            report(severity_error, file, entry,
                   "the target %s needs quotes and has no domain, which no form can say to every MTA; vdrelay "
                   "refuses %s@%s on every route: \"%s\"",
                   shown, user, domain, outcome.message);
        else if (std::strstr(outcome.message, "mapped to invalid string, invalid domain:") != nullptr)
            report(severity_error, file, entry,
                   "the target %s has a domain that no form can say, neither a dot-atom nor a domain literal; vdrelay "
                   "refuses %s@%s on every route: \"%s\"",
                   shown, user, domain, outcome.message);
        else
            report(severity_error, file, entry, "the target is too long for vdrelay; it refuses %s@%s: \"%s\"", user,
                   domain, outcome.message);
        std::free(target);
        return;
    }
    const char *target = rcpt_table[0].user;
    std::size_t target_len = std::strlen(target);
    // One trailing NUL is tolerated: "bob" stored with its NUL has value_len 4, and 3 + 1 < 4 is
    // false. With one more byte after the NUL it is 5, and the warning is given in place of the
    // form check.
    if (target_len + 1 < entry->value_len)
        report(severity_warning, file, entry, "the value holds a NUL byte; vdrelay reads only the target %s", target);
    else
        check_target_form(file, entry, user, domain);
    // target points into rcpt_table, so it is handed on before clear_routing.
    note_user_target(entry->key, target);
    clear_routing();
}

} // namespace

// Takes each entry through the key, domain and target checks in turn, dropping it at the first one
// that shows it is out of reach. user_total counts every record of the map, faulty ones included,
// and stays 0 when the map is missing.
void check_user_map(long *user_total)
{
    *user_total = 0;
    char file[4096];
    map_path(file, sizeof file, user_map_name);
    map_contents map;
    if (read_map(file, &map) == map_missing) {
        note_missing_map();
        report(severity_error, file, nullptr,
               "the map file is missing; vdrelay refuses every recipient of a virtual domain (\"User ... does not "
               "exist in virtual domain ...\")");
        return;
    }
    *user_total = static_cast<long>(map.count);
    for (std::size_t i = 0; i < map.count; i++) {
        const map_entry *entry = &map.entries[i];
        char *user = nullptr;
        char *domain = nullptr;
        // split_key runs only after the key has passed, and allocates only when it returns 1, so
        // this continue leaves nothing to free.
        if (!check_user_key(file, &map, entry) || !split_key(entry, &user, &domain))
            continue;
        if (check_user_domain(file, &map, entry, user, domain)) {
            // Upper case in the user does not end the checks: an alias can still reach the entry,
            // so its target is judged as well.
            if (holds_upper(user, std::strlen(user)))
                check_user_case(file, &map, entry);
            check_target(file, entry, user, domain);
        }
        std::free(user);
        std::free(domain);
    }
    // Waits until the loop has noted the targets of all entries, and comes before free_map
    // releases the keys passed along with them.
    judge_user_targets();
    free_map(&map);
}
