// Runs of vdrelay with the preloaded fault shim: failing allocations, reads, processes and files.
#pragma once

#include "support/run.h"

#include <string>
#include <vector>

// Whose allocations count: zalloc's; those and the C library's; or every one, libdb's too.
enum class alloc_scope { program, libc, all };

struct fault_plan {
    unsigned long fail_alloc = 0; // the allocation to fail, counted from 1; 0 fails none
    alloc_scope scope = alloc_scope::program;
    bool fail_fork = false;
    unsigned long exec_args_max = 0; // an exec with more arguments fails with E2BIG; 0: none does
    unsigned long fail_read = 0;     // the read of Berkeley DB's to fail, counted from 1; 0 fails none
    bool bad_page = false;           // and every later read at that read's offset, as on a bad sector
    std::string reads_of;            // only Berkeley DB's reads of this map file count and fail; empty: all
    long disk_room = -1;             // bytes the program can write to files it opens; -1: no limit
    bool no_tmpfile = false;         // an open with O_TMPFILE fails, as on a file system without it
    bool fail_mkostemp = false;      // mkostemp fails too, as in a read-only /tmp
    unsigned long fail_seek = 0;     // the program's lseek to an absolute offset to fail, from 1; 0: none
};

// Whose code a run that ended by SIGSEGV or SIGBUS crashed in: "libdb", "program", or "" for none.
std::string last_crash();

// True where the shim can be preloaded (not beside a sanitizer's allocator). The sanitizer step
// leaves the tests that need it out by name; run anyway, they fail with this reason.
bool fault_shim_usable();
constexpr const char shim_unusable[] =
    "the preloaded shim cannot run beside a sanitizer: tests/ci.d/20-sanitizers.sh leaves this test out";

run_result run_with_faults(const std::vector<std::string> &args, const fault_plan &plan,
                           const run_options &options = {});

// The number of reads Berkeley DB makes in a run, with nothing failing; of the one map file
// reads_of, when given.
unsigned long count_library_reads(const std::vector<std::string> &args, const run_options &options = {},
                                  const std::string &reads_of = "");

// The number of allocations a run makes, in the plan's scope, with nothing failing.
unsigned long count_allocations(const std::vector<std::string> &args, alloc_scope scope,
                                const run_options &options = {});
