// The list of every address vdrelay would deliver now, for the MTA's table of valid recipients.
#include "vdcheck/vdcheck.h"

#include "router/router.h"
#include "vdmap/map_open.h"
#include "vdmap/vdmap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One line of the MTA's table holds one address as its key: a blank or a control byte would
// cut it or end the line early. An empty user would make "@domain", which Postfix's tables
// take for every address of the domain.
int fits_a_line(const char *user)
{
    if (*user == '\0')
        return 0;
    for (; *user != '\0'; user++) {
        unsigned char c = static_cast<unsigned char>(*user);
        if (c <= ' ' || c == 0x7f)
            return 0;
    }
    return 1;
}

void add_address(text_list *list, const char *user, const char *domain)
{
    if (!fits_a_line(user))
        return;
    add_text(list, user_at_domain(user, domain));
}

// Mail arrives lower-cased: only a key in lower case, without NUL, is ever looked up as it stands.
int reachable_text(const char *bytes, std::size_t len)
{
    return len != 0 && !holds_nul(bytes, len) && !holds_upper(bytes, len);
}

// The user map's keys as "domain\0user", sorted, so that the users of one domain stand together.
int read_users(text_list *users)
{
    char file[4096];
    map_path(file, sizeof file, user_map_name);
    map_contents map;
    if (read_map(file, &map) != map_ok) {
        free_map(&map);
        return 0;
    }
    for (std::size_t i = 0; i < map.count; i++) {
        const map_entry *entry = &map.entries[i];
        const char *at = static_cast<const char *>(std::memchr(entry->key, '@', entry->key_len));
        if (at == nullptr || entry->key_len > lookup_value_max || !reachable_text(entry->key, entry->key_len))
            continue;
        std::size_t user_len = static_cast<std::size_t>(at - entry->key);
        std::size_t domain_len = entry->key_len - user_len - 1;
        char *item = static_cast<char *>(zalloc(entry->key_len + 1));
        std::memcpy(item, at + 1, domain_len);
        std::memcpy(item + domain_len + 1, entry->key, user_len);
        add_text(users, item);
    }
    free_map(&map);
    // Within a domain the order does not matter; strcmp stops at the NUL after the domain.
    if (users->count > 1)
        std::qsort(users->items, users->count, sizeof(char *), compare_text);
    return 1;
}

// The users of this domain: the first index and the count.
std::size_t users_of(const text_list *users, const char *domain, std::size_t *first)
{
    std::size_t low = 0;
    std::size_t high = users->count;
    while (low < high) {
        std::size_t mid = low + (high - low) / 2;
        if (std::strcmp(users->items[mid], domain) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    *first = low;
    std::size_t end = low;
    while (end < users->count && std::strcmp(users->items[end], domain) == 0)
        end++;
    return end - low;
}

// The check found them in the map's order of keys, which is strcmp's.
int refused_everywhere(const domain_group *group, const char *user)
{
    return group->refused_count != 0 && std::bsearch(&user, group->refused_everywhere, group->refused_count,
                                                     sizeof(char *), compare_text) != nullptr;
}

// The alias keys of one IP address that mail can reach, without their NUL, but those that the
// check of the tree found refused in every domain of the address. A missing map holds no aliases.
void read_alias_users(const domain_group *group, text_list *aliases)
{
    char file[4096];
    alias_map_file(file, sizeof file, group->ip);
    map_contents map;
    if (read_map(file, &map) == map_missing)
        return;
    for (std::size_t i = 0; i < map.count; i++) {
        const map_entry *entry = &map.entries[i];
        if (!ends_in_nul(entry) || !reachable_text(entry->key, entry->key_len - 1) ||
            std::memchr(entry->key, '@', entry->key_len) != nullptr || refused_everywhere(group, entry->key))
            continue;
        add_text(aliases, copy_string(entry->key));
    }
    free_map(&map);
}

// 1 when mail to user@domain, alone, is handed to sendmail.
int delivers(const char *user, const char *domain)
{
    route_outcome outcome;
    route_user(user, domain, &outcome);
    clear_routing();
    return outcome.accepted;
}

// The aliases of the domain's IP address and the domain's users go first as one message: when
// that is handed on, so is each of them alone, to a part of its recipients. Otherwise each is
// routed alone.
void list_domain(const char *domain, const text_list *aliases, const char *const *users, std::size_t user_count,
                 text_list *found)
{
    std::size_t count = aliases->count + user_count;
    if (count == 0)
        return;
    const char **names = static_cast<const char **>(zalloc(count * sizeof(char *)));
    for (std::size_t i = 0; i < aliases->count; i++)
        names[i] = aliases->items[i];
    for (std::size_t i = 0; i < user_count; i++)
        names[aliases->count + i] = users[i] + std::strlen(users[i]) + 1;
    int all = route_batch(names, count, domain);
    clear_routing();
    for (std::size_t i = 0; i < count; i++) {
        if (all || delivers(names[i], domain))
            add_address(found, names[i], domain);
    }
    std::free(names);
}

void list_group(const domain_group *group, const text_list *users, text_list *found)
{
    text_list aliases{nullptr, 0, 0};
    read_alias_users(group, &aliases);
    for (std::size_t d = 0; d < group->count; d++) {
        std::size_t first = 0;
        std::size_t count = users_of(users, group->domains[d], &first);
        list_domain(group->domains[d], &aliases, users->items + first, count, found);
    }
    free_texts(&aliases);
}

// Sorted bytewise, as "LC_ALL=C sort -u" sorts, each address once.
int print_addresses(text_list *found)
{
    if (found->count > 1)
        std::qsort(found->items, found->count, sizeof(char *), compare_text);
    for (std::size_t i = 0; i < found->count; i++) {
        if (i == 0 || std::strcmp(found->items[i], found->items[i - 1]) != 0)
            std::printf("%s\n", found->items[i]);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "vdcheck: cannot write the list: %s\n", std::strerror(errno));
        return 0;
    }
    return 1;
}

int cannot_read()
{
    std::fputs("vdcheck: a map cannot be read; no list is printed (vdcheck without options tells which)\n", stderr);
    return 2;
}

// vdrelay run as that user would defer the mail that needs those maps: a list would not be what
// it delivers now.
int pipe_user_cannot_read()
{
    std::fprintf(stderr,
                 "vdcheck: vdrelay run as %s cannot read every map it needs; no list is printed (vdcheck --user %s "
                 "tells which)\n",
                 selected_user(), selected_user());
    return 2;
}

} // namespace

int list_recipients()
{
    findings_silent = 1;
    host_domains host;
    tree_totals totals;
    check_maps(&host, &totals);
    if (missing_map_count() != 0)
        return cannot_read();
    if (access_failure_count() != 0)
        return pipe_user_cannot_read();
    text_list users{nullptr, 0, 0};
    text_list found{nullptr, 0, 0};
    // A user map gone by the second reading gives no list either: nothing is printed before
    // every map has been read.
    if (!read_users(&users))
        return cannot_read();
    for (std::size_t g = 0; g < host.count; g++)
        list_group(&host.groups[g], &users, &found);
    free_texts(&users);
    if (!print_addresses(&found))
        return 2;
    free_texts(&found);
    return error_count() != 0 ? 1 : 0;
}
