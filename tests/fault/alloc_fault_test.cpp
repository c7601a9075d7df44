// Memory exhaustion at every allocation of typical runs, in delivery and in the listing modes.
#include "fault_run.h"
#include "fault_tree.h"
#include "promise.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

class memory_exhaustion : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fault_shim_usable()) << shim_unusable;
        install_tree(fault_tree());
        install_sendmail_stub();
    }
};

strings with_mode(const char *mode)
{
    strings args;
    if (mode[0] != '\0')
        args.push_back(mode);
    for (const std::string &arg : fault_args())
        args.push_back(arg);
    return args;
}

// zalloc's calls are the ones that count: each must end the run with "malloc error" and 75.
TEST_F(memory_exhaustion, every_router_allocation_fails_cleanly)
{
    for (const char *mode : {"", "-t", "-d"}) {
        strings args = with_mode(mode);
        run_options options = with_stdin(fault_message());
        unsigned long total = count_allocations(args, alloc_scope::program, options);
        ASSERT_GT(total, 40u) << mode;
        std::printf("mode '%s': %lu allocations failed one at a time\n", mode, total);
        for (unsigned long n = 1; n <= total; n++) {
            fault_plan plan;
            plan.fail_alloc = n;
            run_result r = run_with_faults(args, plan, options);
            std::string what = std::string("mode '") + mode + "', allocation " + std::to_string(n) + " of " +
                               std::to_string(total);
            expect_malloc_error(r, what);
            if (mode[0] == '\0') {
                EXPECT_TRUE(r.out.empty() || r.out == "rcps 5\n") << what << ": " << r.out;
            }
        }
        // One past the last: nothing fails, so the sweep above met every allocation.
        fault_plan plan;
        plan.fail_alloc = total + 1;
        run_result r = run_with_faults(args, plan, options);
        if (mode[0] == '\0') {
            expect_delivered(r, fault_delivery(), fault_message(), "no allocation failed");
        } else {
            EXPECT_EQ(r.exit_status, 0) << mode;
        }
    }
}

// The C library allocates for syslog and for the stream that keeps libdb quiet: a failure there
// may cost a record, or defer the message, never change a delivery into a refusal.
// Berkeley DB's own allocations stay out: libdb 5.3 crashes in its clean-up when one fails.
TEST_F(memory_exhaustion, c_library_allocations_change_no_outcome)
{
    struct {
        strings args;
        int status;
    } runs[] = {{fault_args(), 0}, {{"-t", "joe@d", "sue@nowhere"}, 67}, {{"bob@f", "ann@d"}, 67}};
    for (const auto &run : runs) {
        run_options options = with_stdin(fault_message());
        unsigned long total = count_allocations(run.args, alloc_scope::libc, options);
        std::printf("%s...: %lu allocations failed one at a time\n", run.args[0].c_str(), total);
        for (unsigned long n = 1; n <= total; n++) {
            fault_plan plan;
            plan.fail_alloc = n;
            plan.scope = alloc_scope::libc;
            run_result r = run_with_faults(run.args, plan, options);
            std::string what = run.args[0] + "..., allocation " + std::to_string(n) + " of " + std::to_string(total);
            if (r.exit_status == 75 && r.syslog_captured && !r.syslog.empty() &&
                syslog_texts(r)[0].rfind("Cannot read map ", 0) == 0)
                expect_map_deferral(r, "Cannot allocate memory", what);
            else if (r.exit_status == 75)
                expect_malloc_error(r, what);
            else if (run.status == 0)
                expect_delivered(r, fault_delivery(), fault_message(), what);
            else
                EXPECT_EQ(r.exit_status, run.status) << what;
        }
    }
}

} // namespace
