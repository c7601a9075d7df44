// What Postfix reaches from an answer: cleanup asks again for each of its addresses, and counts all it reaches.
#include "socketmap/socketmap.h"

#include "router/router.h"
#include "vdmap/vdmap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Postfix's cleanup expands a recipient as cleanup_map1n does: it replaces each address by the
// map's answer for it, asks again for every address of that answer, and so on, until an answer is
// NOTFOUND or holds the asked address itself (an address expands into itself once); past
// virtual_alias_expansion_limit (1000) addresses in the expansion of one recipient, or
// virtual_alias_recursion_limit (1000) nested lookups, it defers the message. Every address that
// vdrelay answers is a final recipient of vdrelay's routing: only a virtual user's target can be
// an address of a virtual domain, which Postfix then asks for again and replaces by its own answer.

namespace {

// Addresses routed again for one request: twice the addresses an answer may reach. A tree that
// needs more takes the pipe route.
constexpr int routes_max = 2 * answer_addresses_max;
// Targets of targets nested deeper than this take the pipe route: cleanup stops at
// virtual_alias_recursion_limit (1000) nested lookups, and the margin is that of the addresses.
constexpr int depth_max = answer_addresses_max;

// An address asked again in this request, and what Postfix reaches from it.
struct known_address {
    known_address *next;
    char *address;
    int reached;
    // Its answer is being counted: reached again from within it, it is a loop of targets, which
    // cleanup follows until virtual_alias_recursion_limit and then defers the message, whatever
    // the answer is; counted as one address, so that the count ends.
    int counting;
};

// One answer's addresses, in the form of the reply; bytes counts "OK " and the commas too.
// targets[i]: forms[i] is a virtual user's target that holds an '@'. Every other address of an
// answer is one that the router found in no virtual domain, or a local user.
struct form_list {
    char **forms;
    char *targets;
    int count;
    std::size_t bytes;
};

known_address *known;
int routes_left;
int depth; // of the address being routed again: 1 for a target of the key's own answer
// A map could not be read during the count: the router's maps are closed, and nothing more is
// routed. What is counted stands; Postfix's own lookup of the rest meets the same fault.
int stopped;
// The count needed more routes than routes_max, or went deeper than depth_max.
int exhausted;

void forget_known()
{
    while (known != nullptr) {
        known_address *next = known->next;
        std::free(known->address);
        std::free(known);
        known = next;
    }
}

known_address *find_known(const char *address)
{
    for (known_address *k = known; k != nullptr; k = k->next) {
        if (strcasecmp(k->address, address) == 0)
            return k;
    }
    return nullptr;
}

known_address *remember(const char *address)
{
    known_address *k = static_cast<known_address *>(zalloc(sizeof *k));
    k->address = copy_string(address);
    k->counting = 1;
    k->next = known;
    known = k;
    return k;
}

// Whether asking for address routes it in a virtual domain, as the request for it would: the
// router splits a key at its first '@' and lower-cases the domain; a key longer than an address
// may be is refused before that.
bool in_virtual_domain(const char *address)
{
    const char *at = std::strchr(address, '@');
    if (at == nullptr || std::strlen(address) > address_max)
        return false;
    char domain[address_max + 1];
    std::snprintf(domain, sizeof domain, "%s", at + 1);
    lowercase(domain);
    if (vdomain_lookup(domain) != nullptr)
        return true;
    if (map_failed())
        stopped = 1;
    return false;
}

// A virtual user's target with an '@': the only kind of final recipient that can be an address
// of a virtual domain (an address of one that has no target is refused by the router).
bool is_domain_target(const recipient *rcpt)
{
    return rcpt->domain[0] == '\0' && std::strchr(rcpt->user, '@') != nullptr;
}

// Whether Postfix asks again for an address of the router's final list in a virtual domain: a
// list without a target of a virtual domain costs one lookup per target with an '@', no more.
bool has_virtual_target()
{
    for (int i = 0; i < rcpt_count && !stopped; i++) {
        char form[final_address_size];
        if (is_domain_target(&rcpt_table[i]) && final_address(&rcpt_table[i], form, sizeof form) != 0 &&
            in_virtual_domain(form))
            return true;
    }
    return false;
}

void free_forms(form_list *list)
{
    for (int i = 0; i < list->count; i++)
        std::free(list->forms[i]);
    std::free(list->forms);
    std::free(list->targets);
    *list = form_list{nullptr, nullptr, 0, 0};
}

// The forms of the router's final list, copied, since the next route replaces it; 0 when one has
// none (the answer is then the pipe route's, as answer_list has it).
bool take_forms(form_list *list)
{
    std::size_t count = static_cast<std::size_t>(rcpt_count);
    list->forms = static_cast<char **>(zalloc(sizeof(char *) * count));
    list->targets = static_cast<char *>(zalloc(count));
    list->bytes = 2;
    for (int i = 0; i < rcpt_count; i++) {
        char form[final_address_size];
        std::size_t length = final_address(&rcpt_table[i], form, sizeof form);
        if (length == 0)
            return false;
        list->targets[list->count] = is_domain_target(&rcpt_table[i]) ? 1 : 0;
        list->forms[list->count++] = copy_string(form);
        list->bytes += length + 1;
    }
    return true;
}

// The request for address, routed again as a run within this one: the same maps, under the same
// locks, its records left out (Postfix asks for it itself, and that request logs them).
bool route_again(const char *address)
{
    clear_routing();
    map_deferral = 0;
    char arg[address_max + 1];
    std::snprintf(arg, sizeof arg, "%s", address);
    char *args[] = {arg};
    int silent = reporting.silent;
    reporting.silent = 1;
    int routed = route_recipients(1, args);
    reporting.silent = silent;
    original_args = nullptr;
    original_count = 0;
    if (!routed && map_deferral)
        stopped = 1;
    return routed != 0;
}

int reached_from(const char *address);

// What Postfix reaches from an answer to key of these addresses, counted up to one past the limit.
int reached_by_list(const char *key, const form_list &list)
{
    int total = 0;
    for (int i = 0; i < list.count && total <= answer_addresses_max; i++) {
        const char *form = list.forms[i];
        total += !list.targets[i] || strcasecmp(form, key) == 0 ? 1 : reached_from(form);
    }
    return total;
}

// The answer for address routed again: what its list reaches, or 1 for an answer of one address
// or none (NOTFOUND, TEMP, the pipe route's address).
int reached_by_answer(const char *address)
{
    if (!route_again(address) || rcpt_count == 0 || rcpt_count > answer_addresses_max)
        return 1;
    form_list list{};
    int reached = 1;
    if (take_forms(&list) && list.bytes <= reply_max) {
        int total = reached_by_list(address, list);
        reached = total <= answer_addresses_max ? total : 1;
    }
    free_forms(&list);
    return reached;
}

// What Postfix reaches when it asks for address: the address itself unless it is one of a
// virtual domain, whose answer takes its place.
int reached_from(const char *address)
{
    if (stopped || exhausted || !in_virtual_domain(address))
        return 1;
    known_address *k = find_known(address);
    if (k != nullptr)
        return k->counting ? 1 : k->reached;
    if (routes_left == 0 || depth == depth_max) {
        exhausted = 1;
        return 1;
    }
    routes_left--;
    k = remember(address);
    depth++;
    k->reached = reached_by_answer(address);
    depth--;
    k->counting = 0;
    return k->reached;
}

} // namespace

int expansion_fits(const char *key)
{
    stopped = 0;
    exhausted = 0;
    if (!has_virtual_target())
        return 1;
    form_list list{};
    if (!take_forms(&list)) {
        free_forms(&list);
        return 0;
    }
    routes_left = routes_max;
    depth = 0;
    remember(key);
    int reached = reached_by_list(key, list);
    free_forms(&list);
    forget_known();
    return !exhausted && reached <= answer_addresses_max;
}
