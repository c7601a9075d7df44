// Ordering of the recipient table (domain, then user, case folded) and duplicate removal.
#include "router/router.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

int fold(unsigned char c)
{
    return std::isupper(c) ? c : std::toupper(c);
}

// Orders table indexes so that exactly equal entries stand together, by position within a group.
int compare_exact(const void *a, const void *b)
{
    int i = *static_cast<const int *>(a);
    int j = *static_cast<const int *>(b);
    int r = std::strcmp(rcpt_table[i].user, rcpt_table[j].user);
    if (r == 0)
        r = std::strcmp(rcpt_table[i].domain, rcpt_table[j].domain);
    if (r == 0)
        r = (i > j) - (i < j);
    return r;
}

bool same_entry(int i, int j)
{
    return std::strcmp(rcpt_table[i].user, rcpt_table[j].user) == 0 &&
           std::strcmp(rcpt_table[i].domain, rcpt_table[j].domain) == 0;
}

} // namespace

int foldcmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        if (*a == '\0')
            return *b == '\0' ? 0 : -1;
        if (*b == '\0')
            return 1;
        // Equal bytes fold alike; the sorts spend most comparisons in shared prefixes.
        if (*a == *b)
            continue;
        int fa = fold(static_cast<unsigned char>(*a));
        int fb = fold(static_cast<unsigned char>(*b));
        if (fa != fb)
            return fa < fb ? -1 : 1;
    }
}

int compare_recipients(const void *a, const void *b)
{
    const recipient *ra = static_cast<const recipient *>(a);
    const recipient *rb = static_cast<const recipient *>(b);
    int r = foldcmp(ra->domain, rb->domain);
    if (r != 0)
        return r;
    return foldcmp(ra->user, rb->user);
}

void sort_table()
{
    if (rcpt_count > 1)
        std::qsort(rcpt_table, static_cast<std::size_t>(rcpt_count), sizeof(recipient), compare_recipients);
}

// Of each group of exactly equal entries the last one stays, and the survivors keep their
// order. Sorting indexes finds the groups in n log n, where comparing every pair would not scale.
void remove_duplicates()
{
    if (rcpt_count < 2)
        return;
    std::size_t count = static_cast<std::size_t>(rcpt_count);
    int *order = static_cast<int *>(zalloc(sizeof(int) * count));
    char *drop = static_cast<char *>(zalloc(count));
    for (int i = 0; i < rcpt_count; i++)
        order[i] = i;
    std::qsort(order, count, sizeof(int), compare_exact);
    for (std::size_t k = 0; k + 1 < count; k++) {
        if (same_entry(order[k], order[k + 1]))
            drop[order[k]] = 1;
    }
    int kept = 0;
    for (int i = 0; i < rcpt_count; i++) {
        if (drop[i]) {
            std::free(rcpt_table[i].user);
            std::free(rcpt_table[i].domain);
            continue;
        }
        rcpt_table[kept++] = rcpt_table[i];
    }
    rcpt_count = kept;
    std::free(order);
    std::free(drop);
}
