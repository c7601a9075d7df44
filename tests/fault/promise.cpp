// Checks of the promise shared by the fault tests.
#include "promise.h"

#include <gtest/gtest.h>

// Checks a finished run against one allowed outcome: its exit status, the error records it logged
// and what the stub sendmail noted down. The stub's records lie on disk, where the next run
// replaces them, so a check belongs right after the run it judges. The message is built the same
// on each call, 28932 bytes long, so a test can offer it to one call and compare with another.
std::string fault_message()
{
    std::string message = "From: a@b\nSubject: fault\n\n.\n..\nline\n";
    for (int i = 0; i < 2000; i++)
        message += "body line " + std::to_string(i) + "\n";
    // The length 6 is given because the bytes start with a NUL, where a plain literal would end
    // and add nothing.
    message += std::string("\0\xff\r\n.\n", 6);
    return message;
}

void expect_clean_exit(const run_result &r, const std::string &what)
{
    EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 67 || r.exit_status == 75)
        << what << ": status " << r.exit_status << " (-1: ended by a signal)\nstderr: " << r.err;
}

void expect_delivered(const run_result &r, const strings &recipients, const std::string &message,
                      const std::string &what)
{
    EXPECT_EQ(r.exit_status, 0) << what << "\nstderr: " << r.err;
    strings argv{"sendmail", "-i", "--"};
    argv.insert(argv.end(), recipients.begin(), recipients.end());
    EXPECT_EQ(sendmail_argv(), argv) << what;
    EXPECT_TRUE(sendmail_stdin() == message) << what << ": sendmail did not get the message untouched";
    EXPECT_EQ(r.out, "rcps " + std::to_string(recipients.size()) + "\n") << what;
}

namespace {

void expect_only_record(const run_result &r, const std::string &text, const std::string &what)
{
    EXPECT_EQ(syslog_texts(r), strings{text}) << what;
}

} // namespace

void expect_malloc_error(const run_result &r, const std::string &what)
{
    EXPECT_EQ(r.exit_status, 75) << what << "\nstderr: " << r.err;
    expect_only_record(r, "malloc error", what);
    EXPECT_FALSE(sendmail_ran()) << what << ": delivered although memory ran out";
}

void expect_map_deferral(const run_result &r, const std::string &cause, const std::string &what)
{
    EXPECT_EQ(r.exit_status, 75) << what << "\nstderr: " << r.err;
    EXPECT_FALSE(sendmail_ran()) << what << ": delivered although a map could not be read";
    strings texts = syslog_texts(r);
    // ASSERT leaves the function here, as texts[0] below needs a record to exist.
    ASSERT_EQ(texts.size(), 1u) << what << ": " << ::testing::PrintToString(texts);
    const std::string &text = texts[0];
    const std::string end = " now (" + cause + "), try again later";
    EXPECT_EQ(text.rfind("Cannot read map ", 0), 0u) << what << ": " << text;
    // The sizes are compared first because the subtraction is unsigned: for a text shorter than
    // the ending it would wrap round to a huge position.
    EXPECT_TRUE(text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0)
        << what << ": " << text;
}

void expect_tempfail_silent(const run_result &r, const std::string &what)
{
    EXPECT_EQ(r.exit_status, 75) << what << "\nstderr: " << r.err;
    // A run whose log was not captured fails inside syslog_texts, so an empty list cannot pass for
    // silence.
    EXPECT_EQ(syslog_texts(r), strings{}) << what;
}

void expect_refused(const run_result &r, const std::string &message, const std::string &what)
{
    EXPECT_EQ(r.exit_status, 67) << what << "\nstderr: " << r.err;
    expect_only_record(r, message, what);
    EXPECT_FALSE(sendmail_ran()) << what << ": delivered although refused";
}
