/* The floor of the socketmap route: Postfix's socketmap protocol answered from a table in memory, what the round trips cost by themselves. */
/*
 * Usage: socketmap_floor TABLE [COUNTS]. TABLE holds one answer a line, "map<TAB>key<TAB>value",
 * keys in lower case; every other key of a known map is NOTFOUND, and keys are folded to lower
 * case before the lookup, as vdrelay-socketmap folds them. It reads requests on standard input
 * and replies on standard output, one connection per process, as spawn(8) runs it; COUNTS is the
 * benchmark's counter file (socketmap_counts.h). Nothing here opens a file after the start.
 */
#include "socketmap_counts.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define REQUEST_MAX 4096
#define REPLY_MAX 100000

struct entry {
    const char *map;
    const char *key;
    const char *value;
    size_t value_length;
};

static struct entry *entries;
static size_t *slots; /* index + 1 into entries, 0 for a free slot */
static size_t slot_mask;
static uint64_t *counts;

static char input[2 * REQUEST_MAX + 16];
static size_t input_start, input_end;
static char output[REPLY_MAX + 16];

static char *read_all(const char *path)
{
    FILE *f = fopen(path, "rb");
    char *text;
    long size;
    if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (size = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0)
        return NULL;
    text = malloc((size_t)size + 1);
    if (text == NULL || fread(text, 1, (size_t)size, f) != (size_t)size)
        return NULL;
    fclose(f);
    text[size] = '\0';
    return text;
}

/* FNV-1a over the map name, a NUL and the key. */
static size_t hash_of(const char *map, size_t map_length, const char *key, size_t key_length)
{
    uint64_t h = 14695981039346656037u;
    size_t i;
    for (i = 0; i < map_length; i++)
        h = (h ^ (unsigned char)map[i]) * 1099511628211u;
    h *= 1099511628211u;
    for (i = 0; i < key_length; i++)
        h = (h ^ (unsigned char)key[i]) * 1099511628211u;
    return (size_t)h;
}

static const struct entry *find(const char *map, size_t map_length, const char *key, size_t key_length)
{
    size_t i = hash_of(map, map_length, key, key_length) & slot_mask;
    for (; slots[i] != 0; i = (i + 1) & slot_mask) {
        const struct entry *e = &entries[slots[i] - 1];
        if (strlen(e->map) == map_length && memcmp(e->map, map, map_length) == 0 && strlen(e->key) == key_length &&
            memcmp(e->key, key, key_length) == 0)
            return e;
    }
    return NULL;
}

/* Splits the table's lines in place into entries and an open-addressing index of them. */
static int load_table(const char *path)
{
    char *text = read_all(path), *line, *next;
    size_t lines = 0, n = 0, size = 16, i;
    if (text == NULL)
        return 0;
    for (line = text; *line != '\0'; line++)
        lines += *line == '\n';
    while (size < 2 * lines)
        size *= 2;
    entries = calloc(lines + 1, sizeof *entries);
    slots = calloc(size, sizeof *slots);
    if (entries == NULL || slots == NULL)
        return 0;
    slot_mask = size - 1;
    for (line = text; *line != '\0'; line = next) {
        char *key, *value;
        next = strchr(line, '\n');
        if (next == NULL)
            return 0;
        *next++ = '\0';
        key = strchr(line, '\t');
        value = key != NULL ? strchr(key + 1, '\t') : NULL;
        if (value == NULL)
            return 0;
        *key++ = '\0';
        *value++ = '\0';
        entries[n].map = line;
        entries[n].key = key;
        entries[n].value = value;
        entries[n].value_length = strlen(value);
        i = hash_of(line, strlen(line), key, strlen(key)) & slot_mask;
        while (slots[i] != 0)
            i = (i + 1) & slot_mask;
        slots[i] = ++n;
    }
    return 1;
}

/* More bytes of the connection; 0 at its end. */
static int fill(void)
{
    ssize_t got;
    if (input_start > 0) {
        memmove(input, input + input_start, input_end - input_start);
        input_end -= input_start;
        input_start = 0;
    }
    got = read(0, input + input_end, sizeof input - input_end);
    if (got <= 0)
        return 0;
    input_end += (size_t)got;
    return 1;
}

/* The next request's data and length; NULL at the end of the connection or a malformed request. */
static char *next_request(size_t *length, int *at_end)
{
    size_t pos = input_start, value = 0;
    char *data;
    *at_end = 0;
    for (;;) {
        if (pos == input_end) {
            size_t taken = pos - input_start;
            if (!fill()) {
                *at_end = taken == 0;
                return NULL;
            }
            pos = input_start + taken;
            continue;
        }
        if (input[pos] == ':')
            break;
        if (input[pos] < '0' || input[pos] > '9' || value > REQUEST_MAX)
            return NULL;
        value = value * 10 + (size_t)(input[pos] - '0');
        pos++;
    }
    if (pos == input_start || value > REQUEST_MAX)
        return NULL;
    pos -= input_start;
    while (input_end - input_start < pos + 1 + value + 1) {
        if (!fill())
            return NULL;
    }
    data = input + input_start + pos + 1;
    if (data[value] != ',')
        return NULL;
    input_start += pos + 1 + value + 1;
    *length = value;
    return data;
}

static void reply(const char *word, const char *value, size_t value_length)
{
    size_t word_length = strlen(word), payload = word_length + value_length;
    int header = snprintf(output, 16, "%zu:", payload);
    char *p = output + header;
    memcpy(p, word, word_length);
    memcpy(p + word_length, value, value_length);
    p[payload] = ',';
    count_one(counts, reply_slot(p, payload));
    if (write(1, output, (size_t)header + payload + 1) != (ssize_t)((size_t)header + payload + 1))
        exit(1);
}

static void answer(char *data, size_t length)
{
    char *space = memchr(data, ' ', length);
    const struct entry *e;
    size_t i, map_length;
    enum count_slot slot = request_slot(data, length);
    count_one(counts, slot);
    if (space == NULL || slot == count_other_map) {
        reply("PERM unknown map", "", 0);
        return;
    }
    map_length = (size_t)(space - data);
    for (i = map_length + 1; i < length; i++) {
        if (data[i] >= 'A' && data[i] <= 'Z')
            data[i] = (char)(data[i] - 'A' + 'a');
    }
    e = find(data, map_length, space + 1, length - map_length - 1);
    if (e != NULL)
        reply("OK ", e->value, e->value_length);
    else
        reply("NOTFOUND ", "", 0);
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3 || !load_table(argv[1]))
        return 64;
    if (argc == 3)
        counts = map_counts(argv[2]);
    count_one(counts, count_connections);
    for (;;) {
        size_t length = 0;
        int at_end;
        char *data = next_request(&length, &at_end);
        if (data == NULL)
            return at_end ? 0 : 1;
        answer(data, length);
    }
}
