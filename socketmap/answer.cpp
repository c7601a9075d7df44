// The answers of the two maps: each request is routed as a run of its own, as "vdrelay -t" routes one address.
#include "socketmap/socketmap.h"

#include "router/router.h"
#include "vdmap/vdmap.h"

#include <cstring>

namespace {

// The request's key as Postfix sent it, for the records of its run: the router cuts and
// lower-cases its own copy.
char shown_key[4 * request_max + 1];
// The missing virtual-domain map has been logged on this connection.
int missing_domain_map_logged;

// The deferral's own message, which the router has just logged: Postfix logs the reason of a
// TEMP answer too, so its log names the map.
void answer_temp(reply_buffer *reply)
{
    reply_begin(reply, "TEMP ");
    reply_append(reply, msgbuf, std::strlen(msgbuf));
}

// The final recipients in the form vdrelay hands them on, joined by commas; 0 when they do not
// fit Postfix's limits.
int answer_list(reply_buffer *reply)
{
    if (rcpt_count > answer_addresses_max)
        return 0;
    reply_begin(reply, "OK ");
    for (int i = 0; i < rcpt_count; i++) {
        char form[final_address_size];
        std::size_t length = final_address(&rcpt_table[i], form, sizeof form);
        if (length == 0)
            return 0;
        if (i > 0 && !reply_append(reply, ",", 1))
            return 0;
        if (!reply_append(reply, form, length))
            return 0;
    }
    return 1;
}

// One address of the pipe route's domain, whose local part is the key: pipe(8) hands that local
// part, unquoted, to vdrelay, which delivers the whole list as it always did.
void answer_pipe_route(char *key, reply_buffer *reply)
{
    lowercase(key);
    char quoted[2 * request_max + 3];
    std::size_t length = quote_string(key, std::strlen(key), quoted, sizeof quoted);
    reply_begin(reply, "OK ");
    reply_append(reply, quoted, length);
    reply_append(reply, "@", 1);
    reply_append(reply, pipe_route_domain, sizeof pipe_route_domain - 1);
}

bool is_map(const char *name, const char *wanted)
{
    return std::strcmp(name, wanted) == 0;
}

void answer_unknown_map(const char *name, reply_buffer *reply)
{
    char shown[72];
    quote_bytes(name, std::strlen(name), shown, sizeof shown);
    log_msg("Unknown map asked of vdrelay-socketmap: %s", shown);
    reply_begin(reply, "PERM unknown map ");
    reply_append(reply, shown, std::strlen(shown));
}

// Every answer needs the virtual-domain map. Without it no address of a virtual domain can be
// told from a foreign one: Postfix must keep the mail (TEMP), not route the virtual domains
// elsewhere as NOTFOUND would. Postfix asks about every domain of every message, so a missing
// map is logged once per connection; its TEMP answers go on.
bool domain_map_ready(reply_buffer *reply)
{
    int ready = vdomain_require();
    if (ready > 0)
        return true;
    int silent = reporting.silent;
    if (ready == 0 && missing_domain_map_logged)
        reporting.silent = 1;
    defer_for_map();
    reporting.silent = silent;
    if (ready == 0)
        missing_domain_map_logged = 1;
    answer_temp(reply);
    return false;
}

void answer_domain(char *key, reply_buffer *reply)
{
    lowercase(key);
    const char *ip = vdomain_lookup(key);
    if (ip != nullptr) {
        reply_begin(reply, "OK ");
        reply_append(reply, ip, std::strlen(ip));
    } else if (map_failed()) {
        defer_for_map();
        answer_temp(reply);
    } else {
        reply_begin(reply, "NOTFOUND ");
    }
}

void answer_address(char *key, reply_buffer *reply)
{
    char *args[] = {key};
    if (!route_recipients(1, args)) {
        if (map_deferral)
            answer_temp(reply);
        else
            reply_begin(reply, "NOTFOUND ");
        return;
    }
    // vdrelay refuses a run that is left with no recipient.
    if (rcpt_count == 0)
        reply_begin(reply, "NOTFOUND ");
    else if (!answer_list(reply) || !expansion_fits(key))
        answer_pipe_route(key, reply);
}

void answer_map(const request *req, reply_buffer *reply)
{
    bool address = is_map(req->map, "address");
    if (!address && !is_map(req->map, "domain"))
        answer_unknown_map(req->map, reply);
    else if (!domain_map_ready(reply))
        return;
    else if (address)
        answer_address(req->key, reply);
    else
        answer_domain(req->key, reply);
}

} // namespace

void answer_request(const request *req, reply_buffer *reply)
{
    quote_bytes(req->key, std::strlen(req->key), shown_key, sizeof shown_key);
    reporting.subject = shown_key;
    answer_map(req, reply);
    reporting.subject = nullptr;
    // Nothing of this request stays but the handles of unchanged maps, without their locks.
    reset_run();
}
