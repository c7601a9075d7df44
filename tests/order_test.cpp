// The case-folding order of the table and duplicate removal against the plain quadratic rule.
#include "router/router.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Checks the comparison, the sort and the duplicate removal on tables held in the globals
// rcpt_table and rcpt_count. load fills these globals, the function under test changes them in
// place, and unload copies the result out, frees it and resets them. load does not free an earlier
// table, so each load needs its unload before the next one. The last test compares
// remove_duplicates with a slow but simple model.
TEST(foldcmp, folds_to_upper_case)
{
    // Folding upwards puts '_' (0x5F) after 'A' (0x41), so "aab" sorts before "a_b"; folding
    // downwards would reverse them. The 0x80 and 0xFF cases need bytes compared as unsigned.
    struct {
        const char *a, *b;
        int expected;
    } cases[] = {
        {"abc", "ABC", 0}, {"ab", "abc", -1}, {"abc", "ab", 1}, {"", "", 0}, {"", "a", -1},
        {"aab", "a_b", -1}, {"xzy", "x_y", -1}, {"a-b", "a0b", -1}, {"a.b", "a0b", -1},
        {"a0b", "aab", -1}, {"Z", "[", -1}, {"`", "a", 1}, {"z", "\x80", -1}, {"\xFF", "\x80", 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(foldcmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign exactly, as a sort needs a consistent order.
        EXPECT_EQ(foldcmp(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

using entries = std::vector<std::pair<std::string, std::string>>;

void load(const entries &list)
{
    rcpt_count = static_cast<int>(list.size());
    // The spare element keeps the requested size above zero for an empty list.
    rcpt_table = static_cast<recipient *>(zalloc(sizeof(recipient) * (list.size() + 1)));
    for (std::size_t i = 0; i < list.size(); i++) {
        // unload passes both strings to std::free, so each must be a heap block of its own.
        rcpt_table[i].user = copy_string(list[i].first.c_str());
        rcpt_table[i].domain = copy_string(list[i].second.c_str());
    }
}

entries unload()
{
    entries list;
    for (int i = 0; i < rcpt_count; i++) {
        list.emplace_back(rcpt_table[i].user, rcpt_table[i].domain);
        std::free(rcpt_table[i].user);
        std::free(rcpt_table[i].domain);
    }
    std::free(rcpt_table);
    rcpt_table = nullptr;
    rcpt_count = 0;
    return list;
}

TEST(sort_table, domain_before_user)
{
    // "Alpha" and "alpha" fold to the same domain, so the user decides among those four and "b"
    // lands between "a_b" and "zed".
    load({{"adam", "beta"}, {"zed", "alpha"}, {"b", "Alpha"}, {"a_b", "alpha"}, {"aab", "alpha"}});
    sort_table();
    entries expected = {{"aab", "alpha"}, {"a_b", "alpha"}, {"b", "Alpha"}, {"zed", "alpha"}, {"adam", "beta"}};
    EXPECT_EQ(unload(), expected);
}

TEST(remove_duplicates, keeps_the_last_of_each_group)
{
    // Equality is exact here, unlike in the sort: "Joe" and "joe" both stay. So do "joe@host"
    // without a domain and "joe" at "host", though they read the same when joined.
    struct {
        entries in, out;
    } cases[] = {
        {{{"joe", "d"}, {"sue", "d"}, {"joe", "d"}}, {{"sue", "d"}, {"joe", "d"}}},
        {{{"x", "d"}, {"x", "d"}, {"x", "d"}}, {{"x", "d"}}},
        {{{"Joe", "d"}, {"joe", "d"}}, {{"Joe", "d"}, {"joe", "d"}}},
        {{{"joe@host", ""}, {"joe", "host"}}, {{"joe@host", ""}, {"joe", "host"}}},
        {{{"only", "d"}}, {{"only", "d"}}},
        {{}, {}},
    };
    for (const auto &c : cases) {
        load(c.in);
        remove_duplicates();
        EXPECT_EQ(unload(), c.out);
    }
}

// The rule as stated: drop an entry whenever an equal one follows it.
entries quadratic_rule(entries list)
{
    // i stands still after an erase, because the next entry has moved into its place.
    for (std::size_t i = 0; i < list.size();) {
        bool later = false;
        for (std::size_t j = i + 1; j < list.size() && !later; j++)
            later = list[j] == list[i];
        if (later)
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        else
            i++;
    }
    return list;
}

TEST(remove_duplicates, matches_the_rule_on_random_tables)
{
    // The fixed seed gives the same tables on every run, so a reported round can be repeated.
    std::mt19937 random(20261220);
    // Six users and four domains make 24 pairs, so tables of up to 39 entries repeat often.
    const char *users[] = {"a", "A", "b", "ab", "a@b", ""};
    const char *domains[] = {"", "b", "B", "c"};
    for (int round = 0; round < 300; round++) {
        entries list;
        std::size_t size = random() % 40;
        for (std::size_t i = 0; i < size; i++)
            list.emplace_back(users[random() % 6], domains[random() % 4]);
        load(list);
        remove_duplicates();
        ASSERT_EQ(unload(), quadratic_rule(list)) << "round " << round;
    }
}

} // namespace
