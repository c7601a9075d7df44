// The environment the fault shim reads: set for a run's child, dropped again by the shim once read.
#pragma once

inline const char *const fault_variables[] = {
    "LD_PRELOAD",        "VDFAULT_FAIL_ALLOC",      "VDFAULT_SCOPE",      "VDFAULT_FAIL_FORK",     "VDFAULT_COUNT_FILE",
    "VDFAULT_FAIL_READ", "VDFAULT_READ_COUNT_FILE", "VDFAULT_CRASH_FILE", "VDFAULT_EXEC_ARGS_MAX", "VDFAULT_BAD_PAGE",
    "VDFAULT_READS_OF",  "VDFAULT_DISK_ROOM",       "VDFAULT_NO_TMPFILE", "VDFAULT_FAIL_MKOSTEMP", "VDFAULT_FAIL_SEEK",
};
