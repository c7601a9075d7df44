// The loop that an alias expansion runs into, found by following the aliases with the router's own expansion stage.
#include "vdcheck/vdcheck.h"

#include "router/router.h"
#include "vdmap/vdmap.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Past this many addresses the search gives up: an expansion that wide is no plain loop to show.
constexpr std::size_t node_max = 20000;
constexpr char arrow[] = " \xe2\x86\x92 "; // " → "

// One address of the expansion and the addresses its alias names, in the order of its value.
struct node {
    char *user;
    char *domain;
    std::size_t *next;
    std::size_t next_count;
    int expanded;
    int visited;
    int on_path;
    int forward; // reached from the loop's first address
    int reaches; // and leads back to it
};

// The search's own stacks, kept for every search: a loop is looked for once per refusal.
std::size_t path_nodes[node_max];
std::size_t path_links[node_max];
std::size_t queue_nodes[node_max];
std::size_t loop_path[node_max];

struct graph {
    node *nodes;
    std::size_t count;
    std::size_t room;
    std::size_t *slots; // node index + 1 by hash of the address; 0 is free
    std::size_t slot_count;
};

std::uint64_t hash_address(const char *user, const char *domain)
{
    std::uint64_t h = 1469598103934665603ULL;
    for (const char *p = user; *p != '\0'; p++)
        h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
    h = (h ^ '@') * 1099511628211ULL;
    for (const char *p = domain; *p != '\0'; p++)
        h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
    return h;
}

void place(graph *g, std::size_t index)
{
    std::size_t mask = g->slot_count - 1;
    std::size_t slot = hash_address(g->nodes[index].user, g->nodes[index].domain) & mask;
    while (g->slots[slot] != 0)
        slot = (slot + 1) & mask;
    g->slots[slot] = index + 1;
}

void grow(graph *g)
{
    g->nodes = static_cast<node *>(grow_array(g->nodes, g->count, sizeof(node), &g->room, 64));
    std::free(g->slots);
    g->slot_count = g->room * 2;
    g->slots = static_cast<std::size_t *>(zalloc(g->slot_count * sizeof(std::size_t)));
    for (std::size_t i = 0; i < g->count; i++)
        place(g, i);
}

std::size_t intern(graph *g, const char *user, const char *domain)
{
    if (g->slot_count != 0) {
        std::size_t mask = g->slot_count - 1;
        for (std::size_t slot = hash_address(user, domain) & mask; g->slots[slot] != 0; slot = (slot + 1) & mask) {
            const node *n = &g->nodes[g->slots[slot] - 1];
            if (std::strcmp(n->user, user) == 0 && std::strcmp(n->domain, domain) == 0)
                return g->slots[slot] - 1;
        }
    }
    if (g->count == g->room)
        grow(g);
    node *n = &g->nodes[g->count];
    *n = node{copy_string(user), copy_string(domain), nullptr, 0, 0, 0, 0, 0, 0};
    place(g, g->count);
    return g->count++;
}

// The addresses the alias of node i names, as vdrelay's alias pass makes them; none for an
// address without an alias or one whose alias vdrelay refuses.
void expand(graph *g, std::size_t i)
{
    if (g->nodes[i].expanded)
        return;
    g->nodes[i].expanded = 1;
    recipient rcpt{nullptr, g->nodes[i].user, g->nodes[i].domain};
    int has_alias = 0;
    recipient *expansion = expand_recipient(&rcpt, &has_alias);
    if (expansion == nullptr || !has_alias) {
        free_list(&expansion);
        return;
    }
    std::size_t count = 0;
    for (const recipient *item = expansion; item != nullptr; item = item->next)
        count++;
    std::size_t *next = static_cast<std::size_t *>(zalloc(count * sizeof(std::size_t)));
    std::size_t k = 0;
    for (const recipient *item = expansion; item != nullptr; item = item->next)
        next[k++] = intern(g, item->user, item->domain);
    free_list(&expansion);
    g->nodes[i].next = next;
    g->nodes[i].next_count = count;
}

// Depth first from the start, in the order of the values, to the first address that leads back
// into the path it was reached by: that address lies on the loop. 0 when there is none.
int first_looping(graph *g, std::size_t start, std::size_t *found)
{
    std::size_t *stack = path_nodes;
    std::size_t *at = path_links;
    std::size_t depth = 0;
    at[0] = 0;
    int ok = 0;
    expand(g, start);
    g->nodes[start].visited = 1;
    g->nodes[start].on_path = 1;
    stack[depth++] = start;
    while (depth != 0 && !ok && g->count < node_max) {
        std::size_t v = stack[depth - 1];
        if (g->nodes[v].next == nullptr || at[depth - 1] == g->nodes[v].next_count) {
            g->nodes[v].on_path = 0;
            depth--;
            continue;
        }
        std::size_t c = g->nodes[v].next[at[depth - 1]++];
        if (g->nodes[c].on_path) {
            *found = c;
            ok = 1;
        } else if (!g->nodes[c].visited && depth < node_max) {
            expand(g, c);
            g->nodes[c].visited = 1;
            g->nodes[c].on_path = 1;
            at[depth] = 0;
            stack[depth++] = c;
        }
    }
    return ok;
}

// Marks the addresses of the loop through u: reached from u and leading back to u.
int mark_loop(graph *g, std::size_t u)
{
    std::size_t *queue = queue_nodes;
    std::size_t queued = 0;
    g->nodes[u].forward = 1;
    queue[queued++] = u;
    for (std::size_t q = 0; q < queued; q++) {
        expand(g, queue[q]);
        for (std::size_t k = 0; k < g->nodes[queue[q]].next_count; k++) {
            std::size_t c = g->nodes[queue[q]].next[k];
            if (!g->nodes[c].forward && queued < node_max) {
                g->nodes[c].forward = 1;
                queue[queued++] = c;
            }
        }
    }
    int complete = queued < node_max;
    // Back from u: until no address is added, each that names a marked one is marked.
    g->nodes[u].reaches = 1;
    for (int changed = 1; changed && complete;) {
        changed = 0;
        for (std::size_t q = 0; q < queued; q++) {
            node *n = &g->nodes[queue[q]];
            for (std::size_t k = 0; !n->reaches && k < n->next_count; k++) {
                if (g->nodes[n->next[k]].reaches) {
                    n->reaches = 1;
                    changed = 1;
                }
            }
        }
    }
    return complete;
}

int in_loop(const node *n)
{
    return n->forward && n->reaches;
}

int compare_node(const node *a, const node *b)
{
    int r = std::strcmp(a->domain, b->domain);
    return r != 0 ? r : std::strcmp(a->user, b->user);
}

// The loop from its first address around to it again, each time the first link of the value
// that stays in the loop.
std::size_t walk_loop(graph *g, std::size_t first, std::size_t *path)
{
    for (std::size_t i = 0; i < g->count; i++)
        g->nodes[i].visited = 0;
    std::size_t *at = path_links;
    std::size_t depth = 0;
    at[0] = 0;
    path[depth++] = first;
    g->nodes[first].visited = 1;
    std::size_t length = 0;
    while (depth != 0 && length == 0) {
        const node *v = &g->nodes[path[depth - 1]];
        if (at[depth - 1] == v->next_count) {
            depth--;
            continue;
        }
        std::size_t c = v->next[at[depth - 1]++];
        if (c == first)
            length = depth;
        else if (in_loop(&g->nodes[c]) && !g->nodes[c].visited) {
            g->nodes[c].visited = 1;
            at[depth] = 0;
            path[depth++] = c;
        }
    }
    return length;
}

// The same text for every route into the same loop: a loop in one domain of this IP address is
// the same entries of its alias map in each of its domains, so it is named by its users.
void describe(graph *g, const std::size_t *path, std::size_t length, const char *ip, alias_loop *loop)
{
    const char *loop_domain = g->nodes[path[0]].domain;
    int one_domain = 1;
    std::size_t members = 0;
    for (std::size_t i = 0; i < g->count; i++) {
        if (in_loop(&g->nodes[i])) {
            members++;
            one_domain = one_domain && std::strcmp(g->nodes[i].domain, loop_domain) == 0;
        }
    }
    const char *loop_ip = one_domain ? vdomain_lookup(loop_domain) : nullptr;
    int by_user = loop_ip != nullptr && std::strcmp(loop_ip, ip) == 0;
    char **names = static_cast<char **>(zalloc(members * sizeof(char *)));
    std::size_t k = 0;
    for (std::size_t i = 0; i < g->count; i++) {
        if (in_loop(&g->nodes[i]))
            names[k++] = by_user ? copy_string(g->nodes[i].user) : user_at_domain(g->nodes[i].user, g->nodes[i].domain);
    }
    std::qsort(names, members, sizeof(char *), compare_text);
    text_buffer identity{nullptr, 0, 0};
    text_add(&identity, "%s", by_user ? ip : "");
    for (std::size_t i = 0; i < members; i++) {
        text_add(&identity, "\n%s", names[i]);
        std::free(names[i]);
    }
    std::free(names);
    text_buffer users{nullptr, 0, 0};
    text_buffer addresses{nullptr, 0, 0};
    for (std::size_t i = 0; i <= length; i++) {
        const node *n = &g->nodes[path[i % length]];
        text_add(&users, "%s%s", i == 0 ? "" : arrow, n->user);
        text_add(&addresses, "%s%s@%s", i == 0 ? "" : arrow, n->user, n->domain);
    }
    loop->identity = identity.bytes;
    loop->in_own_domain = by_user && std::strcmp(loop_domain, g->nodes[0].domain) == 0;
    loop->chain = loop->in_own_domain ? users.bytes : addresses.bytes;
    loop->chain_of_addresses = addresses.bytes;
    if (!loop->in_own_domain)
        text_free(&users);
}

void free_graph(graph *g)
{
    for (std::size_t i = 0; i < g->count; i++) {
        std::free(g->nodes[i].user);
        std::free(g->nodes[i].domain);
        std::free(g->nodes[i].next);
    }
    std::free(g->nodes);
    std::free(g->slots);
}

} // namespace

int find_alias_loop(const char *user, const char *domain, const char *ip, alias_loop *loop)
{
    *loop = alias_loop{nullptr, nullptr, nullptr, 0};
    clear_routing();
    reset_alias_cache();
    graph g{nullptr, 0, 0, nullptr, 0};
    std::size_t start = intern(&g, user, domain);
    std::size_t u = 0;
    int found = first_looping(&g, start, &u) && mark_loop(&g, u);
    stop_unless_maps_read();
    if (found) {
        std::size_t first = u;
        for (std::size_t i = 0; i < g.count; i++) {
            if (in_loop(&g.nodes[i]) && compare_node(&g.nodes[i], &g.nodes[first]) < 0)
                first = i;
        }
        std::size_t length = walk_loop(&g, first, loop_path);
        found = length != 0;
        if (found)
            describe(&g, loop_path, length, ip, loop);
    }
    free_graph(&g);
    stop_unless_maps_read();
    reset_alias_cache();
    return found;
}

void free_alias_loop(alias_loop *loop)
{
    if (loop->chain != loop->chain_of_addresses)
        std::free(loop->chain);
    std::free(loop->chain_of_addresses);
    std::free(loop->identity);
    *loop = alias_loop{nullptr, nullptr, nullptr, 0};
}
