// The map module over real hash files: limits, NUL rules, lazy opens and the reverse search.
#include "support/maps.h"
#include "vdmap/map_open.h"
#include "vdmap/vdmap.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace {

class vdmap : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_map_tree();
        vdomain_close();
        vuser_close();
    }
    void TearDown() override
    {
        vdomain_close();
        vuser_close();
    }
};

std::string result_or_null(const char *result)
{
    return result == nullptr ? "<null>" : std::string(result);
}

TEST_F(vdmap, domain_values_at_and_over_the_limit_and_nul_rules)
{
    write_map(vdomain_map_path(), {{"exact", std::string(256, 'a')},
                                   {"over", std::string(257, 'b')},
                                   {std::string("nulkey\0", 7), "10.0.0.1"},
                                   {"nulvalue", std::string("10.0.0.2\0junk", 13)},
                                   {"Upper", "10.0.0.3"}});
    struct {
        const char *domain;
        std::string expected;
    } cases[] = {
        {"exact", std::string(256, 'a')},
        {"over", "<null>"},
        {"nulkey", "<null>"},
        {"nulvalue", "10.0.0.2"},
        {"upper", "<null>"},
        {"Upper", "10.0.0.3"},
        {"missing", "<null>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(result_or_null(vdomain_lookup(c.domain)), c.expected) << c.domain;
}

TEST_F(vdmap, user_key_length_limit)
{
    std::string user255(250, 'u');   // 250 + "@" + 5 = 256-byte key
    std::string user256(251, 'u');   // 257-byte key
    write_map(vuser_map_path(), {{user255 + "@d.com", "target"},
                                 {user256 + "@d.com", "never"},
                                 {"joe@d.com", std::string(256, 't')},
                                 {"sue@d.com", std::string(257, 't')},
                                 {std::string("nul@d.com\0", 10), "x"}});
    EXPECT_EQ(result_or_null(vuser_lookup(user255.c_str(), "d.com")), "target");
    EXPECT_EQ(result_or_null(vuser_lookup("joe", "d.com")), std::string(256, 't'));
    EXPECT_EQ(vuser_lookup("sue", "d.com"), nullptr);
    EXPECT_EQ(vuser_lookup("nul", "d.com"), nullptr);
    // A key that does not fit is refused before the buffer is touched or the map opened.
    std::strcpy(lookup_result, "untouched");
    EXPECT_EQ(vuser_lookup(user256.c_str(), "d.com"), nullptr);
    EXPECT_STREQ(lookup_result, "untouched");
}

TEST_F(vdmap, overlong_user_key_does_not_open_the_map)
{
    std::string user256(251, 'u');
    write_map(vuser_map_path(), {{"joe@d.com", "jsmith"}});
    EXPECT_EQ(vuser_lookup(user256.c_str(), "d.com"), nullptr);
    // Had the map been opened, removing the file would not stop the next lookup.
    std::filesystem::remove(vuser_map_path());
    EXPECT_EQ(vuser_lookup("joe", "d.com"), nullptr);
}

TEST_F(vdmap, missing_map_is_retried_and_then_kept_open)
{
    EXPECT_EQ(vdomain_lookup("d.com"), nullptr);
    EXPECT_EQ(vuser_lookup("joe", "d.com"), nullptr);
    EXPECT_STREQ(lookup_result, "joe@d.com"); // the composed key stays behind
    write_map(vdomain_map_path(), {{"d.com", "10.0.0.1"}});
    write_map(vuser_map_path(), {{"joe@d.com", "jsmith"}});
    EXPECT_EQ(result_or_null(vdomain_lookup("d.com")), "10.0.0.1");
    EXPECT_EQ(result_or_null(vuser_lookup("joe", "d.com")), "jsmith");
    // Once open, a handle serves on after the file is gone; a close drops it.
    std::filesystem::remove(vdomain_map_path());
    EXPECT_EQ(result_or_null(vdomain_lookup("d.com")), "10.0.0.1");
    vdomain_close();
    EXPECT_EQ(vdomain_lookup("d.com"), nullptr);
}

TEST_F(vdmap, lookups_share_one_result_buffer)
{
    write_map(vdomain_map_path(), {{"a.com", "10.0.0.1"}, {"b.com", "10.0.0.2"}});
    char *first = vdomain_lookup("a.com");
    char *second = vdomain_lookup("b.com");
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "10.0.0.2");
}

TEST_F(vdmap, find_by_ip)
{
    EXPECT_EQ(vdomain_find_by_ip("10.0.0.1"), nullptr); // missing map
    write_map(vdomain_map_path(), {});
    EXPECT_EQ(vdomain_find_by_ip("10.0.0.1"), nullptr); // empty map
    std::strcpy(lookup_result, "stale");
    write_map(vdomain_map_path(), {{"a.com", "10.0.0.1"},
                                   {"b.com", "10.0.0.1"},
                                   {"c.com", std::string("10.0.0.3\0", 9)},
                                   {"", "10.0.0.4"}});
    std::string found = result_or_null(vdomain_find_by_ip("10.0.0.1"));
    EXPECT_TRUE(found == "a.com" || found == "b.com") << found;
    // The first match in the map's own order wins.
    map_handle map{};
    ASSERT_EQ(map_open(vdomain_map_path().c_str(), &map), map_found);
    DBT k{}, v{};
    std::string first_in_order;
    while (first_in_order.empty() && map_next(&map, &k, &v) == map_found)
        if (std::string(static_cast<char *>(v.data), v.size) == "10.0.0.1")
            first_in_order.assign(static_cast<char *>(k.data), k.size);
    map_close(&map);
    EXPECT_EQ(found, first_in_order);
    // A value stored with its NUL never matches, although vdomain_lookup returns it without.
    EXPECT_EQ(vdomain_find_by_ip("10.0.0.3"), nullptr);
    EXPECT_STREQ(lookup_result, "");
    EXPECT_EQ(result_or_null(vdomain_lookup("c.com")), "10.0.0.3");
    // A match whose key is empty ends the scan with nothing.
    EXPECT_EQ(vdomain_find_by_ip("10.0.0.4"), nullptr);
    EXPECT_EQ(vdomain_find_by_ip(std::string(257, '1').c_str()), nullptr);
}

// A map that is not a hash file gives null, and the library says nothing on standard error.
TEST_F(vdmap, foreign_files_give_null_quietly)
{
    std::filesystem::create_directories(std::filesystem::path(vdomain_map_path()).parent_path());
    {
        int fd = open(vdomain_map_path().c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::string junk(4096, 'x');
        ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
        close(fd);
    }
    std::filesystem::create_directories(vuser_map_path()); // a directory where the map should be
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vdomain_lookup("d.com"), nullptr);
    EXPECT_EQ(vuser_lookup("joe", "d.com"), nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
}

// Maps larger than the library's default cache are opened with a cache of their own size:
// every key is still found, and a large file that is no hash map still gives null quietly.
TEST_F(vdmap, large_maps_answer_like_small_ones)
{
    const int count = 20000;
    map_entries users;
    for (int i = 0; i < count; i++)
        users.emplace_back("user" + std::to_string(i) + "@d.com", "target" + std::to_string(i));
    write_map(vuser_map_path(), users);
    ASSERT_GT(std::filesystem::file_size(vuser_map_path()), 256u * 1024);
    int found = 0;
    for (int i = 0; i < count; i++) {
        std::string user = "user" + std::to_string(i);
        found += result_or_null(vuser_lookup(user.c_str(), "d.com")) == "target" + std::to_string(i);
    }
    EXPECT_EQ(found, count);
    EXPECT_EQ(vuser_lookup(("user" + std::to_string(count)).c_str(), "d.com"), nullptr);

    std::filesystem::create_directories(std::filesystem::path(vdomain_map_path()).parent_path());
    {
        int fd = open(vdomain_map_path().c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::string junk(1024 * 1024, 'x');
        ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
        close(fd);
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vdomain_lookup("d.com"), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(vdmap, map_descriptors_are_close_on_exec)
{
    write_map(vdomain_map_path(), {{"d.com", "10.0.0.1"}});
    map_handle map{};
    ASSERT_EQ(map_open(vdomain_map_path().c_str(), &map), map_found);
    int fd = map.db->fd(map.db);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_GE(map.lock_fd, 0);
    EXPECT_TRUE(fcntl(map.lock_fd, F_GETFD) & FD_CLOEXEC);
    map_close(&map);
}

} // namespace
