// Routes one address through vdrelay's own stages in this process and keeps the outcome.
#include "vdcheck/vdcheck.h"

#include "router/router.h"
#include "vdmap/vdmap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char loop_report_start[] = "Alias loop detected";
constexpr char loop_report_head[] = "Alias loop detected in the following recipients:\n";
// Passes tried beyond vdrelay's limit to tell a deep chain from a loop, and the list size at
// which a loop that multiplies its addresses is taken as one.
constexpr int extra_pass_max = 200;
constexpr int extra_list_max = 10000;
// vdrelay's loop report names the first recipients of the list until its text passes this many
// bytes; each takes at least "u@d\n", so this many users are always enough to compose it again.
constexpr std::size_t loop_report_max = 128;
constexpr int loop_users_max = 64;

// The users of the first recipients of the list that the last loop report named.
char loop_users[loop_users_max][address_max + 1];
int loop_user_count;

int list_length(const recipient *head)
{
    int n = 0;
    for (; head != nullptr; head = head->next)
        n++;
    return n;
}

void keep_message(route_outcome *outcome, const char *text)
{
    std::snprintf(outcome->message, sizeof outcome->message, "%s", text);
    std::size_t len = std::strlen(outcome->message);
    for (std::size_t i = 0; i < len; i++) {
        if (outcome->message[i] == '\n')
            outcome->message[i] = ' ';
    }
    while (len > 0 && outcome->message[len - 1] == ' ')
        outcome->message[--len] = '\0';
}

// Goes on with the passes where vdrelay stopped; the total a chain needs, or 0 for a loop.
int passes_to_finish()
{
    for (int pass = 1; pass <= extra_pass_max; pass++) {
        if (list_length(work_list) > extra_list_max || !alias_pass())
            return 0;
        if (work_list == nullptr)
            return alias_pass_max + pass;
    }
    return 0;
}

// The report lists the alias pass's list as it stood when expansion stopped.
void keep_loop_users()
{
    loop_user_count = 0;
    for (const recipient *rcpt = work_list; rcpt != nullptr && loop_user_count < loop_users_max; rcpt = rcpt->next)
        std::snprintf(loop_users[loop_user_count++], sizeof loop_users[0], "%s", rcpt->user);
}

void refused(route_outcome *outcome)
{
    stop_unless_maps_read();
    outcome->accepted = 0;
    keep_message(outcome, msgbuf);
    if (is_loop_report(outcome)) {
        keep_loop_users();
        outcome->passes_needed = passes_to_finish();
    }
    clear_routing();
    // A failed lookup may leave the alias cache naming a domain whose map it never opened.
    reset_alias_cache();
}

} // namespace

void route_address(const char *address, route_outcome *outcome)
{
    *outcome = route_outcome{1, "", 0};
    clear_routing();
    char *text = copy_string(address);
    int ok = route_recipients(1, &text);
    std::free(text);
    if (!ok)
        refused(outcome);
}

char *user_at_domain(const char *user, const char *domain)
{
    std::size_t user_len = std::strlen(user);
    std::size_t domain_len = std::strlen(domain);
    char *address = static_cast<char *>(zalloc(user_len + domain_len + 2));
    std::memcpy(address, user, user_len);
    address[user_len] = '@';
    std::memcpy(address + user_len + 1, domain, domain_len);
    return address;
}

void route_user(const char *user, const char *domain, route_outcome *outcome)
{
    char *address = user_at_domain(user, domain);
    route_address(address, outcome);
    std::free(address);
}

int map_one_user(const char *user, const char *domain, route_outcome *outcome)
{
    *outcome = route_outcome{1, "", 0};
    clear_routing();
    rcpt_table = static_cast<recipient *>(zalloc(sizeof(recipient)));
    rcpt_count = 1;
    rcpt_table[0].user = copy_string(user);
    rcpt_table[0].domain = copy_string(domain);
    // No command line here: the last route's recipients are gone.
    original_args = nullptr;
    original_count = 0;
    if (map_virtual_users())
        return 1;
    refused(outcome);
    return 0;
}

int route_batch(const char *const *users, std::size_t count, const char *domain)
{
    clear_routing();
    std::size_t domain_len = std::strlen(domain);
    char **addresses = static_cast<char **>(zalloc(count * sizeof(char *)));
    for (std::size_t i = 0; i < count; i++) {
        std::size_t user_len = std::strlen(users[i]);
        addresses[i] = static_cast<char *>(zalloc(user_len + domain_len + 2));
        std::memcpy(addresses[i], users[i], user_len);
        addresses[i][user_len] = '@';
        std::memcpy(addresses[i] + user_len + 1, domain, domain_len);
    }
    int ok = route_recipients(static_cast<int>(count), addresses);
    for (std::size_t i = 0; i < count; i++)
        std::free(addresses[i]);
    std::free(addresses);
    if (!ok) {
        stop_unless_maps_read();
        clear_routing();
        reset_alias_cache();
    }
    return ok;
}

int is_loop_report(const route_outcome *outcome)
{
    return std::strncmp(outcome->message, loop_report_start, sizeof loop_report_start - 1) == 0;
}

// Composed as vdrelay composes its report in msgbuf: a line per recipient, up to the line that
// passes loop_report_max bytes or the end of the buffer.
void loop_report_in(const route_outcome *first, const char *domain, route_outcome *outcome)
{
    char text[msgbuf_size];
    int n = std::snprintf(text, sizeof text, "%s", loop_report_head);
    std::size_t len = static_cast<std::size_t>(n);
    for (int i = 0; i < loop_user_count && len < sizeof text - 1; i++) {
        n = std::snprintf(text + len, sizeof text - len, "%s@%s\n", loop_users[i], domain);
        len += static_cast<std::size_t>(n);
        if (len > loop_report_max)
            break;
    }
    *outcome = route_outcome{0, "", first->passes_needed};
    keep_message(outcome, text);
}

int misrouting_domain(const char *address, char *domain, std::size_t size)
{
    clear_routing();
    char *text = copy_string(address);
    int found = 0;
    if (parse_recipients(1, &text)) {
        table_to_list();
        if (expand_aliases()) {
            // The finished list: every address whose alias lookup came back empty.
            for (const recipient *rcpt = work_list; rcpt != nullptr && !found; rcpt = rcpt->next) {
                const char *ip = vdomain_lookup(rcpt->domain);
                found = ip != nullptr && first_byte_unfit_for_directory(ip) != nullptr;
                if (found)
                    std::snprintf(domain, size, "%s", rcpt->domain);
            }
        }
    }
    std::free(text);
    clear_routing();
    reset_alias_cache();
    return found;
}

// The causes, by the beginning of vdrelay's message; the first that matches wins.
const char *refusal_cause(const route_outcome *outcome, char *buffer, std::size_t size)
{
    struct cause {
        const char *start;
        const char *inside;
        const char *text;
    };
    static const cause causes[] = {
        {"Invalid null alias for ", "", "an alias on the way holds no address"},
        {"User aliases too long string: ", "", "an alias on the way is longer than 1024 bytes"},
        {"Address too long: ", "", "an address on the way is longer than 128 characters"},
        {"Ip address too long for ", "", "a domain on the way has an IP address text of 64 characters or more"},
        {"User ", " does not exist in virtual domain ", "it leads to a user missing from the virtual-user map"},
        {"User ", " mapped to invalid string:", "it leads to a user whose target has 128 characters or more"},
        {"User ", " mapped to invalid string, control character: ",
         "it leads to a user whose target holds a control "
         "byte"},
        {"User ", " mapped to invalid string, empty target", "it leads to a user whose target is empty"},
        {"User ", " mapped to invalid string, quoted local part without a domain: ",
         "it leads to a user whose target needs quotes and has no domain"},
        {"User ", " mapped to invalid string, invalid domain: ",
         "it leads to a user whose target has a domain that no form can say"},
        {"Bad address in alias for ",
         ", invalid domain: ", "an alias on the way holds an address whose domain no form can say"},
        {"Bad address in alias for ", "", "an alias on the way holds an address with a control byte"},
        {"Domain not valid for vdrelay: ", "", "the domain is no virtual domain"},
        {"Bad address for vdrelay: ", "", "the address has no domain"},
    };
    const char *message = outcome->message;
    if (std::strncmp(message, loop_report_start, sizeof loop_report_start - 1) == 0) {
        if (outcome->passes_needed == 0)
            return "the aliases loop";
        std::snprintf(buffer, size, "the alias chain needs %d passes and vdrelay stops after %d",
                      outcome->passes_needed, alias_pass_max);
        return buffer;
    }
    for (const cause &c : causes) {
        if (std::strncmp(message, c.start, std::strlen(c.start)) == 0 && std::strstr(message, c.inside) != nullptr)
            return c.text;
    }
    return "vdrelay cannot route it";
}
