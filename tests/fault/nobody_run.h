// A run of vdrelay as the user nobody, for faults that root's privileges would hide.
#pragma once

#include <string>
#include <vector>

struct nobody_result {
    int exit_status = -1; // -1: ended by a signal, or could not be started
    std::string out;
    std::string err;
};

// Why runs as nobody are not possible here (the suite does not run as root), or empty.
std::string nobody_runs_unavailable();
nobody_result run_as_nobody(const std::vector<std::string> &args, const std::string &message = "");
