// Checks of the virtual-domain map, and the host's domains grouped by the IP address they live on.
#include "vdcheck/vdcheck.h"

#include "router/router.h"
#include "vdmap/map_open.h"
#include "vdmap/vdmap.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char refusal[] = "(\"Domain not valid for vdrelay\")";

// Both strings are heap copies that each pair owns until group_by_ip moves them into the host's
// groups.
struct domain_ip {
    char *domain;
    char *ip;
};

int compare_by_ip(const void *a, const void *b)
{
    const domain_ip *da = static_cast<const domain_ip *>(a);
    const domain_ip *db = static_cast<const domain_ip *>(b);
    int r = std::strcmp(da->ip, db->ip);
    return r != 0 ? r : std::strcmp(da->domain, db->domain);
}

// A key vdrelay can look up is an address's domain: lower case, no NUL, not empty, and short
// enough to follow an '@' in an address of at most 128 characters. 1 when it is one.
int check_domain_key(const char *file, const map_contents *map, const map_entry *entry)
{
    // This case comes before the general NUL test, which would also catch it and give a less
    // useful finding. For "a.example" plus a NUL, key_len is 10 and the twin is looked up with 9
    // bytes. If the twin exists mail still gets through, hence a warning; without it mail is
    // refused, hence an error.
    if (ends_in_nul(entry) && !holds_nul(entry->key, entry->key_len - 1)) {
        const char *domain = entry->key;
        if (find_entry(map, entry->key, entry->key_len - 1) != nullptr)
            report(severity_warning, file, entry,
                   "the key ends in a NUL byte; vdrelay never finds it and uses the entry for %s", domain);
        else
            report(severity_error, file, entry,
                   "the key ends in a NUL byte; vdrelay never finds it and refuses mail to %s %s", domain, refusal);
        return 0;
    }
    if (holds_nul(entry->key, entry->key_len)) {
        report(severity_error, file, entry, "the key holds a NUL byte; vdrelay can never look it up");
        return 0;
    }
    if (entry->key_len == 0) {
        report(severity_warning, file, entry, "the key is empty; vdrelay never looks up an empty domain");
        return 0;
    }
    // The lowered copy serves the lookup and the message, so it is freed only after the report.
    if (holds_upper(entry->key, entry->key_len)) {
        char *lower = lowered_copy(entry->key, entry->key_len);
        if (find_entry(map, lower, entry->key_len) != nullptr)
            report(severity_warning, file, entry,
                   "the key has upper case; vdrelay lower-cases domains and uses the entry for %s", lower);
        else
            report(severity_error, file, entry,
                   "the key has upper case; vdrelay lower-cases domains, looks up %s and refuses mail to it %s", lower,
                   refusal);
        std::free(lower);
        return 0;
    }
    // The '@' takes one character itself, hence >= and not >: with a limit of 128, a domain of 127
    // characters passes and one of 128 does not.
    if (entry->key_len >= address_max) {
        report(severity_warning, file, entry,
               "the domain has %zu characters; an address of at most %zu characters cannot name it", entry->key_len,
               address_max);
        return 0;
    }
    // Whatever this reports, the key still counts as one that can be looked up.
    warn_of_comment_key(file, entry);
    return 1;
}

// The IP address vdrelay reads for a domain, or null after a finding.
const char *check_domain_value(const char *file, const map_entry *entry)
{
    // From here on entry->key is used as a C string, which holds only because check_domain_key has
    // already turned away keys with a NUL inside. Call this function after that one returned 1.
    if (entry->value_len > lookup_value_max) {
        report(severity_error, file, entry,
               "the value has %zu bytes, over the map limit of %zu; vdrelay refuses mail to %s %s", entry->value_len,
               lookup_value_max, entry->key, refusal);
        return nullptr;
    }
    // The address comes from the lookup and not from entry->value, so the checks below judge the
    // text that a lookup yields. The caller copies the result before it looks up the next domain.
    const char *ip = vdomain_lookup(entry->key);
    // This stands before the null test so that a map that failed to read is not reported as a
    // fault of this domain.
    stop_unless_maps_read();
    if (ip == nullptr) {
        report(severity_error, file, entry, "vdrelay cannot look the domain up; it refuses mail to %s %s", entry->key,
               refusal);
        return nullptr;
    }
    std::size_t ip_len = std::strlen(ip);
    if (ip_len > ip_text_max) {
        report(severity_error, file, entry,
               "the IP address text has %zu characters, over vdrelay's limit of %zu; vdrelay refuses all mail to %s "
               "(\"Ip address too long for ...\")",
               ip_len, ip_text_max, entry->key);
        return nullptr;
    }
    if (first_byte_unfit_for_directory(ip) != nullptr) {
        // Room for four characters per byte of the address and three more, which is enough because
        // longer texts returned above.
        char shown[4 * ip_text_max + 3];
        quote_text(shown, sizeof shown, ip);
        report(severity_error, file, entry,
               "the IP address text %s holds a byte no directory name is meant to hold; vdrelay looks for the aliases "
               "of %s in a directory of that name and routes mail to %s without the aliases meant for it",
               shown, entry->key, entry->key);
    } else if (ip_len == 0)
        report(severity_warning, file, entry, "the IP address is empty; vdrelay looks for its aliases right below %s",
               map_root);
    else if (ip_len + 1 < entry->value_len)
        report(severity_warning, file, entry, "the value holds a NUL byte; vdrelay reads only the IP address %s", ip);
    return ip;
}

// Sorted by IP address, the pairs of one address stand together and make one group.
void group_by_ip(domain_ip *pairs, std::size_t count, host_domains *host)
{
    if (count > 1)
        std::qsort(pairs, count, sizeof *pairs, compare_by_ip);
    // There can be at most one group per pair, and the extra element keeps the size above zero for
    // an empty map. host->count is used as the next free index, so it must be 0 on entry, as
    // check_domain_map sets it.
    host->groups = static_cast<domain_group *>(zalloc((count + 1) * sizeof(domain_group)));
    host->domain_total = count;
    for (std::size_t first = 0; first < count;) {
        std::size_t end = first + 1;
        while (end < count && std::strcmp(pairs[end].ip, pairs[first].ip) == 0)
            std::free(pairs[end++].ip);
        domain_group *group = &host->groups[host->count++];
        group->ip = pairs[first].ip;
        group->count = end - first;
        group->domains = static_cast<char **>(zalloc(group->count * sizeof(char *)));
        // The domain pointers are moved, not copied, so the caller frees the array of pairs but
        // not its strings.
        for (std::size_t i = first; i < end; i++)
            group->domains[i - first] = pairs[i].domain;
        first = end;
    }
}

// What add_list hands to the item writers below through its untyped pointer. Each number in
// missing is an index into group->domains: with missing {0, 2}, item 1 is the group's third
// domain.
struct postmaster_items {
    const domain_group *group;
    const std::size_t *missing;
};

void add_domain_item(text_buffer *text, std::size_t i, const void *items)
{
    const postmaster_items *list = static_cast<const postmaster_items *>(items);
    text_add(text, "%s", list->group->domains[list->missing[i]]);
}

void add_postmaster_item(text_buffer *text, std::size_t i, const void *items)
{
    const postmaster_items *list = static_cast<const postmaster_items *>(items);
    text_add(text, "postmaster@%s", list->group->domains[list->missing[i]]);
}

// A domain whose IP address text no directory name is meant to hold has its error already: the
// aliases meant for it never apply.
void check_group_postmasters(const domain_group *group)
{
    // The flag covers the whole group, since domains on one address share its aliases. It must be
    // set before check_postmasters runs, or the domains are judged on their virtual users alone.
    if (group->has_postmaster_alias || first_byte_unfit_for_directory(group->ip) != nullptr)
        return;
    std::size_t *missing = static_cast<std::size_t *>(zalloc((group->count + 1) * sizeof(std::size_t)));
    std::size_t count = 0;
    for (std::size_t d = 0; d < group->count; d++) {
        // Without the alias, each domain needs a postmaster user of its own.
        int has_user = vuser_lookup("postmaster", group->domains[d]) != nullptr;
        stop_unless_maps_read();
        if (!has_user)
            missing[count++] = d;
    }
    // One finding covers the group, however many domains lack a postmaster. It names the alias map
    // of the address and no entry, because what it reports is an absence.
    if (count != 0) {
        char file[4096];
        alias_map_file(file, sizeof file, group->ip);
        postmaster_items items{group, missing};
        text_buffer text{nullptr, 0, 0};
        text_add(&text, "neither this map nor the virtual-user map has a postmaster for ");
        add_list(&text, count, add_domain_item, &items, "domains");
        text_add(&text, "; vdrelay refuses mail to ");
        add_list(&text, count, add_postmaster_item, &items, "domains");
        text_add(&text, ", which RFC 5321 wants every domain to accept");
        report(severity_warning, file, nullptr, "%s", text_of(&text));
        text_free(&text);
    }
    std::free(missing);
}

} // namespace

void check_postmasters(const host_domains *host)
{
    // The group check reports nothing but warnings, so with findings silenced its lookups would be
    // wasted.
    if (findings_silent)
        return;
    for (std::size_t i = 0; i < host->count; i++)
        check_group_postmasters(&host->groups[i]);
}

void check_domain_map(host_domains *host)
{
    *host = host_domains{nullptr, 0, 0};
    char file[4096];
    map_path(file, sizeof file, domain_map_name);
    map_contents map;
    // The host was emptied above, so after this return it has no groups and loops over them do
    // nothing.
    if (read_map(file, &map) == map_missing) {
        note_missing_map();
        report(severity_error, file, nullptr, "the map file is missing; vdrelay refuses every recipient %s", refusal);
        return;
    }
    domain_ip *pairs = static_cast<domain_ip *>(zalloc((map.count + 1) * sizeof(domain_ip)));
    std::size_t count = 0;
    for (std::size_t i = 0; i < map.count; i++) {
        const map_entry *entry = &map.entries[i];
        if (!check_domain_key(file, &map, entry))
            continue;
        const char *ip = check_domain_value(file, entry);
        if (ip == nullptr)
            continue;
        // Both texts are copied because they must outlive this round: the address the next lookup,
        // the key the free_map below.
        pairs[count].ip = copy_string(ip);
        pairs[count].domain = copy_string(entry->key);
        count++;
    }
    group_by_ip(pairs, count, host);
    // Only the array goes; its strings now belong to the host's groups or were freed as
    // duplicates.
    std::free(pairs);
    free_map(&map);
}
