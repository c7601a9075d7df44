// The answers of the two maps: each request is routed as a run of its own, as "vdrelay -t" routes one address.
#include "socketmap/socketmap.h"

#include "router/router.h"
#include "vdmap/vdmap.h"

#include <cstring>

namespace {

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
    else if (!answer_list(reply))
        answer_pipe_route(key, reply);
}

} // namespace

void answer_request(const request *req, reply_buffer *reply)
{
    if (is_map(req->map, "address"))
        answer_address(req->key, reply);
    else if (is_map(req->map, "domain"))
        answer_domain(req->key, reply);
    else
        answer_unknown_map(req->map, reply);
    // Nothing of this request stays: no map, no lock, no list, until the next one.
    reset_run();
}
