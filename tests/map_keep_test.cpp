// Maps kept open between runs: only in the mode a program sets, only while settled and unchanged, never locked between
// runs.
#include "support/maps.h"
#include "vdmap/map_open.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

class map_keeping_mode : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_map_tree();
        map_new_run();
    }
    void TearDown() override
    {
        map_close(&map);
        map_keeping = 0;
    }
    map_handle map{};
};

std::string value_of(const map_handle &map, const std::string &key)
{
    DBT k{const_cast<char *>(key.data()), key.size()};
    DBT v{nullptr, 0};
    if (map_get(&map, &k, &v) != map_found)
        return "<none>";
    return std::string(static_cast<const char *>(v.data), v.size);
}

// vdrelay and vdcheck: every run closes what it opened, settled or not.
TEST_F(map_keeping_mode, off_a_run_closes_its_maps)
{
    write_map(vuser_map_path(), {{"joe@d", "jsmith"}});
    let_maps_settle();
    ASSERT_EQ(map_open(vuser_map_path().c_str(), &map), map_found);
    map_end_run(&map);
    EXPECT_EQ(map.db, nullptr);
    EXPECT_FALSE(map_is_open(&map));
}

TEST_F(map_keeping_mode, on_a_settled_map_is_kept_unlocked_and_taken_up_while_unchanged)
{
    map_keeping = 1;
    std::string path = vuser_map_path();
    write_map(path, {{"joe@d", "jsmith"}});
    let_maps_settle();
    ASSERT_EQ(map_open(path.c_str(), &map), map_found);
    DB *opened = map.db;
    map_end_run(&map);
    EXPECT_EQ(map.db, opened);
    EXPECT_FALSE(map_is_open(&map)) << "a kept handle is not to be read before it is taken up";
    EXPECT_TRUE(lock_free_now(path));
    ASSERT_EQ(map_open(path.c_str(), &map), map_found);
    EXPECT_EQ(map.db, opened);
    EXPECT_TRUE(map_is_open(&map));
    EXPECT_FALSE(lock_free_now(path)) << "the run holds the shared lock again";
    EXPECT_EQ(value_of(map, "joe@d"), "jsmith");
    map_end_run(&map);
    // Rebuilt in place with a value of the same size: read anew, and, changed just now, closed
    // with its run.
    rebuild_in_place(path, {{"joe@d", "jsmyth"}}, false);
    ASSERT_EQ(map_open(path.c_str(), &map), map_found);
    EXPECT_EQ(value_of(map, "joe@d"), "jsmyth");
    map_end_run(&map);
    EXPECT_EQ(map.db, nullptr);
}

TEST_F(map_keeping_mode, on_a_kept_map_removed_or_replaced_is_opened_anew)
{
    map_keeping = 1;
    std::string path = vuser_map_path();
    write_map(path, {{"joe@d", "jsmith"}});
    let_maps_settle();
    ASSERT_EQ(map_open(path.c_str(), &map), map_found);
    map_end_run(&map);
    fs::remove(path);
    EXPECT_EQ(map_open(path.c_str(), &map), map_none);
    EXPECT_EQ(map.db, nullptr);
    write_map(path, {{"joe@d", "jnew"}});
    let_maps_settle();
    ASSERT_EQ(map_open(path.c_str(), &map), map_found);
    map_end_run(&map);
    write_map(path, {{"joe@d", "jrenamed"}});
    ASSERT_EQ(map_open(path.c_str(), &map), map_found);
    EXPECT_EQ(value_of(map, "joe@d"), "jrenamed");
}

} // namespace
