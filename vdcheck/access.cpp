// "--user": the map files and folders on the way to them that vdrelay, run as a given user, could not open.
#include "vdcheck/vdcheck.h"

#include "router/router.h"
#include "vdmap/map_open.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr int want_read = 4;
constexpr int want_search = 1;
constexpr int symlink_hops_max = 40; // as the kernel's own bound on links in one path
constexpr std::size_t path_size = PATH_MAX;

// The user the MTA runs vdrelay as. Postfix's pipe(8) and Exim's pipe transport (unless its
// initgroups is set) start the command with the user's primary group alone, so the other
// groups of the user count only for telling why access works by hand but not under the MTA.
struct pipe_user {
    const char *name;
    uid_t uid;
    gid_t gid;
    gid_t *groups; // every group of the user, the primary one included
    int group_count;
};

pipe_user checked_user;
int access_failures;

int fits(int length, std::size_t size)
{
    return length >= 0 && static_cast<std::size_t>(length) < size;
}

// A text cut at its buffer's end is still a finding's text; the call only takes the length.
void cut_to_fit(int) {}

// A POSIX access ACL as Linux stores it in its extended attribute: a version word, then entries
// of a tag, the permission bits and an id, little-endian.
constexpr std::size_t acl_header_size = 4;
constexpr std::size_t acl_entry_size = 8;
constexpr std::uint32_t acl_version = 2;
enum acl_tag : std::uint16_t {
    acl_user_obj = 0x01,
    acl_user = 0x02,
    acl_group_obj = 0x04,
    acl_group = 0x08,
    acl_mask = 0x10,
    acl_other = 0x20
};

struct acl_entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};

struct access_acl {
    acl_entry entries[64];
    int count;
};

std::uint32_t little_endian(const unsigned char *bytes, std::size_t size)
{
    std::uint32_t word = 0;
    for (std::size_t i = size; i > 0; i--)
        word = (word << 8) | bytes[i - 1];
    return word;
}

// 1 when path has an access ACL beyond its mode bits, read into acl.
int read_acl(const char *path, access_acl *acl)
{
    unsigned char raw[acl_header_size + sizeof acl->entries / sizeof acl->entries[0] * acl_entry_size];
    ssize_t size = lgetxattr(path, "system.posix_acl_access", raw, sizeof raw);
    acl->count = 0;
    if (size < static_cast<ssize_t>(acl_header_size) || little_endian(raw, 4) != acl_version)
        return 0;
    for (std::size_t at = acl_header_size; at + acl_entry_size <= static_cast<std::size_t>(size);
         at += acl_entry_size) {
        acl_entry *entry = &acl->entries[acl->count++];
        entry->tag = static_cast<std::uint16_t>(little_endian(raw + at, 2));
        entry->perm = static_cast<std::uint16_t>(little_endian(raw + at + 2, 2));
        entry->id = little_endian(raw + at + 4, 4);
    }
    return acl->count != 0;
}

// The mode bits as an ACL of three entries, so that one rule judges both.
void mode_acl(const struct stat &st, access_acl *acl)
{
    acl->count = 3;
    acl->entries[0] = acl_entry{acl_user_obj, static_cast<std::uint16_t>((st.st_mode >> 6) & 7), 0};
    acl->entries[1] = acl_entry{acl_group_obj, static_cast<std::uint16_t>((st.st_mode >> 3) & 7), 0};
    acl->entries[2] = acl_entry{acl_other, static_cast<std::uint16_t>(st.st_mode & 7), 0};
}

int in_groups(gid_t gid, const gid_t *groups, int count)
{
    for (int i = 0; i < count; i++) {
        if (groups[i] == gid)
            return 1;
    }
    return 0;
}

// The kernel's rule: the owner's entry for the owner, a named user's entry and the mask for that
// user, then any group entry of a group the process has (with the mask), else the others'.
int acl_allows(const access_acl *acl, const struct stat &st, const gid_t *groups, int group_count, int want)
{
    std::uint16_t mask = 7;
    for (int i = 0; i < acl->count; i++) {
        if (acl->entries[i].tag == acl_mask)
            mask = acl->entries[i].perm;
    }
    if (checked_user.uid == st.st_uid) {
        for (int i = 0; i < acl->count; i++) {
            if (acl->entries[i].tag == acl_user_obj)
                return (acl->entries[i].perm & want) == want;
        }
        return 0;
    }
    for (int i = 0; i < acl->count; i++) {
        if (acl->entries[i].tag == acl_user && acl->entries[i].id == checked_user.uid)
            return (acl->entries[i].perm & mask & want) == want;
    }
    int in_group_class = 0;
    for (int i = 0; i < acl->count; i++) {
        const acl_entry &entry = acl->entries[i];
        gid_t gid = entry.tag == acl_group_obj ? st.st_gid : static_cast<gid_t>(entry.id);
        if ((entry.tag != acl_group_obj && entry.tag != acl_group) || !in_groups(gid, groups, group_count))
            continue;
        in_group_class = 1;
        if ((entry.perm & mask & want) == want)
            return 1;
    }
    if (in_group_class)
        return 0;
    for (int i = 0; i < acl->count; i++) {
        if (acl->entries[i].tag == acl_other)
            return (acl->entries[i].perm & want) == want;
    }
    return 0;
}

// How the user stands to one file or folder.
enum access_kind { access_granted, access_denied, access_by_other_group };

struct access_verdict {
    access_kind kind;
    int has_acl;
    gid_t granting_group; // for access_by_other_group
};

access_verdict judge(const char *path, const struct stat &st, int want)
{
    access_verdict verdict{access_granted, 0, 0};
    if (checked_user.uid == 0)
        return verdict;
    access_acl acl;
    verdict.has_acl = read_acl(path, &acl);
    if (!verdict.has_acl)
        mode_acl(st, &acl);
    if (acl_allows(&acl, st, &checked_user.gid, 1, want))
        return verdict;
    verdict.kind = access_denied;
    for (int i = 0; i < checked_user.group_count; i++) {
        if (acl_allows(&acl, st, &checked_user.groups[i], 1, want)) {
            verdict.kind = access_by_other_group;
            verdict.granting_group = checked_user.groups[i];
            break;
        }
    }
    return verdict;
}

// What vdrelay cannot do without a map: the broadest of the maps behind one file or folder.
struct blocked_scope {
    int every_message;
    int virtual_users;
    const domain_group *first_group; // alias maps: the first group and the domains of all
    std::size_t alias_domains;
};

struct blocked_path {
    char *path;
    int is_folder;
    struct stat st; // its mode, owner and group
    access_verdict verdict;
    char *first_map; // the first map it stands in the way of
    int more_maps;
    blocked_scope scope;
};

blocked_path *blocked;
std::size_t blocked_count;
std::size_t blocked_room;

void name_of_user(uid_t uid, char *buffer, std::size_t size)
{
    const passwd *pw = getpwuid(uid);
    if (pw != nullptr)
        std::snprintf(buffer, size, "%s", pw->pw_name);
    else
        std::snprintf(buffer, size, "%lu", static_cast<unsigned long>(uid));
}

void name_of_group(gid_t gid, char *buffer, std::size_t size)
{
    const group *gr = getgrgid(gid);
    if (gr != nullptr)
        std::snprintf(buffer, size, "%s", gr->gr_name);
    else
        std::snprintf(buffer, size, "%lu", static_cast<unsigned long>(gid));
}

void widen(blocked_scope *scope, const blocked_scope &more)
{
    scope->every_message |= more.every_message;
    scope->virtual_users |= more.virtual_users;
    if (scope->first_group == nullptr)
        scope->first_group = more.first_group;
    scope->alias_domains += more.alias_domains;
}

void note_blocked(const char *path, int is_folder, const struct stat &st, const access_verdict &verdict,
                  const char *map, const blocked_scope &scope)
{
    for (std::size_t i = 0; i < blocked_count; i++) {
        if (std::strcmp(blocked[i].path, path) == 0) {
            blocked[i].more_maps++;
            widen(&blocked[i].scope, scope);
            return;
        }
    }
    if (blocked_count == blocked_room) {
        std::size_t room = blocked_room != 0 ? blocked_room * 2 : 8;
        blocked_path *grown = static_cast<blocked_path *>(zalloc(room * sizeof *grown));
        if (blocked_count != 0)
            std::memcpy(grown, blocked, blocked_count * sizeof *grown);
        std::free(blocked);
        blocked = grown;
        blocked_room = room;
    }
    blocked_path *entry = &blocked[blocked_count++];
    entry->path = copy_string(path);
    entry->is_folder = is_folder;
    entry->st = st;
    entry->verdict = verdict;
    entry->first_map = copy_string(map);
    entry->scope = scope;
}

// "." stays and ".." goes up from cur, once cur may be searched; rest moves on to after. 0 for
// any other name.
int dot_name(const char *name, std::size_t name_len, const char *after, char *cur, struct stat *cur_st, char *rest)
{
    if (name_len == 0 || name_len > 2 || std::strncmp(name, "..", name_len) != 0)
        return 0;
    if (name_len == 2) {
        char *slash = std::strrchr(cur, '/');
        *(slash == cur ? slash + 1 : slash) = '\0';
        if (stat(cur, cur_st) != 0)
            std::snprintf(cur, path_size, "/");
    }
    std::memmove(rest, after, std::strlen(after) + 1);
    return 1;
}

// Follows the path one name at a time, as the kernel does for vdrelay's open: every folder on the
// way must let the user search it, and the map file let the user read it. A name that does not
// exist ends the walk: vdrelay takes a missing map for no entries, which the other checks judge.
void walk_to(const char *map, const char *path, const blocked_scope &scope)
{
    char rest[path_size];
    char cur[path_size];
    std::snprintf(rest, sizeof rest, "%s", path);
    std::snprintf(cur, sizeof cur, "/");
    struct stat cur_st {};
    if (stat("/", &cur_st) != 0)
        return;
    for (int hops = 0; hops <= symlink_hops_max;) {
        const char *name = rest;
        while (*name == '/')
            name++;
        std::size_t name_len = std::strcspn(name, "/");
        const char *after = name + name_len;
        while (*after == '/')
            after++;
        access_verdict entered = judge(cur, cur_st, want_search);
        if (entered.kind != access_granted) {
            note_blocked(cur, 1, cur_st, entered, map, scope);
            return;
        }
        // The folders walked so far hold no link, so "." and ".." name what they say.
        if (dot_name(name, name_len, after, cur, &cur_st, rest))
            continue;
        char next[path_size];
        if (!fits(std::snprintf(next, sizeof next, "%s%s%.*s", cur, std::strcmp(cur, "/") == 0 ? "" : "/",
                                static_cast<int>(name_len), name),
                  sizeof next))
            return;
        struct stat st {};
        if (lstat(next, &st) != 0)
            return;
        if (S_ISLNK(st.st_mode)) {
            char link[path_size];
            ssize_t len = readlink(next, link, sizeof link - 1);
            if (len < 0)
                return;
            link[len] = '\0';
            char joined[path_size];
            if (!fits(std::snprintf(joined, sizeof joined, "%s%s%s%s%s", link[0] == '/' ? "" : cur,
                                    link[0] == '/' ? "" : "/", link, *after != '\0' ? "/" : "", after),
                      sizeof joined))
                return;
            std::memcpy(rest, joined, sizeof rest);
            std::snprintf(cur, sizeof cur, "/");
            stat("/", &cur_st);
            hops++;
            continue;
        }
        if (*after == '\0') {
            access_verdict read = judge(next, st, want_read);
            if (read.kind != access_granted)
                note_blocked(next, 0, st, read, map, scope);
            return;
        }
        if (!S_ISDIR(st.st_mode))
            return;
        std::snprintf(cur, sizeof cur, "%s", next);
        std::memmove(rest, after, std::strlen(after) + 1);
        cur_st = st;
    }
}

void walk_map(const char *map, const blocked_scope &scope)
{
    char absolute[path_size];
    char cwd[path_size];
    int length = 0;
    if (map[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr)
        length = std::snprintf(absolute, sizeof absolute, "%s/%s", cwd, map);
    else
        length = std::snprintf(absolute, sizeof absolute, "%s", map);
    // A path too long for the system is none vdrelay can open either; the map check stops there.
    if (fits(length, sizeof absolute))
        walk_to(map, absolute, scope);
}

void describe_scope(const blocked_scope &scope, char *buffer, std::size_t size)
{
    if (scope.every_message) {
        std::snprintf(buffer, size, "every message");
        return;
    }
    char domains[320] = "";
    if (scope.first_group != nullptr && scope.alias_domains > 1)
        std::snprintf(domains, sizeof domains, "%s and %zu more domains", scope.first_group->domains[0],
                      scope.alias_domains - 1);
    else if (scope.first_group != nullptr)
        std::snprintf(domains, sizeof domains, "%s", scope.first_group->domains[0]);
    if (scope.virtual_users && domains[0] != '\0')
        std::snprintf(buffer, size, "every message that reaches a virtual user, and every message to %s", domains);
    else if (scope.virtual_users)
        std::snprintf(buffer, size, "every message that reaches a virtual user");
    else
        std::snprintf(buffer, size, "every message to %s", domains);
}

void report_blocked(const blocked_path *entry)
{
    char scope[512];
    describe_scope(entry->scope, scope, sizeof scope);
    char owner[64];
    char group_name[64];
    char granting[64];
    name_of_user(entry->st.st_uid, owner, sizeof owner);
    name_of_group(entry->st.st_gid, group_name, sizeof group_name);
    name_of_group(entry->verdict.granting_group, granting, sizeof granting);
    const char *what = entry->is_folder ? "this folder" : "this map";
    const char *name = checked_user.name;
    char how[256];
    if (entry->verdict.kind == access_denied)
        cut_to_fit(std::snprintf(how, sizeof how, "cannot %s %s", entry->is_folder ? "enter" : "read", what));
    else
        cut_to_fit(std::snprintf(how, sizeof how, "%s %s only as a member of group %s",
                                 entry->is_folder ? "enters" : "reads", what, granting));
    const char *mta_note =
        entry->verdict.kind == access_denied ? "" : ", a group that vdrelay does not have when the MTA runs it";
    char way[map_path_max + 64] = "";
    if (entry->is_folder && entry->more_maps != 0)
        cut_to_fit(std::snprintf(way, sizeof way, ", on the way to %s and %d more map%s", entry->first_map,
                                 entry->more_maps, entry->more_maps == 1 ? "" : "s"));
    else if (entry->is_folder)
        cut_to_fit(std::snprintf(way, sizeof way, ", on the way to %s", entry->first_map));
    report(severity_error, entry->path, nullptr,
           "the user %s %s (mode %04o%s, owner %s, group %s)%s%s; vdrelay run as %s defers %s (exit 75) until it can",
           name, how, static_cast<unsigned>(entry->st.st_mode & 07777),
           entry->verdict.has_acl ? " and an access ACL" : "", owner, group_name, mta_note, way, name, scope);
}

} // namespace

int select_user(const char *name)
{
    const passwd *pw = getpwnam(name);
    if (pw == nullptr)
        return 0;
    checked_user.name = name;
    checked_user.uid = pw->pw_uid;
    checked_user.gid = pw->pw_gid;
    int count = 16;
    for (;;) {
        std::free(checked_user.groups);
        checked_user.groups = static_cast<gid_t *>(zalloc(static_cast<std::size_t>(count) * sizeof(gid_t)));
        int room = count;
        if (getgrouplist(name, pw->pw_gid, checked_user.groups, &count) >= 0)
            break;
        if (count <= room)
            count = room * 2;
    }
    checked_user.group_count = count;
    return 1;
}

const char *selected_user()
{
    return checked_user.name;
}

void check_access(const host_domains *host)
{
    if (checked_user.name == nullptr)
        return;
    char file[map_path_max];
    map_path(file, sizeof file, domain_map_name);
    walk_map(file, blocked_scope{1, 0, nullptr, 0});
    map_path(file, sizeof file, user_map_name);
    walk_map(file, blocked_scope{0, 1, nullptr, 0});
    for (std::size_t i = 0; i < host->count; i++) {
        alias_map_file(file, sizeof file, host->groups[i].ip);
        walk_map(file, blocked_scope{0, 0, &host->groups[i], host->groups[i].count});
    }
    for (std::size_t i = 0; i < blocked_count; i++) {
        report_blocked(&blocked[i]);
        std::free(blocked[i].path);
        std::free(blocked[i].first_map);
    }
    access_failures += static_cast<int>(blocked_count);
    std::free(blocked);
    blocked = nullptr;
    blocked_count = 0;
    blocked_room = 0;
}

int access_failure_count()
{
    return access_failures;
}
