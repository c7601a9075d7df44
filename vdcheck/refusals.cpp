// One finding for each mistake of an alias map: an alias refused alike in many domains, or the aliases of one loop.
#include "vdcheck/vdcheck.h"

#include "router/router.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A refusal of one address: the domain's index in the group, and what vdrelay says.
struct refusal {
    std::size_t domain;
    route_outcome outcome;
    char cause[128];
    int reported;
};

// The addresses that run into one loop: each an entry of the map in a domain of the group.
struct loop_finding {
    char *identity;
    char *chain;           // of users, while every address refused runs into it in its own domain
    char *chain_elsewhere; // with the domains, once one does not; null until then
    const map_entry *first_entry;
    std::size_t first_domain;
    char message[sizeof(route_outcome::message)];
    const char **users; // the key of each address refused, pointing into the map
    std::size_t *domains;
    std::size_t count;
    std::size_t room;
};

// The domains of the group, each once, in the group's order: to say "in d and e".
struct domain_marks {
    const domain_group *group;
    char *marked;
    std::size_t *order;
    std::size_t count;
};

} // namespace

struct alias_refusals {
    const char *file;
    const domain_group *group;
    refusal *items; // of the entry being routed, one per domain at most
    std::size_t count;
    loop_finding *loops;
    std::size_t loop_count;
    std::size_t loop_room;
};

namespace {

// Items of the lists that the findings name.
struct address_items {
    const char *user;
    const alias_refusals *refusals;
    const std::size_t *picked; // indices into refusals->items
};

void add_address_item(text_buffer *text, std::size_t i, const void *items)
{
    const address_items *list = static_cast<const address_items *>(items);
    const refusal *r = &list->refusals->items[list->picked[i]];
    text_add(text, "%s@%s", list->user, list->refusals->group->domains[r->domain]);
}

void add_user_item(text_buffer *text, std::size_t i, const void *items)
{
    const loop_finding *loop = static_cast<const loop_finding *>(items);
    // The pairs stand entry by entry; item i is the entry of the i-th run.
    std::size_t run = 0;
    for (std::size_t k = 0; k < loop->count; k++) {
        if (k != 0 && loop->users[k] == loop->users[k - 1])
            continue;
        if (run++ == i) {
            text_add(text, "%s", loop->users[k]);
            return;
        }
    }
}

void add_domain_item(text_buffer *text, std::size_t i, const void *items)
{
    const domain_marks *marks = static_cast<const domain_marks *>(items);
    text_add(text, "%s", marks->group->domains[marks->order[i]]);
}

struct pair_items {
    const domain_group *group;
    const loop_finding *loop;
};

void add_pair_item(text_buffer *text, std::size_t i, const void *items)
{
    const pair_items *pairs = static_cast<const pair_items *>(items);
    text_add(text, "%s@%s", pairs->loop->users[i], pairs->group->domains[pairs->loop->domains[i]]);
}

loop_finding *loop_named(alias_refusals *r, const alias_loop *loop)
{
    for (std::size_t i = 0; i < r->loop_count; i++) {
        if (std::strcmp(r->loops[i].identity, loop->identity) == 0)
            return &r->loops[i];
    }
    if (r->loop_count == r->loop_room)
        r->loops =
            static_cast<loop_finding *>(grow_array(r->loops, r->loop_count, sizeof(loop_finding), &r->loop_room, 8));
    loop_finding *found = &r->loops[r->loop_count++];
    found->identity = copy_string(loop->identity);
    found->chain = copy_string(loop->chain);
    return found;
}

// A loop that mail to one domain reaches in another is shown with its domains.
void note_chain(loop_finding *found, const alias_loop *loop)
{
    if (loop->in_own_domain || found->chain_elsewhere != nullptr)
        return;
    found->chain_elsewhere = copy_string(loop->chain_of_addresses);
}

void add_to_loop(loop_finding *loop, const map_entry *entry, const refusal *item)
{
    if (loop->count == 0) {
        loop->first_entry = entry;
        loop->first_domain = item->domain;
        std::snprintf(loop->message, sizeof loop->message, "%s", item->outcome.message);
    }
    if (loop->count == loop->room) {
        std::size_t room = loop->room;
        loop->users = static_cast<const char **>(grow_array(loop->users, loop->count, sizeof(char *), &room, 16));
        loop->domains =
            static_cast<std::size_t *>(grow_array(loop->domains, loop->count, sizeof(std::size_t), &loop->room, 16));
    }
    loop->users[loop->count] = entry->key;
    loop->domains[loop->count++] = item->domain;
}

int is_endless(const refusal *item)
{
    return is_loop_report(&item->outcome) && item->outcome.passes_needed == 0;
}

// Each refusal with the loop report joins the finding of the loop it runs into. A loop that the
// alias reaches within the domain alone is the same in every domain: it is looked for once.
void gather_loops(alias_refusals *r, const map_entry *entry, int same_everywhere)
{
    loop_finding *shared = nullptr;
    for (std::size_t k = 0; k < r->count; k++) {
        refusal *item = &r->items[k];
        if (!is_endless(item))
            continue;
        loop_finding *loop = same_everywhere ? shared : nullptr;
        if (loop == nullptr) {
            alias_loop found;
            if (!find_alias_loop(entry->key, r->group->domains[item->domain], r->group->ip, &found))
                continue;
            loop = loop_named(r, &found);
            note_chain(loop, &found);
            free_alias_loop(&found);
        }
        shared = loop;
        add_to_loop(loop, entry, item);
        item->reported = 1;
    }
}

void report_cause(alias_refusals *r, const map_entry *entry, const char *user, refusal_kind kind,
                  const std::size_t *picked, std::size_t count)
{
    const refusal *first = &r->items[picked[0]];
    const char *domain = r->group->domains[first->domain];
    text_buffer text{nullptr, 0, 0};
    address_items items{user, r, picked};
    if (kind == refusal_of_upper_key)
        text_add(&text, "the key has upper case; mail to ");
    else
        text_add(&text, "for ");
    add_list(&text, count, add_address_item, &items, "domains");
    if (kind == refusal_of_upper_key)
        text_add(&text, " arrives lower-cased and misses it");
    else
        text_add(&text, " %s", first->cause);
    if (count == 1)
        text_add(&text, "; vdrelay refuses it: \"%s\"", first->outcome.message);
    else
        text_add(&text, "; vdrelay refuses them, for %s@%s: \"%s\"", user, domain, first->outcome.message);
    report(severity_error, r->file, entry, "%s", text_of(&text));
    text_free(&text);
}

void mark_domains(domain_marks *marks, const loop_finding *loop)
{
    std::size_t n = marks->group->count;
    marks->marked = static_cast<char *>(zalloc(n));
    marks->order = static_cast<std::size_t *>(zalloc(n * sizeof(std::size_t)));
    marks->count = 0;
    for (std::size_t k = 0; k < loop->count; k++)
        marks->marked[loop->domains[k]] = 1;
    for (std::size_t d = 0; d < n; d++) {
        if (marks->marked[d])
            marks->order[marks->count++] = d;
    }
}

std::size_t count_users(const loop_finding *loop)
{
    std::size_t runs = 0;
    for (std::size_t k = 0; k < loop->count; k++)
        runs += k == 0 || loop->users[k] != loop->users[k - 1];
    return runs;
}

// The chain, then the addresses refused: the users in the domains when every user is refused in
// every one of them, as a loop within the domain is, else address by address.
void report_loop(alias_refusals *r, std::size_t index)
{
    const loop_finding *loop = &r->loops[index];
    domain_marks marks{r->group, nullptr, nullptr, 0};
    mark_domains(&marks, loop);
    std::size_t users = count_users(loop);
    text_buffer text{nullptr, 0, 0};
    text_add(&text, "the aliases loop: %s; vdrelay refuses ",
             loop->chain_elsewhere != nullptr ? loop->chain_elsewhere : loop->chain);
    const char *first_domain = r->group->domains[loop->first_domain];
    if (loop->count == 1)
        text_add(&text, "%s@%s: \"%s\"", loop->first_entry->key, first_domain, loop->message);
    else {
        if (users * marks.count == loop->count) {
            text_add(&text, "mail to ");
            add_list(&text, users, add_user_item, loop, "users");
            text_add(&text, " in ");
            add_list(&text, marks.count, add_domain_item, &marks, "domains");
        } else {
            pair_items pairs{r->group, loop};
            add_list(&text, loop->count, add_pair_item, &pairs, "addresses");
        }
        text_add(&text, ", for %s@%s: \"%s\"", loop->first_entry->key, first_domain, loop->message);
    }
    report(severity_error, r->file, loop->first_entry, "%s", text_of(&text));
    text_free(&text);
    std::free(marks.marked);
    std::free(marks.order);
}

} // namespace

alias_refusals *start_refusals(const char *file, const domain_group *group)
{
    alias_refusals *r = static_cast<alias_refusals *>(zalloc(sizeof(alias_refusals)));
    r->file = file;
    r->group = group;
    r->items = static_cast<refusal *>(zalloc(group->count * sizeof(refusal)));
    return r;
}

void add_refusal(alias_refusals *r, std::size_t domain, const route_outcome *outcome)
{
    refusal *item = &r->items[r->count++];
    item->domain = domain;
    item->outcome = *outcome;
    item->reported = 0;
    char cause[128];
    std::snprintf(item->cause, sizeof item->cause, "%s", refusal_cause(outcome, cause, sizeof cause));
}

void report_refusals(alias_refusals *r, const map_entry *entry, const char *user, refusal_kind kind)
{
    if (r->count == 0)
        return;
    // The list of recipients needs only whether there were errors, not which loop they are.
    if (kind != refusal_of_upper_key && !findings_silent)
        gather_loops(r, entry, kind == refusal_in_one_loop);
    // The others by cause, in the order of their first domain.
    std::size_t *picked = static_cast<std::size_t *>(zalloc((r->count + 1) * sizeof(std::size_t)));
    for (std::size_t k = 0; k < r->count; k++) {
        if (r->items[k].reported)
            continue;
        std::size_t count = 0;
        for (std::size_t j = k; j < r->count; j++) {
            if (!r->items[j].reported && std::strcmp(r->items[j].cause, r->items[k].cause) == 0)
                picked[count++] = j;
        }
        for (std::size_t j = 0; j < count; j++)
            r->items[picked[j]].reported = 1;
        report_cause(r, entry, user, kind, picked, count);
    }
    std::free(picked);
    r->count = 0;
}

void finish_refusals(alias_refusals *r)
{
    for (std::size_t i = 0; i < r->loop_count; i++) {
        report_loop(r, i);
        std::free(r->loops[i].identity);
        std::free(r->loops[i].chain);
        std::free(r->loops[i].chain_elsewhere);
        std::free(r->loops[i].users);
        std::free(r->loops[i].domains);
    }
    std::free(r->loops);
    std::free(r->items);
    std::free(r);
}
