// Checks of the alias maps: keys vdrelay can find, and every alias routed in every domain that shares it.
#include "vdcheck/vdcheck.h"

#include "router/router.h"
#include "vdmap/map_open.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace {

int compare_text(const void *a, const void *b)
{
    return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// "d1" or "d1 and 3 more domains", for the domains that lose an alias map.
void name_domains(const domain_group *group, char *buffer, std::size_t size)
{
    if (group->count == 1)
        std::snprintf(buffer, size, "%s", group->domains[0]);
    else
        std::snprintf(buffer, size, "%s and %zu more domains", group->domains[0], group->count - 1);
}

// 1 when a recipient can arrive with this user, so the alias is worth routing; 2 for a user in upper case.
int check_alias_key(const char *file, const map_contents *map, const map_entry *entry)
{
    if (!ends_in_nul(entry)) {
        if (holds_nul(entry->key, entry->key_len)) {
            report(severity_error, file, entry,
                   "the key holds a NUL byte before its end; vdrelay can never look it up");
            return 0;
        }
        char *keyed = static_cast<char *>(zalloc(entry->key_len + 1));
        std::memcpy(keyed, entry->key, entry->key_len);
        if (find_entry(map, keyed, entry->key_len + 1) != nullptr)
            report(severity_warning, file, entry,
                   "the key does not end in a NUL byte; vdrelay never finds it and uses the entry with the NUL");
        else
            report(severity_error, file, entry,
                   "the key does not end in a NUL byte; vdrelay never finds it, so the alias never applies");
        std::free(keyed);
        return 0;
    }
    std::size_t user_len = entry->key_len - 1;
    if (holds_nul(entry->key, user_len)) {
        report(severity_error, file, entry, "the key holds a NUL byte before its end; vdrelay can never look it up");
        return 0;
    }
    if (std::memchr(entry->key, '@', user_len) != nullptr) {
        report(severity_warning, file, entry, "the key holds '@'; no user does, so vdrelay never finds it");
        return 0;
    }
    if (holds_upper(entry->key, user_len))
        return 2;
    return 1;
}

// Mail to the user arrives lower-cased and misses this key; only an alias that names the user
// without a domain reaches it. What the lower-case address gets instead decides the severity.
void check_upper_alias(const char *file, const map_contents *map, const map_entry *entry, const domain_group *group)
{
    char *lower = lowered_copy(entry->key, entry->key_len);
    int refusals = 0;
    for (std::size_t d = 0; find_entry(map, lower, entry->key_len) == nullptr && d < group->count; d++) {
        route_outcome outcome;
        route_user(lower, group->domains[d], &outcome);
        if (outcome.accepted)
            continue;
        refusals++;
        report(severity_error, file, entry,
               "the key has upper case; mail to %s@%s arrives lower-cased and misses it; vdrelay refuses it: \"%s\"",
               lower, group->domains[d], outcome.message);
    }
    if (refusals == 0)
        report(severity_warning, file, entry,
               "the key has upper case; mail to it arrives lower-cased, and only an alias that names the user without "
               "a domain reaches it");
    std::free(lower);
    clear_routing();
}

// An alias map whose keys all lack the NUL was built by a tool that does not add it: one finding, not
// thousands. A single key gets the finding of its own.
int keys_lack_nul(const char *file, const map_contents *map, const domain_group *group)
{
    for (std::size_t i = 0; i < map->count; i++) {
        if (ends_in_nul(&map->entries[i]))
            return 0;
    }
    if (map->count < 2)
        return 0;
    char domains[512];
    name_domains(group, domains, sizeof domains);
    report(severity_error, file, nullptr,
           "none of the %zu keys ends in a NUL byte; vdrelay finds none of them, so no alias of %s applies", map->count,
           domains);
    return 1;
}

void check_final_recipients(const char *file, const map_entry *entry, const char *user, const char *domain)
{
    for (int i = 0; i < rcpt_count; i++) {
        const recipient *rcpt = &rcpt_table[i];
        if (rcpt->domain[0] != '\0' && rcpt->user[0] == '-')
            report(severity_error, file, entry,
                   "for %s@%s it leads to %s@%s, which begins with '-'; vdrelay hands it to sendmail, which reads it "
                   "as an option",
                   user, domain, rcpt->user, rcpt->domain);
    }
}

void check_exec_limit(const char *file, const map_entry *entry, const char *user, const char *domain)
{
    if (!over_exec_limit())
        return;
    report(severity_error, file, entry,
           "for %s@%s it leads to %d final recipients, %zu bytes of sendmail's arguments, more than the %zu that one "
           "run of sendmail is sure to take; vdrelay exits 75 (EX_TEMPFAIL) on every try until the MTA gives up",
           user, domain, rcpt_count, recipient_arg_bytes(), recipient_arg_budget);
}

void route_alias(const char *file, const map_entry *entry, const char *domain)
{
    const char *user = entry->key;
    route_outcome outcome;
    route_user(user, domain, &outcome);
    if (outcome.accepted) {
        check_final_recipients(file, entry, user, domain);
        check_exec_limit(file, entry, user, domain);
        return;
    }
    char cause[128];
    report(severity_error, file, entry, "for %s@%s %s; vdrelay refuses it: \"%s\"", user, domain,
           refusal_cause(&outcome, cause, sizeof cause), outcome.message);
}

// 1 when nothing in the final recipients would make sendmail read an option.
int no_option_recipient()
{
    for (int i = 0; i < rcpt_count; i++) {
        if (rcpt_table[i].domain[0] != '\0' && rcpt_table[i].user[0] == '-')
            return 0;
    }
    return 1;
}

// Each domain's aliases go first as one message; only a domain where that message would be
// refused, would hand sendmail an option or more recipients than one exec takes, has its
// aliases routed one by one to find which.
void route_aliases(const char *file, const map_contents *map, const std::size_t *aliases, std::size_t count,
                   const domain_group *group)
{
    const char **users = static_cast<const char **>(zalloc(count * sizeof(char *)));
    for (std::size_t i = 0; i < count; i++)
        users[i] = map->entries[aliases[i]].key;
    char *suspect = static_cast<char *>(zalloc(group->count));
    for (std::size_t d = 0; d < group->count; d++) {
        suspect[d] = !route_batch(users, count, group->domains[d]) || !no_option_recipient() || over_exec_limit();
        clear_routing();
    }
    for (std::size_t i = 0; i < count; i++) {
        for (std::size_t d = 0; d < group->count; d++) {
            if (suspect[d])
                route_alias(file, &map->entries[aliases[i]], group->domains[d]);
        }
    }
    std::free(suspect);
    std::free(users);
}

void check_alias_map(const domain_group *group, long *alias_total, long *routed_total)
{
    char file[4096];
    alias_map_file(file, sizeof file, group->ip);
    map_contents map;
    map_state state = read_map(file, &map);
    if (state == map_missing)
        return;
    if (state != map_ok) {
        note_unreadable_map();
        char domains[512];
        name_domains(group, domains, sizeof domains);
        report(severity_error, file, nullptr, "%s; vdrelay takes it for no aliases, so no alias of %s applies",
               map_state_text(state), domains);
        return;
    }
    *alias_total += static_cast<long>(map.count);
    if (!keys_lack_nul(file, &map, group)) {
        std::size_t *routable = static_cast<std::size_t *>(zalloc((map.count + 1) * sizeof(std::size_t)));
        std::size_t count = 0;
        for (std::size_t i = 0; i < map.count; i++) {
            int kind = check_alias_key(file, &map, &map.entries[i]);
            if (kind == 1)
                routable[count++] = i;
            else if (kind == 2)
                check_upper_alias(file, &map, &map.entries[i], group);
        }
        if (count != 0)
            route_aliases(file, &map, routable, count, group);
        *routed_total += static_cast<long>(count * group->count);
        std::free(routable);
    }
    free_map(&map);
}

int compare_group_ip(const void *key, const void *item)
{
    return std::strcmp(static_cast<const char *>(key), static_cast<const domain_group *>(item)->ip);
}

// The groups stand in the order of their IP address texts.
int has_group(const host_domains *host, const char *ip)
{
    return host->count != 0 &&
           std::bsearch(ip, host->groups, host->count, sizeof(domain_group), compare_group_ip) != nullptr;
}

} // namespace

void check_alias_maps(const host_domains *host, long *alias_total, long *routed_total)
{
    *alias_total = 0;
    *routed_total = 0;
    for (std::size_t i = 0; i < host->count; i++)
        check_alias_map(&host->groups[i], alias_total, routed_total);
}

void check_unused_alias_maps(const host_domains *host)
{
    DIR *dir = opendir(map_root);
    if (dir == nullptr)
        return;
    std::size_t room = 16;
    std::size_t count = 0;
    char **names = static_cast<char **>(zalloc(room * sizeof(char *)));
    for (const dirent *item = readdir(dir); item != nullptr; item = readdir(dir)) {
        char file[4096];
        alias_map_file(file, sizeof file, item->d_name);
        if (item->d_name[0] == '.' || access(file, F_OK) != 0 || has_group(host, item->d_name))
            continue;
        if (count == room) {
            char **grown = static_cast<char **>(zalloc(room * 2 * sizeof(char *)));
            std::memcpy(grown, names, room * sizeof(char *));
            std::free(names);
            names = grown;
            room *= 2;
        }
        names[count++] = copy_string(item->d_name);
    }
    closedir(dir);
    std::qsort(names, count, sizeof(char *), compare_text);
    for (std::size_t i = 0; i < count; i++) {
        char file[4096];
        alias_map_file(file, sizeof file, names[i]);
        report(severity_warning, file, nullptr, "no virtual domain lives on %s; vdrelay never reads these aliases",
               names[i]);
        std::free(names[i]);
    }
    std::free(names);
}

void check_maps(host_domains *host, tree_totals *totals)
{
    *totals = tree_totals{0, 0, 0};
    check_domain_map(host);
    check_user_map(&totals->users);
    check_alias_maps(host, &totals->aliases, &totals->routed);
    check_unused_alias_maps(host);
}
