// Public interface of the map module: read-only lookups in the host-wide virtual-domain and virtual-user maps.
#pragma once

#include <cstddef>

// Every lookup leaves its result here (256 bytes and a NUL) and returns a pointer to it;
// the next lookup of any kind overwrites it, so callers copy what they keep.
constexpr std::size_t lookup_value_max = 256;
extern char lookup_result[lookup_value_max + 1];

// The IP address text of a virtual domain, or null.
char *vdomain_lookup(const char *domain);
// The delivery target of user@domain, or null.
char *vuser_lookup(const char *user, const char *domain);
void vdomain_close();
void vuser_close();
// The first domain (in the map's own order) whose IP address equals ip, or null.
char *vdomain_find_by_ip(const char *ip);
