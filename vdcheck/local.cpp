// The host's own local names, for the targets that vdrelay hands to sendmail without a domain.
#include "vdcheck/vdcheck.h"

#include "router/router.h"
#include "vdmap/map_open.h"
#include "vdmap/vdmap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>

namespace {

// A target without '@' of the virtual-user map, and the key that maps to it.
struct target_note {
    char *target;
    char *key;
};

// A target that the MTA's local delivery does not know, and the addresses whose mail reaches it.
struct unknown_target {
    char *name;
    char *first_key;
    text_list addresses;
};

const char *aliases_path = VDCHECK_LOCAL_ALIASES;
int aliases_named; // "--local-aliases" named the file, which must then be there
int left_out;      // "--no-local-check"
int names_loaded;
int passwd_read;
char load_failure[256]; // why the aliases file could not be read; empty when it was
int failure_told;
text_list alias_keys;   // lower-cased, sorted
text_list passwd_names; // as the passwd database enumerates them, sorted

target_note *notes;
std::size_t note_count;
std::size_t note_room;

unknown_target *unknowns; // by name
std::size_t unknown_count;

void add_name(text_list *list, const char *name, std::size_t len)
{
    char *copy = static_cast<char *>(zalloc(len + 1));
    std::memcpy(copy, name, len);
    add_text(list, copy);
}

void sort_names(text_list *list)
{
    if (list->count > 1)
        std::qsort(list->items, list->count, sizeof(char *), compare_text);
}

int has_name(const text_list *list, const char *name)
{
    return list->count != 0 && std::bsearch(&name, list->items, list->count, sizeof(char *), compare_text) != nullptr;
}

// aliases(5), as Postfix's postalias and Exim's lsearch read it: a line that begins with white
// space continues the one before, a line whose first other byte is '#' is a comment, and the key
// runs to the ':' (or white space), or is quoted. Keys are compared in lower case.
void add_alias_key(const char *line)
{
    const char *key = line;
    if (*key == ' ' || *key == '\t' || *key == '#' || *key == '\r' || *key == '\n' || *key == '\0')
        return;
    std::size_t len = 0;
    if (*key == '"') {
        key++;
        len = std::strcspn(key, "\"");
        if (key[len] != '"')
            return;
    } else
        len = std::strcspn(key, ": \t\r\n");
    if (len == 0)
        return;
    add_name(&alias_keys, key, len);
    lowercase(alias_keys.items[alias_keys.count - 1]);
}

// Only the start of a line can hold a key: the rest of a line longer than the buffer is skipped.
void read_alias_keys(std::FILE *file)
{
    char line[4096];
    int at_line_start = 1;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::size_t len = std::strlen(line);
        if (at_line_start)
            add_alias_key(line);
        at_line_start = len != 0 && line[len - 1] == '\n';
    }
}

void read_passwd_names()
{
    setpwent();
    for (const passwd *pw = getpwent(); pw != nullptr; pw = getpwent())
        add_name(&passwd_names, pw->pw_name, std::strlen(pw->pw_name));
    endpwent();
    sort_names(&passwd_names);
}

// Read once, on the first need. The host's aliases file may well not exist (no MTA keeps one);
// one that was named must.
void load_local_names()
{
    if (names_loaded)
        return;
    names_loaded = 1;
    std::FILE *file = std::fopen(aliases_path, "re");
    if (file == nullptr) {
        if (errno != ENOENT || aliases_named)
            std::snprintf(load_failure, sizeof load_failure, "%s", std::strerror(errno));
    } else {
        errno = 0;
        read_alias_keys(file);
        if (std::ferror(file))
            std::snprintf(load_failure, sizeof load_failure, "%s", std::strerror(errno != 0 ? errno : EIO));
        std::fclose(file);
    }
    sort_names(&alias_keys);
}

// A user that getpwnam cannot look up now (a directory server away, say) is taken as known: a
// warning must rest on an answer.
int is_user(const char *name)
{
    // The passwd database is enumerated once, on the first name asked, so that a host of many
    // users is not searched anew for each target; a name it does not list is still asked (a
    // source may not enumerate).
    if (!passwd_read) {
        passwd_read = 1;
        read_passwd_names();
    }
    if (has_name(&passwd_names, name))
        return 1;
    errno = 0;
    if (getpwnam(name) != nullptr)
        return 1;
    int cause = errno;
    return cause != 0 && cause != ENOENT && cause != ESRCH && cause != EBADF && cause != EPERM;
}

int is_known(const char *name)
{
    return has_name(&alias_keys, name) || is_user(name);
}

// As the MTA's local delivery looks the name up: folded to lower case, whole, then, with the
// extension rule of "-x", without its extension.
int knows_name(const char *target)
{
    char *name = copy_string(target);
    lowercase(name);
    int known = is_known(name);
    std::size_t base = user_base_length(name);
    if (!known && base < std::strlen(name)) {
        name[base] = '\0';
        known = is_known(name);
    }
    std::free(name);
    return known;
}

// 1 when targets are judged: the check is not left out and the aliases file could be read.
int judging()
{
    if (left_out || findings_silent)
        return 0;
    load_local_names();
    return load_failure[0] == '\0';
}

int compare_notes(const void *a, const void *b)
{
    const target_note *na = static_cast<const target_note *>(a);
    const target_note *nb = static_cast<const target_note *>(b);
    int r = std::strcmp(na->target, nb->target);
    return r != 0 ? r : std::strcmp(na->key, nb->key);
}

int compare_unknown_name(const void *key, const void *item)
{
    return std::strcmp(static_cast<const char *>(key), static_cast<const unknown_target *>(item)->name);
}

unknown_target *find_unknown(const char *name)
{
    if (unknown_count == 0)
        return nullptr;
    return static_cast<unknown_target *>(
        std::bsearch(name, unknowns, unknown_count, sizeof(unknown_target), compare_unknown_name));
}

// A final recipient of the table that is a target without a domain, or null.
unknown_target *unknown_recipient(int i)
{
    const recipient *rcpt = &rcpt_table[i];
    if (rcpt->domain[0] != '\0' || std::strchr(rcpt->user, '@') != nullptr)
        return nullptr;
    return find_unknown(rcpt->user);
}

void add_address(unknown_target *target, const char *user, const char *domain)
{
    add_text(&target->addresses, user_at_domain(user, domain));
}

void free_notes()
{
    for (std::size_t i = 0; i < note_count; i++) {
        std::free(notes[i].target);
        std::free(notes[i].key);
    }
    std::free(notes);
    notes = nullptr;
    note_count = 0;
    note_room = 0;
}

// Mail to the key reaches the target unless an alias takes the address first: each key is routed.
void route_keys(unknown_target *target, std::size_t first, std::size_t end)
{
    for (std::size_t i = first; i < end; i++) {
        route_outcome outcome;
        route_address(notes[i].key, &outcome);
        for (int r = 0; outcome.accepted && r < rcpt_count; r++) {
            if (unknown_recipient(r) == target) {
                add_name(&target->addresses, notes[i].key, std::strlen(notes[i].key));
                break;
            }
        }
        clear_routing();
    }
}

int compare_by_first_key(const void *a, const void *b)
{
    return std::strcmp(static_cast<const unknown_target *>(a)->first_key,
                       static_cast<const unknown_target *>(b)->first_key);
}

void add_name_item(text_buffer *text, std::size_t i, const void *items)
{
    text_add(text, "%s", static_cast<char *const *>(items)[i]);
}

// The addresses in byte order, each once: a key's own address may also come as an alias's.
void unique_addresses(text_list *list)
{
    sort_names(list);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list->count; i++) {
        if (kept != 0 && std::strcmp(list->items[i], list->items[kept - 1]) == 0) {
            std::free(list->items[i]);
            continue;
        }
        list->items[kept++] = list->items[i];
    }
    list->count = kept;
}

void report_unknown(const char *file, unknown_target *target)
{
    char shown[4 * lookup_value_max + 3];
    quote_text(shown, sizeof shown, target->name);
    map_entry key{target->first_key, std::strlen(target->first_key), nullptr, 0};
    unique_addresses(&target->addresses);
    text_buffer text{nullptr, 0, 0};
    if (target->addresses.count == 0)
        text_add(&text, "no mail reaches it now, but the MTA's local delivery would bounce what did");
    else {
        text_add(&text, "vdrelay hands it mail to ");
        add_list(&text, target->addresses.count, add_name_item, target->addresses.items, "addresses");
        text_add(&text, ", and the MTA's local delivery bounces that mail");
    }
    report(severity_warning, file, &key, "the target %s is no user of this host and no key of %s; %s", shown,
           aliases_path, text_of(&text));
    text_free(&text);
}

} // namespace

void set_local_aliases(const char *path)
{
    aliases_path = path;
    aliases_named = 1;
}

void leave_local_check_out()
{
    left_out = 1;
}

void note_user_target(const char *key, const char *target)
{
    if (left_out || findings_silent || target[0] == '\0' || std::strchr(target, '@') != nullptr)
        return;
    if (note_count == note_room)
        notes = static_cast<target_note *>(grow_array(notes, note_count, sizeof(target_note), &note_room, 256));
    notes[note_count++] = target_note{copy_string(target), copy_string(key)};
}

void judge_user_targets()
{
    if (note_count == 0 || !judging()) {
        free_notes();
        return;
    }
    if (note_count > 1)
        std::qsort(notes, note_count, sizeof *notes, compare_notes);
    unknowns = static_cast<unknown_target *>(zalloc(note_count * sizeof *unknowns));
    // Each target is judged once, however many keys map to it. The unknown ones are added in
    // name order, so the array stays sorted for the lookups of route_keys.
    for (std::size_t first = 0; first < note_count;) {
        std::size_t end = first + 1;
        while (end < note_count && std::strcmp(notes[end].target, notes[first].target) == 0)
            end++;
        if (!knows_name(notes[first].target)) {
            unknown_target *target = &unknowns[unknown_count++];
            *target = unknown_target{copy_string(notes[first].target), copy_string(notes[first].key), {nullptr, 0, 0}};
            route_keys(target, first, end);
        }
        first = end;
    }
    free_notes();
}

int unknown_targets_noted()
{
    return unknown_count != 0;
}

int table_reaches_unknown_target()
{
    for (int i = 0; i < rcpt_count; i++) {
        if (unknown_recipient(i) != nullptr)
            return 1;
    }
    return 0;
}

void note_unknown_targets_reached(const char *user, const char *domain)
{
    for (int i = 0; i < rcpt_count; i++) {
        unknown_target *target = unknown_recipient(i);
        if (target != nullptr)
            add_address(target, user, domain);
    }
}

void check_local_targets()
{
    if (left_out || findings_silent)
        return;
    load_local_names();
    if (load_failure[0] != '\0') {
        report(severity_warning, aliases_path, nullptr,
               "the file cannot be read (%s); vdcheck does not judge the targets without '@', which vdrelay hands "
               "to the MTA's local delivery",
               load_failure);
        return;
    }
    char file[4096];
    map_path(file, sizeof file, user_map_name);
    if (unknown_count > 1)
        std::qsort(unknowns, unknown_count, sizeof *unknowns, compare_by_first_key);
    for (std::size_t i = 0; i < unknown_count; i++) {
        report_unknown(file, &unknowns[i]);
        free_texts(&unknowns[i].addresses);
        std::free(unknowns[i].name);
        std::free(unknowns[i].first_key);
    }
    std::free(unknowns);
    unknowns = nullptr;
    unknown_count = 0;
}

void print_unknown_recipients()
{
    if (left_out)
        return;
    load_local_names();
    if (load_failure[0] != '\0') {
        if (!failure_told)
            std::fprintf(stderr, "vdcheck: cannot read %s (%s); targets without '@' are not judged\n", aliases_path,
                         load_failure);
        failure_told = 1;
        return;
    }
    const char **names =
        static_cast<const char **>(zalloc((static_cast<std::size_t>(rcpt_count) + 1) * sizeof(char *)));
    std::size_t count = 0;
    for (int i = 0; i < rcpt_count; i++) {
        const recipient *rcpt = &rcpt_table[i];
        if (rcpt->domain[0] == '\0' && std::strchr(rcpt->user, '@') == nullptr && !knows_name(rcpt->user))
            names[count++] = rcpt->user;
    }
    if (count != 0) {
        text_buffer text{nullptr, 0, 0};
        add_list(&text, count, add_name_item, names, "targets");
        std::printf("; warning: %s %s of this host and no %s of %s, so the MTA's local delivery bounces %s",
                    text_of(&text), count == 1 ? "is no user" : "are no users", count == 1 ? "key" : "keys",
                    aliases_path, count == 1 ? "it" : "them");
        text_free(&text);
    }
    std::free(names);
}
