// Lookups in the virtual-domain and virtual-user maps, with handles (and their locks) kept open for the run.
#include "vdmap/vdmap.h"

#include "vdmap/map_open.h"

#include <cstdio>
#include <cstring>

char lookup_result[lookup_value_max + 1];

namespace {

constexpr char vdomain_file[] = "127.0.0.1/mail/virtdomains.db";
constexpr char vuser_file[] = "127.0.0.1/virtusers.db";

map_handle vdomain_db;
map_handle vuser_db;

// libdb gives a null data pointer for an empty key or value, which memcpy must never be handed.
void copy_result(const DBT &bytes)
{
    if (bytes.size != 0)
        std::memcpy(lookup_result, bytes.data, bytes.size);
    lookup_result[bytes.size] = '\0';
}

// Copies a found value into lookup_result; values over the limit count as not found.
char *take_value(const DBT &value)
{
    if (value.size > lookup_value_max)
        return nullptr;
    copy_result(value);
    return lookup_result;
}

char *get_value(const map_handle &map, const char *key, std::size_t key_len)
{
    DBT k{const_cast<char *>(key), key_len};
    DBT v{nullptr, 0};
    if (map_get(&map, &k, &v) != map_found)
        return nullptr;
    return take_value(v);
}

map_answer open_map(const char *file, map_handle *map)
{
    char path[map_path_max];
    map_path(path, sizeof path, file);
    return map_open(path, map);
}

// Opens the map on first use in a run; a map that failed to open is tried again by the next lookup.
bool ensure_open(map_handle &map, const char *file)
{
    return map_is_open(&map) || open_map(file, &map) == map_found;
}

} // namespace

char *vdomain_lookup(const char *domain)
{
    if (!ensure_open(vdomain_db, vdomain_file))
        return nullptr;
    return get_value(vdomain_db, domain, std::strlen(domain));
}

char *vuser_lookup(const char *user, const char *domain)
{
    std::size_t user_len = std::strlen(user);
    std::size_t domain_len = std::strlen(domain);
    std::size_t key_len = user_len + 1 + domain_len;
    if (key_len > lookup_value_max)
        return nullptr;
    std::memcpy(lookup_result, user, user_len);
    lookup_result[user_len] = '@';
    std::memcpy(lookup_result + user_len + 1, domain, domain_len + 1);
    if (!ensure_open(vuser_db, vuser_file))
        return nullptr;
    // get does not keep the key, so lookup_result may take the value over it.
    return get_value(vuser_db, lookup_result, key_len);
}

void vdomain_close()
{
    map_close(&vdomain_db);
}

void vuser_close()
{
    map_close(&vuser_db);
}

void vdomain_release()
{
    map_end_run(&vdomain_db);
}

void vuser_release()
{
    map_end_run(&vuser_db);
}

int vdomain_require()
{
    if (map_is_open(&vdomain_db))
        return 1;
    char path[map_path_max];
    map_path(path, sizeof path, vdomain_file);
    map_answer opened = map_open(path, &vdomain_db);
    if (opened == map_found)
        return 1;
    if (opened == map_later)
        return -1;
    std::snprintf(map_failure.path, sizeof map_failure.path, "%s", path);
    std::snprintf(map_failure.cause, sizeof map_failure.cause, "%s", "it is missing");
    return 0;
}

int map_failed()
{
    return map_failure.path[0] != '\0';
}

char *vdomain_find_by_ip(const char *ip)
{
    map_handle map{};
    map_answer opened = open_map(vdomain_file, &map);
    lookup_result[0] = '\0';
    if (opened != map_found)
        return nullptr;
    std::size_t ip_len = std::strlen(ip);
    DBT k{nullptr, 0};
    DBT v{nullptr, 0};
    while (map_next(&map, &k, &v) == map_found) {
        if (v.size != ip_len || v.size > lookup_value_max || (ip_len != 0 && std::memcmp(v.data, ip, ip_len) != 0))
            continue;
        if (k.size > lookup_value_max)
            continue;
        copy_result(k);
        break;
    }
    map_close(&map);
    return lookup_result[0] != '\0' ? lookup_result : nullptr;
}
