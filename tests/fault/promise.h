// The promise every fault run is held to: the right status, and a message delivered whole or not at all.
#pragma once

#include "support/run.h"

#include <string>
#include <vector>

using strings = std::vector<std::string>;

// The message every fault run offers on standard input: dot lines, a long body, binary bytes.
std::string fault_message();

// A normal exit with one of the program's statuses: never a signal, never anything else.
void expect_clean_exit(const run_result &r, const std::string &what);

// Exit 0 and sendmail ran with exactly these recipients and the message untouched.
void expect_delivered(const run_result &r, const strings &recipients, const std::string &message,
                      const std::string &what);

// Exit 75 with "malloc error" as the only record, and sendmail never started.
void expect_malloc_error(const run_result &r, const std::string &what);

// Exit 75 with one record, "Cannot read map ... now (cause), try again later", and sendmail never started.
void expect_map_deferral(const run_result &r, const std::string &cause, const std::string &what);

// Exit 75, nothing logged (process and sendmail failures).
void expect_tempfail_silent(const run_result &r, const std::string &what);

// Exit 67 with this message as the only record, and sendmail never started.
void expect_refused(const run_result &r, const std::string &message, const std::string &what);
