// Reads a whole map file through the map module's quiet open, under its lock.
#include "vdcheck/vdcheck.h"

#include "router/router.h"
#include "vdmap/map_open.h"
#include "vdmap/vdmap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char *copy_bytes(const void *data, std::size_t len)
{
    // The extra byte ends the copy, so a key stored without a NUL can still be read as a C string;
    // it is not counted in the stored length.
    char *copy = static_cast<char *>(zalloc(len + 1));
    if (len != 0)
        std::memcpy(copy, data, len);
    return copy;
}

// Orders by bytes, and by length only when the shorter key is a prefix of the longer: "ab" and
// "ab\0" agree on two bytes, so the lengths 2 and 3 put "ab" first. Only keys equal in bytes and
// length give 0.
int compare_keys(const char *a, std::size_t a_len, const char *b, std::size_t b_len)
{
    int r = std::memcmp(a, b, a_len < b_len ? a_len : b_len);
    if (r != 0)
        return r;
    return (a_len > b_len) - (a_len < b_len);
}

int compare_entries(const void *a, const void *b)
{
    const map_entry *ea = static_cast<const map_entry *>(a);
    const map_entry *eb = static_cast<const map_entry *>(b);
    return compare_keys(ea->key, ea->key_len, eb->key, eb->key_len);
}

void add_entry(map_contents *contents, const DBT &key, const DBT &value)
{
    // Room grows 64, 128, 256 and so on. Growing moves the array, so a pointer to an entry does
    // not outlive the next call.
    if (contents->count == contents->room) {
        std::size_t room = contents->room != 0 ? contents->room * 2 : 64;
        map_entry *grown = static_cast<map_entry *>(zalloc(room * sizeof *grown));
        if (contents->count != 0)
            std::memcpy(grown, contents->entries, contents->count * sizeof *grown);
        // Frees the old array alone; the keys and values now belong to the entries in the new one.
        std::free(contents->entries);
        contents->entries = grown;
        contents->room = room;
    }
    map_entry *entry = &contents->entries[contents->count++];
    // Key and value are copied so that the entries stay usable after read_map closes the map.
    entry->key = copy_bytes(key.data, key.size);
    entry->key_len = key.size;
    entry->value = copy_bytes(value.data, value.size);
    entry->value_len = value.size;
}

} // namespace

// On map_ok the caller owns the contents and releases them with free_map. A missing map leaves
// them empty, and a failed read does not return at all.
map_state read_map(const char *path, map_contents *contents)
{
    *contents = map_contents{nullptr, 0, 0};
    map_handle map{};
    map_answer opened = map_open(path, &map);
    // Must come before the test of opened, or a map that could not be read would pass for a
    // missing one.
    stop_unless_maps_read();
    // What is left is the map module's "no such file".
    if (opened != map_found)
        return map_missing;
    DBT key{nullptr, 0};
    DBT value{nullptr, 0};
    // The scan ends at the last record, or at an error that stop_unless_maps_read reports.
    while (map_next(&map, &key, &value) == map_found)
        add_entry(contents, key, value);
    map_close(&map);
    // Checked again after the scan, since an error also ends the loop and would leave a partial
    // map looking whole.
    stop_unless_maps_read();
    // find_entry searches by halves and relies on this order.
    if (contents->count > 1)
        std::qsort(contents->entries, contents->count, sizeof(map_entry), compare_entries);
    return map_ok;
}

// Returns only when no failure or deferral is pending; otherwise it ends the process with status
// 2, the one main uses when it cannot run.
void stop_unless_maps_read()
{
    if (!map_failed() && !map_deferral)
        return;
    // Puts out the findings printed so far before the message on stderr.
    std::fflush(stdout);
    std::fprintf(stderr, "vdcheck: could not read the maps: cannot read map %s now (%s), try again later\n",
                 map_failure.path, map_failure.cause);
    std::exit(2);
}

// Leaves the contents empty, so a second call does nothing more.
void free_map(map_contents *contents)
{
    for (std::size_t i = 0; i < contents->count; i++) {
        std::free(contents->entries[i].key);
        std::free(contents->entries[i].value);
    }
    std::free(contents->entries);
    *contents = map_contents{nullptr, 0, 0};
}

// The contents must be in compare_keys order. The key matches with its exact length, so a key
// stored with a NUL is found only when key_len counts it. The result points into the contents and
// is gone after free_map.
const map_entry *find_entry(const map_contents *contents, const char *key, std::size_t key_len)
{
    std::size_t low = 0;
    std::size_t high = contents->count;
    // The match, if there is one, stays within low up to but not including high; the loop ends
    // when that range is empty.
    while (low < high) {
        std::size_t mid = low + (high - low) / 2;
        const map_entry *entry = &contents->entries[mid];
        int r = compare_keys(entry->key, entry->key_len, key, key_len);
        if (r == 0)
            return entry;
        if (r < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return nullptr;
}

void alias_map_file(char *buffer, std::size_t size, const char *ip)
{
    std::snprintf(buffer, size, "%s/%s/mail/mail.aliases.db", map_root, ip);
}

namespace {

// postalias adds these records to every map it builds: "@" for sendmail's readers, with the
// NUL convention of the map's keys, and the two NIS records, always without a NUL.
int is_postalias_record(const map_entry *entry)
{
    struct record {
        const char *key;
        std::size_t len;
    };
    static const record records[] = {{"YP_LAST_MODIFIED", 16}, {"YP_MASTER_NAME", 14}};
    for (const record &r : records) {
        if (entry->key_len == r.len && std::memcmp(entry->key, r.key, r.len) == 0)
            return 1;
    }
    // Key and value must both be "@", either both without the NUL or both with it. An "@" key with
    // another value is a real entry and stays.
    return (entry->key_len == 1 && entry->value_len == 1 && std::memcmp(entry->key, "@", 1) == 0 &&
            std::memcmp(entry->value, "@", 1) == 0) ||
           (entry->key_len == 2 && entry->value_len == 2 && std::memcmp(entry->key, "@", 2) == 0 &&
            std::memcmp(entry->value, "@", 2) == 0);
}

} // namespace

// Closes the gaps in place and keeps the order, so find_entry still works: of A, "@", B, the entry
// B moves to slot 1 and the count becomes 2.
void drop_postalias_records(map_contents *contents)
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < contents->count; i++) {
        map_entry *entry = &contents->entries[i];
        if (is_postalias_record(entry)) {
            std::free(entry->key);
            std::free(entry->value);
            continue;
        }
        contents->entries[kept++] = *entry;
    }
    // Slots from kept on may still hold pointers that were freed or moved; the lower count keeps
    // free_map from freeing them again.
    contents->count = kept;
}
