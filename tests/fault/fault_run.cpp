// Fault runs: the shim's settings go into the environment of the one vdrelay run, and out again.
#include "fault_run.h"

#include "support/maps.h"

#include "fault_variables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

std::string count_file()
{
    // Beside the map root, not in it, so the count does not become one of the maps.
    return std::filesystem::path(test_map_root()).parent_path().string() + "/alloc.count";
}

std::string crash_file()
{
    return std::filesystem::path(test_map_root()).parent_path().string() + "/crash";
}

// The run's child inherits the environment; the test process itself has long been loaded.
class shim_environment {
public:
    // Settings are written even when they are zero or off, so a value left in the environment
    // cannot leak into this run. The exceptions are those the shim switches on by mere presence or
    // by a file name.
    shim_environment(const fault_plan &plan, bool count, bool count_reads = false)
    {
        setenv("VDFAULT_FAIL_READ", std::to_string(plan.fail_read).c_str(), 1);
        setenv("VDFAULT_BAD_PAGE", plan.bad_page ? "1" : "0", 1);
        setenv("VDFAULT_READS_OF", plan.reads_of.c_str(), 1);
        // The shim limits the disk whenever this variable exists, so -1 must leave it unset; 0 is
        // a real limit, where the first limited write already fails with ENOSPC.
        if (plan.disk_room >= 0)
            setenv("VDFAULT_DISK_ROOM", std::to_string(plan.disk_room).c_str(), 1);
        setenv("VDFAULT_NO_TMPFILE", plan.no_tmpfile ? "1" : "0", 1);
        setenv("VDFAULT_FAIL_MKOSTEMP", plan.fail_mkostemp ? "1" : "0", 1);
        setenv("VDFAULT_FAIL_SEEK", std::to_string(plan.fail_seek).c_str(), 1);
        setenv("VDFAULT_CRASH_FILE", crash_file().c_str(), 1);
        if (count_reads)
            setenv("VDFAULT_READ_COUNT_FILE", count_file().c_str(), 1);
        setenv("LD_PRELOAD", FAULT_SHIM, 1);
        setenv("VDFAULT_FAIL_ALLOC", std::to_string(plan.fail_alloc).c_str(), 1);
        // These words must match the shim's own comparisons: one it does not know counts as
        // "program".
        const char *scope = plan.scope == alloc_scope::all ? "all" : plan.scope == alloc_scope::libc ? "libc" : "program";
        setenv("VDFAULT_SCOPE", scope, 1);
        setenv("VDFAULT_FAIL_FORK", plan.fail_fork ? "1" : "0", 1);
        setenv("VDFAULT_EXEC_ARGS_MAX", std::to_string(plan.exec_args_max).c_str(), 1);
        if (count)
            setenv("VDFAULT_COUNT_FILE", count_file().c_str(), 1);
    }
    // The variables are unset, not put back to earlier values, so two of these objects must not
    // overlap.
    ~shim_environment()
    {
        for (const char *name : fault_variables)
            unsetenv(name);
    }
    // A copy's destructor would clear the variables while the original still needed them.
    shim_environment(const shim_environment &) = delete;
    shim_environment &operator=(const shim_environment &) = delete;
};

} // namespace

bool fault_shim_usable()
{
#ifdef FAULT_SANITIZED
    // Decided when the tests are built; nothing is probed at run time.
    return false;
#else
    return true;
#endif
}

std::string last_crash()
{
    return std::filesystem::exists(crash_file()) ? read_file(crash_file()) : "";
}

run_result run_with_faults(const std::vector<std::string> &args, const fault_plan &plan, const run_options &options)
{
    // A crash noted by an earlier run must not pass for one of this run.
    std::filesystem::remove(crash_file());
    shim_environment env(plan, false);
    return run_vdrelay(args, options);
}

unsigned long count_library_reads(const std::vector<std::string> &args, const run_options &options,
                                  const std::string &reads_of)
{
    std::filesystem::remove(count_file());
    {
        // The plan's zeros fail nothing: the shim raises its counter before comparing, so the
        // first read is 1.
        fault_plan plan;
        plan.reads_of = reads_of;
        shim_environment env(plan, false, true);
        run_vdrelay(args, options);
    }
    std::string text = read_file(count_file());
    EXPECT_FALSE(text.empty()) << "the shim wrote no count: was it preloaded?";
    return std::strtoul(text.c_str(), nullptr, 10);
}

unsigned long count_allocations(const std::vector<std::string> &args, alloc_scope scope, const run_options &options)
{
    std::filesystem::remove(count_file());
    fault_plan plan;
    // Allocation n means the same call only under the same scope, so the failing run's plan must
    // use this one too.
    plan.scope = scope;
    {
        shim_environment env(plan, true);
        run_vdrelay(args, options);
    }
    std::string text = read_file(count_file());
    EXPECT_FALSE(text.empty()) << "the shim wrote no count: was it preloaded?";
    // "41\n" gives 41; an empty text gives 0 after the failed expectation, and a sweep from 1 to 0
    // then runs nothing.
    return std::strtoul(text.c_str(), nullptr, 10);
}
