// Public interface of the map module: read-only lookups in the host-wide virtual-domain and virtual-user maps.
#pragma once

#include <cstddef>

// Every lookup leaves its result here (256 bytes and a NUL) and returns a pointer to it;
// the next lookup of any kind overwrites it, so callers copy what they keep.
constexpr std::size_t lookup_value_max = 256;
extern char lookup_result[lookup_value_max + 1];

// A null result means the map has no such value, unless map_failed() says that a map could not
// be read for a reason that will pass (a writer's lock held too long, no descriptor or memory, a
// read error): then it says nothing about the maps, and the map and the cause are in map_failure.

// The IP address text of a virtual domain, or null.
char *vdomain_lookup(const char *domain);
// The delivery target of user@domain, or null.
char *vuser_lookup(const char *user, const char *domain);
void vdomain_close();
void vuser_close();
// The end of a run's use of the map: closed, or kept open without its lock while the map module
// keeps maps between runs (see map_keeping in map_open.h).
void vdomain_release();
void vuser_release();
// Opens the virtual-domain map for this run's lookups, as the first of them would, for a program
// to which the map must be there: 1 open; 0 no such file, -1 it cannot be read now, and in both
// cases map_failed() is set, "it is missing" the cause of the first.
int vdomain_require();
// The first domain (in the map's own order) whose IP address equals ip, or null.
char *vdomain_find_by_ip(const char *ip);
// 1 once any open or read of a map has failed for a reason that will pass; it stays set, since
// such a failure ends the run.
int map_failed();
