// Opening a map file: the fixed map root and a quiet, read-only, close-on-exec dbopen.
#pragma once

#include <db_185.h>

#ifndef VDRELAY_MAP_ROOT
#define VDRELAY_MAP_ROOT "/var/internet/ip"
#endif

constexpr const char map_root[] = VDRELAY_MAP_ROOT;

// A read-only DB_HASH handle on path, or null when the file is missing, unreadable
// or not a hash database. Nothing is written to standard error.
DB *map_open(const char *path);
