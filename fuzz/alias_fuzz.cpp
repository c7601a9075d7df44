// Fuzz target: alias expansion over fuzzed alias maps, with recipients and maps from the input.
#include "fuzz_support.h"

#include "router/router.h"

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// What the maps say, to check that no finished recipient still has an alias.
struct alias_model {
    std::map<std::string, std::string> ip_of; // domain -> IP address as vdomain_lookup gives it
    std::map<std::string, std::set<std::string>> keys_of; // IP address -> alias keys, NUL included
};

alias_model model_of(const fuzz_input &input)
{
    alias_model model;
    for (const auto &[domain, ip] : input.domains) {
        // For a repeated domain the last record wins, as in write_db. An overlong value must
        // therefore also erase what an earlier record left here.
        if (ip.size() <= 256)
            model.ip_of[domain] = ip.substr(0, ip.find('\0'));
        else
            model.ip_of.erase(domain);
    }
    for (const fuzz_alias &alias : input.aliases) {
        // The same filter as in write_fuzz_tree, so the model holds no keys of a map that was
        // never written.
        if (usable_ip_directory(alias.ip))
            model.keys_of[alias.ip].insert(alias.key);
    }
    return model;
}

bool has_alias(const alias_model &model, const recipient *rcpt)
{
    auto ip = model.ip_of.find(rcpt->domain);
    if (ip == model.ip_of.end())
        return false;
    auto keys = model.keys_of.find(ip->second);
    // The NUL is part of the stored key: an "L" record for info matches the user info, a "K"
    // record without a NUL does not.
    return keys != model.keys_of.end() && keys->second.count(std::string(rcpt->user) + '\0') != 0;
}

void fill_table(const std::vector<std::string> &args)
{
    // rcpt_count moves on only when an address parses, so the next argument reuses the entry of a
    // refused one.
    rcpt_table = static_cast<recipient *>(zalloc(sizeof(recipient) * (args.size() + 1)));
    rcpt_count = 0;
    for (const std::string &arg : args) {
        std::vector<char> text(arg.begin(), arg.end());
        text.push_back('\0');
        if (parse_address(&rcpt_table[rcpt_count], text.data()))
            rcpt_count++;
    }
}

void check_expansion(const fuzz_input &input)
{
    if (done_list != nullptr || next_list != nullptr)
        fuzz_fail("expansion succeeded with recipients left in done_list or next_list");
    // Garbage bytes may have replaced any of the maps, and the model, built from the records
    // alone, would no longer describe them.
    if (!input.garbage.empty())
        return;
    alias_model model = model_of(input);
    for (const recipient *rcpt = work_list; rcpt != nullptr; rcpt = rcpt->next) {
        if (std::strlen(rcpt->user) > address_max || std::strlen(rcpt->domain) > address_max)
            fuzz_fail("a finished recipient is longer than an address can be");
        if (has_alias(model, rcpt))
            fuzz_fail("a finished recipient still has an alias");
    }
}

void expand_in_child(void *arg)
{
    const fuzz_input &input = *static_cast<const fuzz_input *>(arg);
    // fuzz_fail and sanitizer reports still get out, through the copy of standard error that
    // quiet_output keeps.
    quiet_output(true);
    std::vector<std::string> recipients = input.args;
    if (!recipients.empty() && recipients[0] == "-d") {
        debug_mode = 1;
        recipients.erase(recipients.begin());
    }
    fill_table(recipients);
    sort_table();
    table_to_list();
    // A refused expansion is an accepted outcome, and the lists are checked only after a success.
    if (expand_aliases())
        check_expansion(input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input input = parse_fuzz_input(data, size);
    write_fuzz_tree(input);
    int status = run_in_child(expand_in_child, &input);
    // A failed check traps, so the child ends by a signal; an exit call in the code under test
    // comes through child_exit with its status, and any but 0 fails here.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fuzz_fail("the expansion child crashed or ended early");
    return 0;
}
