// Lookups in the virtual-domain and virtual-user maps, with handles kept open for the run.
#include "vdmap/vdmap.h"

#include "vdmap/map_open.h"

#include <cstring>

char lookup_result[lookup_value_max + 1];

namespace {

constexpr char vdomain_path[] = VDRELAY_MAP_ROOT "/127.0.0.1/mail/virtdomains.db";
constexpr char vuser_path[] = VDRELAY_MAP_ROOT "/127.0.0.1/virtusers.db";

DB *vdomain_db;
DB *vuser_db;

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

char *get_value(DB *db, const char *key, std::size_t key_len)
{
    DBT k{const_cast<char *>(key), key_len};
    DBT v{nullptr, 0};
    if (db->get(db, &k, &v, 0) != 0)
        return nullptr;
    return take_value(v);
}

void close_map(DB *&db)
{
    if (db == nullptr)
        return;
    db->close(db);
    db = nullptr;
}

} // namespace

char *vdomain_lookup(const char *domain)
{
    if (vdomain_db == nullptr)
        vdomain_db = map_open(vdomain_path);
    if (vdomain_db == nullptr)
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
    if (vuser_db == nullptr)
        vuser_db = map_open(vuser_path);
    if (vuser_db == nullptr)
        return nullptr;
    // get does not keep the key, so lookup_result may take the value over it.
    return get_value(vuser_db, lookup_result, key_len);
}

void vdomain_close()
{
    close_map(vdomain_db);
}

void vuser_close()
{
    close_map(vuser_db);
}

char *vdomain_find_by_ip(const char *ip)
{
    DB *db = map_open(vdomain_path);
    lookup_result[0] = '\0';
    if (db == nullptr)
        return nullptr;
    std::size_t ip_len = std::strlen(ip);
    DBT k{nullptr, 0};
    DBT v{nullptr, 0};
    while (db->seq(db, &k, &v, R_NEXT) == 0) {
        if (v.size != ip_len || v.size > lookup_value_max || (ip_len != 0 && std::memcmp(v.data, ip, ip_len) != 0))
            continue;
        if (k.size > lookup_value_max)
            continue;
        copy_result(k);
        break;
    }
    db->close(db);
    return lookup_result[0] != '\0' ? lookup_result : nullptr;
}
