// The whole pipeline: the walk-through of one message, the debug dumps in order, and the final ordering.
#include "support/maps.h"
#include "support/run.h"

#include <gtest/gtest.h>

namespace {

using strings = std::vector<std::string>;

// Runs the vdrelay program on small map trees and compares its complete output. Each test installs
// its own tree first, which wipes the one before. Only this first test delivers through the
// sendmail stub; the others use -d and -t, which print lists. Here info@d expands to joe@d and
// sales@e, both joe@d entries map to jsmith, and one jsmith is dropped, which leaves two
// recipients.
TEST(pipeline, walkthrough_delivers_to_the_mapped_users)
{
    install_tree(walkthrough_tree());
    install_sendmail_stub();
    run_result r = run_vdrelay({"info@d", "Joe@d"}, with_stdin("Subject: hi\n\nbody\n"));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "rcps 2\n");
    EXPECT_EQ(sendmail_argv(), (strings{"sendmail", "-i", "jsmith", "sales@e"}));
    EXPECT_EQ(sendmail_stdin(), "Subject: hi\n\nbody\n");
    EXPECT_TRUE(r.syslog.empty());
}

TEST(pipeline, debug_mode_shows_every_stage_in_order)
{
    install_tree(walkthrough_tree());
    run_result r = run_vdrelay({"-d", "Joe@d", "info@d"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Pass 1 finishes joe@d and expands info@d into joe@d and sales@e, the bare "joe" taking the
    // domain d. The two joe@d entries stay apart until mapping has made them both jsmith.
    EXPECT_EQ(r.out, "\nParsed list sorted by domain first\ninfo@d\njoe@d\n"
                     "\nAfter Alias Pass 1\nFinished list (no alias was found for these)\njoe@d\n"
                     "Remaining list for next alias pass\njoe@d\nsales@e\n"
                     "\nAliased list before sort\njoe@d\njoe@d\nsales@e\n"
                     "\nAliased list sorted by domain first\njoe@d\njoe@d\nsales@e\n"
                     "\nMapped list before non-uniq items removed\njsmith\njsmith\nsales@e\n"
                     "\nFinal recipient list, not sorted\njsmith\nsales@e\n");
    EXPECT_EQ(r.err, "");
}

TEST(pipeline, final_list_is_ordered_by_domain_then_folded_user)
{
    map_tree tree;
    tree.domains = {{"d.com", "10.0.0.1"}};
    tree.aliases = {{"10.0.0.1", {{"all", "zed@alpha.org, adam@beta.org, aab@alpha.org, a_b@alpha.org, "
                                          "A0b@alpha.org, a.b@alpha.org, zed@alpha.org"}}}};
    install_tree(tree);
    run_result r = run_vdrelay({"-t", "all@d.com"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Within alpha.org the folded bytes decide: '.' (0x2E), '0' (0x30), 'A' (0x41), '_' (0x5F).
    // The second zed is gone, and beta.org follows although adam would sort early by user.
    EXPECT_EQ(r.out, "a.b@alpha.org\na0b@alpha.org\naab@alpha.org\na_b@alpha.org\nzed@alpha.org\nadam@beta.org\n");
}

} // namespace
