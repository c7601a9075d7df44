// Empty keys and values: libdb hands them over with a null data pointer, which no copy may touch.
// Under the sanitizer build a copy from that pointer is a reported error, not a silent no-op.
#include "support/maps.h"
#include "vdmap/vdmap.h"

#include <gtest/gtest.h>

namespace {

std::string shown(const char *result)
{
    return result == nullptr ? "<null>" : std::string(result);
}

TEST(empty_bytes, empty_values_and_keys_in_lookups_and_the_reverse_search)
{
    reset_map_tree();
    write_map(vdomain_map_path(), {{"blank", ""}, {"", "10.0.0.7"}, {"d", "10.0.0.1"}});
    write_map(vuser_map_path(), {{"joe@d", ""}});
    vdomain_close();
    vuser_close();
    EXPECT_EQ(shown(vdomain_lookup("blank")), "");
    EXPECT_EQ(shown(vdomain_lookup("")), "10.0.0.7");
    EXPECT_EQ(shown(vuser_lookup("joe", "d")), "");
    EXPECT_EQ(shown(vdomain_find_by_ip("")), "blank");
    // The only domain of 10.0.0.7 is the empty key, which ends the search with no result.
    EXPECT_EQ(shown(vdomain_find_by_ip("10.0.0.7")), "<null>");
    vdomain_close();
    vuser_close();
}

} // namespace
