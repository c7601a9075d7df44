/* The floor for vdrelay's start-up: open the three maps of one message, one lookup in each, one line out. */
#include <db_185.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define VDOMAIN_PATH BENCH_MAP_ROOT "/127.0.0.1/mail/virtdomains.db"
#define VUSER_PATH BENCH_MAP_ROOT "/127.0.0.1/virtusers.db"

static char result[257];

/* Looks key up in the hash map at path; the value, NUL-terminated, or NULL. */
static const char *lookup(const char *path, const char *key, size_t key_len)
{
    DB *db = dbopen(path, O_RDONLY, 0444, DB_HASH, NULL);
    DBT k, v;
    const char *found = NULL;
    if (db == NULL)
        return NULL;
    k.data = (void *)key;
    k.size = key_len;
    if (db->get(db, &k, &v, 0) == 0 && v.size < sizeof result) {
        memcpy(result, v.data, v.size);
        result[v.size] = '\0';
        found = result;
    }
    /* Left open, as vdrelay leaves its maps open until it exits. */
    return found;
}

int main(void)
{
    char alias_path[300];
    const char *ip = lookup(VDOMAIN_PATH, "d", 1);
    const char *target;
    if (ip == NULL)
        return 1;
    snprintf(alias_path, sizeof alias_path, "%s/%s/mail/mail.aliases.db", BENCH_MAP_ROOT, ip);
    /* joe has no alias: the lookup misses, as it does in vdrelay's run. */
    if (lookup(alias_path, "joe", 4) != NULL)
        return 1;
    target = lookup(VUSER_PATH, "joe@d", 5);
    if (target == NULL)
        return 1;
    if (write(1, target, strlen(target)) < 0 || write(1, "\n", 1) < 0)
        return 1;
    return 0;
}
