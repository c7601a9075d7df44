// Alias expansion: recipients replaced pass by pass by the aliases of their domain's IP address.
#include "router/router.h"

#include "vdmap/map_open.h"
#include "vdmap/vdmap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t alias_quote_max = 128; // bytes of an overlong value quoted in its message
constexpr std::size_t loop_report_max = 128; // the report stops after the line that passes this
// An alias that names a member of its own loop more than once multiplies the list at every
// pass: twice gives a million addresses by the 20th pass, three times a few billion. Past a
// million addresses from the whole expansion, far more than any message goes to, it stops with
// the loop report instead of running out of memory and time.
constexpr long expansion_max = 1000000;
constexpr char alias_map_name[] = "mail/mail.aliases.db";

// The alias maps of the IP addresses in use: one for a run of its own (switching to another IP
// address closes the last one, so that a message that spans many IP addresses cannot run out of
// descriptors), a few, the most recently used, while maps are kept between runs.
constexpr int alias_maps_kept = 8;
struct alias_slot {
    char ip[ip_text_max + 1]; // empty: a free slot
    map_handle map;           // closed when the IP address has no alias map
    unsigned long used;       // when it was last selected
    int this_run;             // opened, or found missing, in this run
};
alias_slot alias_slots[alias_maps_kept];
unsigned long slot_clock;

char cached_domain[257];
alias_slot *cached_slot; // the alias map of cached_domain's IP address

char alias_failure_mark;
long expanded_count; // addresses produced by this run's expansion so far

int slots_in_use()
{
    return map_keeping ? alias_maps_kept : 1;
}

alias_slot *find_slot(const char *ip)
{
    for (int i = 0; i < slots_in_use(); i++) {
        if (std::strcmp(alias_slots[i].ip, ip) == 0)
            return &alias_slots[i];
    }
    return nullptr;
}

// A free slot for ip, or the least recently used one, whose map is closed, which releases its lock.
alias_slot *take_slot(const char *ip)
{
    alias_slot *slot = &alias_slots[0];
    for (int i = 0; i < slots_in_use() && slot->ip[0] != '\0'; i++) {
        if (alias_slots[i].ip[0] == '\0' || alias_slots[i].used < slot->used)
            slot = &alias_slots[i];
    }
    map_close(&slot->map);
    slot->this_run = 0;
    std::snprintf(slot->ip, sizeof slot->ip, "%s", ip);
    return slot;
}

void forget_slot(alias_slot *slot)
{
    map_close(&slot->map);
    slot->ip[0] = '\0';
    slot->this_run = 0;
}

// Switches the cache to the alias map of ip, opened (or a kept one taken up) once in a run. 0 when
// the map could not be read now (logged); a map that does not exist means "no alias".
int open_alias_map(const char *ip)
{
    alias_slot *slot = find_slot(ip);
    if (slot == nullptr)
        slot = take_slot(ip);
    slot->used = ++slot_clock;
    cached_slot = slot;
    if (slot->this_run)
        return 1;
    char file[sizeof slot->ip + sizeof alias_map_name + 1];
    std::snprintf(file, sizeof file, "%s/%s", slot->ip, alias_map_name);
    char path[map_path_max];
    map_path(path, sizeof path, file);
    if (map_open(path, &slot->map) != map_later) {
        slot->this_run = 1;
        return 1;
    }
    // The cache must not claim a map it does not hold.
    reset_alias_cache();
    defer_for_map();
    return 0;
}

// Resolves the recipient's domain to its alias map; 0 when it has no aliases, -1 on failure.
int select_alias_map(const recipient *rcpt)
{
    if (std::strcmp(rcpt->domain, cached_domain) == 0)
        return 1;
    const char *ip = vdomain_lookup(rcpt->domain);
    if (ip == nullptr && map_failed()) {
        defer_for_map();
        return -1;
    }
    if (ip == nullptr)
        return 0;
    std::snprintf(cached_domain, sizeof cached_domain, "%s", rcpt->domain);
    if (std::strlen(ip) > ip_text_max) {
        log_msg("Ip address too long for %s@%s: %.64s...", rcpt->user, rcpt->domain, ip);
        return -1;
    }
    if ((cached_slot == nullptr || std::strcmp(ip, cached_slot->ip) != 0) && !open_alias_map(ip))
        return -1;
    return 1;
}

// Appends list to the end of the list whose last link is *tail; returns the new last link.
recipient **append_list(recipient **tail, recipient *list)
{
    *tail = list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    return tail;
}

recipient **list_end(recipient **head)
{
    return append_list(head, *head);
}

void report_alias_loop()
{
    int n = std::snprintf(msgbuf, sizeof msgbuf, "Alias loop detected in the following recipients:\n");
    std::size_t len = static_cast<std::size_t>(n);
    for (const recipient *rcpt = work_list; rcpt != nullptr && len < sizeof msgbuf - 1; rcpt = rcpt->next) {
        n = std::snprintf(msgbuf + len, sizeof msgbuf - len, "%s@%s\n", rcpt->user, rcpt->domain);
        len += static_cast<std::size_t>(n);
        if (len > loop_report_max)
            break;
    }
    log_error(msgbuf);
}

void refuse_alias_address(const recipient *rcpt, const char *address, const char *fault)
{
    char shown[msgbuf_size];
    quote_bytes(address, std::strlen(address), shown, sizeof shown);
    log_msg("Bad address in alias for %s@%s, %s: %s", rcpt->user, rcpt->domain, fault, shown);
}

// One address of rcpt's alias value, or null when it is refused (logged). An address with a
// domain of its own may be handed on as it stands, so it needs a final form; one without ("bob",
// "bob@") takes the recipient's domain, a virtual one, and is mapped rather than handed on.
recipient *parse_alias_address(const recipient *rcpt, char *address)
{
    if (holds_control_byte(address)) {
        refuse_alias_address(rcpt, address, final_form_fault(address));
        return nullptr;
    }
    recipient *item = static_cast<recipient *>(zalloc(sizeof *item));
    if (!parse_address(item, address)) {
        std::free(item);
        return nullptr;
    }
    if (item->domain[0] == '\0') {
        std::free(item->domain);
        item->domain = copy_string(rcpt->domain);
    } else if (const char *fault = final_form_fault(address)) {
        refuse_alias_address(rcpt, address, fault);
        free_list(&item);
        return nullptr;
    }
    return item;
}

void dump_pass(int pass)
{
    std::snprintf(msgbuf, sizeof msgbuf, "\nAfter Alias Pass %d\n", pass);
    put_text(msgbuf);
    put_text("Finished list (no alias was found for these)\n");
    print_list(done_list);
    put_text("Remaining list for next alias pass\n");
    print_list(work_list);
}

} // namespace

char *const alias_failure = &alias_failure_mark;

void reset_alias_cache()
{
    for (alias_slot &slot : alias_slots)
        forget_slot(&slot);
    cached_domain[0] = '\0';
    cached_slot = nullptr;
}

void release_alias_cache()
{
    for (alias_slot &slot : alias_slots) {
        map_end_run(&slot.map);
        slot.this_run = 0;
        if (slot.map.db == nullptr)
            slot.ip[0] = '\0';
    }
    cached_domain[0] = '\0';
    cached_slot = nullptr;
}

namespace {

// The alias of the user's first len bytes; the key is those bytes and a NUL.
map_answer get_alias(const char *user, std::size_t len, DBT *value)
{
    char key_text[address_max + 1];
    if (len > address_max)
        return map_none;
    std::memcpy(key_text, user, len);
    key_text[len] = '\0';
    DBT key{key_text, len + 1};
    return map_get(&cached_slot->map, &key, value);
}

// The whole user first; a user with an extension then falls back to the name before it.
map_answer find_alias(const char *user, DBT *value)
{
    std::size_t len = std::strlen(user);
    map_answer found = get_alias(user, len, value);
    std::size_t base = user_base_length(user);
    if (found == map_none && base < len)
        found = get_alias(user, base, value);
    return found;
}

} // namespace

char *lookup_aliases(const recipient *rcpt)
{
    int selected = select_alias_map(rcpt);
    if (selected < 0)
        return alias_failure;
    // A domain that matches the cache while no slot is chosen (the empty one after a reset) has no alias map.
    if (selected == 0 || cached_slot == nullptr || cached_slot->map.db == nullptr)
        return nullptr;
    DBT value{nullptr, 0};
    map_answer found = find_alias(rcpt->user, &value);
    if (found == map_later) {
        defer_for_map();
        return alias_failure;
    }
    if (found == map_none)
        return nullptr;
    char *text = static_cast<char *>(zalloc(value.size + 1));
    // An empty value comes with a null data pointer, which memcpy must not be handed.
    if (value.size != 0)
        std::memcpy(text, value.data, value.size);
    if (value.size > alias_value_max) {
        text[alias_quote_max] = '\0';
        log_msg("User aliases too long string: %s@%s: %s...", rcpt->user, rcpt->domain, text);
        std::free(text);
        return alias_failure;
    }
    return text;
}

recipient *expand_recipient(const recipient *rcpt, int *has_alias)
{
    *has_alias = 0;
    char *value = lookup_aliases(rcpt);
    if (value == alias_failure)
        return nullptr;
    if (value == nullptr) {
        recipient *copy = static_cast<recipient *>(zalloc(sizeof *copy));
        copy->user = copy_string(rcpt->user);
        copy->domain = copy_string(rcpt->domain);
        return copy;
    }
    *has_alias = 1;
    recipient *expansion = nullptr;
    recipient **tail = &expansion;
    for (char *address = std::strtok(value, alias_separators); address != nullptr;
         address = std::strtok(nullptr, alias_separators)) {
        recipient *item = parse_alias_address(rcpt, address);
        if (item == nullptr) {
            free_list(&expansion);
            std::free(value);
            return nullptr;
        }
        *tail = item;
        tail = &item->next;
    }
    std::free(value);
    if (expansion == nullptr)
        log_msg("Invalid null alias for %s@%s", rcpt->user, rcpt->domain);
    return expansion;
}

int alias_pass()
{
    recipient **done_tail = list_end(&done_list);
    recipient **next_tail = list_end(&next_list);
    for (const recipient *rcpt = work_list; rcpt != nullptr; rcpt = rcpt->next) {
        int has_alias = 0;
        recipient *result = expand_recipient(rcpt, &has_alias);
        if (result == nullptr)
            return 0;
        for (const recipient *item = result; item != nullptr; item = item->next)
            expanded_count++;
        if (expanded_count > expansion_max) {
            free_list(&result);
            report_alias_loop();
            return 0;
        }
        if (has_alias)
            next_tail = append_list(next_tail, result);
        else
            done_tail = append_list(done_tail, result);
    }
    free_list(&work_list);
    work_list = next_list;
    next_list = nullptr;
    return 1;
}

int expand_aliases()
{
    expanded_count = 0;
    for (int pass = 1; pass <= alias_pass_max; pass++) {
        if (!alias_pass())
            return 0;
        if (debug_mode && work_list != nullptr)
            dump_pass(pass);
        if (work_list == nullptr)
            break;
    }
    if (work_list != nullptr) {
        report_alias_loop();
        return 0;
    }
    work_list = done_list;
    done_list = nullptr;
    return 1;
}
