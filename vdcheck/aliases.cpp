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
    warn_of_comment_key(file, entry);
    if (holds_upper(entry->key, user_len))
        return 2;
    return 1;
}

// Mail to the user arrives lower-cased and misses this key; only an alias that names the user
// without a domain reaches it. What the lower-case address gets instead decides the severity.
void check_upper_alias(const char *file, const map_contents *map, const map_entry *entry, const domain_group *group)
{
    char *lower = lowered_copy(entry->key, entry->key_len);
    alias_refusals *refusals = start_refusals(file, group);
    int refused = 0;
    for (std::size_t d = 0; find_entry(map, lower, entry->key_len) == nullptr && d < group->count; d++) {
        route_outcome outcome;
        route_user(lower, group->domains[d], &outcome);
        if (outcome.accepted)
            continue;
        refused++;
        add_refusal(refusals, d, &outcome);
    }
    report_refusals(refusals, entry, lower, refusal_of_upper_key);
    finish_refusals(refusals);
    if (refused == 0)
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

// The route of the alias in domain d of the group: a refusal is kept for the entry's findings,
// and an accepted route tells which unknown targets the address reaches.
void keep_outcome(alias_refusals *refusals, const map_entry *entry, const domain_group *group, std::size_t d,
                  const route_outcome *outcome)
{
    if (!outcome->accepted)
        add_refusal(refusals, d, outcome);
    else if (unknown_targets_noted())
        note_unknown_targets_reached(entry->key, group->domains[d]);
}

void route_alias(alias_refusals *refusals, const map_entry *entry, const domain_group *group, std::size_t d)
{
    route_outcome outcome;
    route_user(entry->key, group->domains[d], &outcome);
    keep_outcome(refusals, entry, group, d, &outcome);
}

struct alias_edges {
    std::size_t *from;
    std::size_t *to;
    std::size_t count;
    std::size_t room;
};

void add_edge(alias_edges *edges, std::size_t from, std::size_t to)
{
    if (edges->count == edges->room) {
        std::size_t room = edges->room != 0 ? edges->room * 2 : 256;
        std::size_t *from_grown = static_cast<std::size_t *>(zalloc(room * sizeof(std::size_t)));
        std::size_t *to_grown = static_cast<std::size_t *>(zalloc(room * sizeof(std::size_t)));
        if (edges->count != 0) {
            std::memcpy(from_grown, edges->from, edges->count * sizeof(std::size_t));
            std::memcpy(to_grown, edges->to, edges->count * sizeof(std::size_t));
        }
        std::free(edges->from);
        std::free(edges->to);
        edges->from = from_grown;
        edges->to = to_grown;
        edges->room = room;
    }
    edges->from[edges->count] = from;
    edges->to[edges->count++] = to;
}

// The entry vdrelay takes for a user without a domain: the whole user, then the user before its
// extension; map->count when there is none.
std::size_t alias_entry_of(const map_contents *map, const char *user)
{
    std::size_t len = std::strlen(user);
    if (len > address_max)
        return map->count;
    char key[address_max + 1];
    std::memcpy(key, user, len + 1);
    const map_entry *entry = find_entry(map, key, len + 1);
    std::size_t base = user_base_length(user);
    if (entry == nullptr && base < len) {
        key[base] = '\0';
        entry = find_entry(map, key, base + 1);
    }
    return entry != nullptr ? static_cast<std::size_t>(entry - map->entries) : map->count;
}

// The links from entry i to the aliases of the users its value names. 0 when the value leads out
// of the domain of the mail (an address with '@') or would be refused on its own.
int follow_value(const map_contents *map, std::size_t i, alias_edges *edges)
{
    const map_entry *entry = &map->entries[i];
    if (!ends_in_nul(entry) || holds_nul(entry->key, entry->key_len - 1) || entry->value_len > alias_value_max)
        return 0;
    // vdrelay reads the value up to its first NUL.
    char *value = copy_string(entry->value);
    int ok = 1;
    int addresses = 0;
    char *save = nullptr;
    for (char *address = strtok_r(value, alias_separators, &save); address != nullptr && ok;
         address = strtok_r(nullptr, alias_separators, &save)) {
        addresses++;
        ok =
            std::strlen(address) <= address_max && std::strchr(address, '@') == nullptr && !holds_control_byte(address);
        std::size_t to = ok ? alias_entry_of(map, address) : map->count;
        if (to != map->count)
            add_edge(edges, i, to);
    }
    std::free(value);
    return ok && addresses != 0;
}

// For each entry, 1 when mail to it is expanded through users without a domain alone, all of them
// in this map, and reaches a loop: such an alias is refused in every domain of the IP address in
// the same way, the domain's name in place of another's, so one route tells for all of them. An
// alias that names itself twice (dbl: dbl, dbl) doubles the list at each pass, and routing it costs
// the expansion's million addresses in each domain.
char *find_domain_free_loops(const map_contents *map)
{
    std::size_t n = map->count;
    alias_edges edges{nullptr, nullptr, 0, 0};
    char *leaves = static_cast<char *>(zalloc(n + 1)); // leads out of the domain, or refused alone
    for (std::size_t i = 0; i < n; i++)
        leaves[i] = !follow_value(map, i, &edges);
    // Both directions as index arrays: the links of each entry stand together.
    std::size_t *out_degree = static_cast<std::size_t *>(zalloc((n + 1) * sizeof(std::size_t)));
    std::size_t *in_start = static_cast<std::size_t *>(zalloc((n + 2) * sizeof(std::size_t)));
    for (std::size_t e = 0; e < edges.count; e++) {
        out_degree[edges.from[e]]++;
        in_start[edges.to[e] + 1]++;
    }
    for (std::size_t i = 0; i < n; i++)
        in_start[i + 1] += in_start[i];
    std::size_t *in_fill = static_cast<std::size_t *>(zalloc((n + 1) * sizeof(std::size_t)));
    std::memcpy(in_fill, in_start, n * sizeof(std::size_t));
    std::size_t *in_from = static_cast<std::size_t *>(zalloc((edges.count + 1) * sizeof(std::size_t)));
    for (std::size_t e = 0; e < edges.count; e++)
        in_from[in_fill[edges.to[e]]++] = edges.from[e];
    // Every entry that reaches one that leaves, back along the links.
    std::size_t *queue = static_cast<std::size_t *>(zalloc((n + 1) * sizeof(std::size_t)));
    std::size_t queued = 0;
    for (std::size_t i = 0; i < n; i++) {
        if (leaves[i])
            queue[queued++] = i;
    }
    for (std::size_t q = 0; q < queued; q++) {
        for (std::size_t k = in_start[queue[q]]; k < in_start[queue[q] + 1]; k++) {
            if (!leaves[in_from[k]]) {
                leaves[in_from[k]] = 1;
                queue[queued++] = in_from[k];
            }
        }
    }
    // Entries whose every link ends are peeled off from the ends; what stays reaches a loop.
    char *loops = static_cast<char *>(zalloc(n + 1));
    queued = 0;
    for (std::size_t i = 0; i < n; i++) {
        loops[i] = 1;
        if (out_degree[i] == 0)
            queue[queued++] = i;
    }
    for (std::size_t q = 0; q < queued; q++) {
        loops[queue[q]] = 0;
        for (std::size_t k = in_start[queue[q]]; k < in_start[queue[q] + 1]; k++) {
            if (--out_degree[in_from[k]] == 0)
                queue[queued++] = in_from[k];
        }
    }
    for (std::size_t i = 0; i < n; i++)
        loops[i] = loops[i] && !leaves[i];
    std::free(queue);
    std::free(in_from);
    std::free(in_fill);
    std::free(in_start);
    std::free(out_degree);
    std::free(leaves);
    std::free(edges.from);
    std::free(edges.to);
    return loops;
}

void add_refused_everywhere(domain_group *group, const char *user)
{
    char **grown = static_cast<char **>(zalloc((group->refused_count + 1) * sizeof(char *)));
    if (group->refused_count != 0)
        std::memcpy(grown, group->refused_everywhere, group->refused_count * sizeof(char *));
    std::free(group->refused_everywhere);
    group->refused_everywhere = grown;
    group->refused_everywhere[group->refused_count++] = copy_string(user);
}

// An alias that loops through users without a domain alone: routed in the first domain, and when
// that ends in the loop report, the report for each other domain follows from it.
refusal_kind route_loop_once(alias_refusals *refusals, const map_entry *entry, domain_group *group)
{
    route_outcome first;
    route_user(entry->key, group->domains[0], &first);
    if (first.accepted || !is_loop_report(&first)) {
        keep_outcome(refusals, entry, group, 0, &first);
        for (std::size_t d = 1; d < group->count; d++)
            route_alias(refusals, entry, group, d);
        return refusal_of_alias;
    }
    add_refusal(refusals, 0, &first);
    for (std::size_t d = 1; d < group->count; d++) {
        route_outcome outcome;
        loop_report_in(&first, group->domains[d], &outcome);
        add_refusal(refusals, d, &outcome);
    }
    add_refused_everywhere(group, entry->key);
    return refusal_in_one_loop;
}

// Each domain's aliases go first as one message; only a domain where that message would be
// refused, or would reach a target that the MTA's local delivery does not know, has its aliases
// routed one by one to find which. An alias that loops within the domain alone is routed once
// for all the domains, outside that message.
void route_aliases(const char *file, const map_contents *map, const std::size_t *aliases, std::size_t count,
                   domain_group *group)
{
    char *loops = find_domain_free_loops(map);
    const char **users = static_cast<const char **>(zalloc(count * sizeof(char *)));
    std::size_t batched = 0;
    for (std::size_t i = 0; i < count; i++) {
        if (!loops[aliases[i]])
            users[batched++] = map->entries[aliases[i]].key;
    }
    char *suspect = static_cast<char *>(zalloc(group->count));
    for (std::size_t d = 0; d < group->count && batched != 0; d++) {
        suspect[d] = !route_batch(users, batched, group->domains[d]);
        suspect[d] = suspect[d] || (unknown_targets_noted() && table_reaches_unknown_target());
        clear_routing();
    }
    alias_refusals *refusals = start_refusals(file, group);
    for (std::size_t i = 0; i < count; i++) {
        const map_entry *entry = &map->entries[aliases[i]];
        refusal_kind kind = refusal_of_alias;
        if (loops[aliases[i]])
            kind = route_loop_once(refusals, entry, group);
        else {
            for (std::size_t d = 0; d < group->count; d++) {
                if (suspect[d])
                    route_alias(refusals, entry, group, d);
            }
        }
        report_refusals(refusals, entry, entry->key, kind);
    }
    finish_refusals(refusals);
    std::free(suspect);
    std::free(users);
    std::free(loops);
}

void check_alias_map(domain_group *group, long *alias_total, long *routed_total)
{
    char file[4096];
    alias_map_file(file, sizeof file, group->ip);
    map_contents map;
    if (read_map(file, &map) == map_missing)
        return;
    drop_postalias_records(&map);
    group->has_postmaster_alias = find_entry(&map, "postmaster", sizeof "postmaster") != nullptr;
    *alias_total += static_cast<long>(map.count);
    if (!keys_lack_nul(file, &map, group)) {
        std::size_t *routable = static_cast<std::size_t *>(zalloc((map.count + 1) * sizeof(std::size_t)));
        std::size_t count = 0;
        for (std::size_t i = 0; i < map.count; i++) {
            int kind = check_alias_key(file, &map, &map.entries[i]);
            if (kind != 0)
                check_member_forms(file, &map.entries[i], group);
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

void check_alias_maps(host_domains *host, long *alias_total, long *routed_total)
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
    check_local_targets();
    check_unused_alias_maps(host);
    check_postmasters(host);
    check_access(host);
}
