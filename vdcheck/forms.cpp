// Final recipients that go out quoted, so that an MTA reads each as the one address the maps name, and those that no
// form can say.
#include "vdcheck/vdcheck.h"

#include "router/router.h"
#include "vdmap/vdmap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The form of a final recipient when it differs from the address as the maps give it; null when
// it goes out as stored, or has no form (the routing refuses it then).
const char *quoted_form(const recipient *rcpt, const char *stored, char *form, std::size_t size)
{
    if (final_address(rcpt, form, size) == 0 || std::strcmp(form, stored) == 0)
        return nullptr;
    return form;
}

struct member_item {
    const char *user;
    const domain_group *group;
};

void add_reached_address(text_buffer *text, std::size_t i, const void *items)
{
    const member_item *item = static_cast<const member_item *>(items);
    text_add(text, "%s@%s", item->user, item->group->domains[i]);
}

// One address of an alias value that has a domain of its own outside the virtual domains: it
// is handed on as it stands.
void check_member(const char *file, const map_entry *entry, const domain_group *group, char *address)
{
    const char *at = std::strchr(address, '@');
    if (at == nullptr || at[1] == '\0' || holds_control_byte(address) || std::strlen(address) > address_max)
        return;
    recipient rcpt{};
    if (!parse_address(&rcpt, address))
        return;
    char form[final_address_size];
    char stored[final_address_size];
    std::snprintf(stored, sizeof stored, "%s@%s", rcpt.user, rcpt.domain);
    // Nearly every member goes out as stored: the domain map is asked only about one that does not.
    const char *quoted = quoted_form(&rcpt, stored, form, sizeof form);
    if (quoted != nullptr && vdomain_lookup(rcpt.domain) == nullptr) {
        member_item item{entry->key, group};
        text_buffer reached{nullptr, 0, 0};
        add_list(&reached, group->count, add_reached_address, &item, "domains");
        report(severity_warning, file, entry, "the member %s goes out as %s, one address, for %s", stored, quoted,
               text_of(&reached));
        text_free(&reached);
    }
    std::free(rcpt.user);
    std::free(rcpt.domain);
}

} // namespace

void check_target_form(const char *file, const map_entry *entry, const char *user, const char *domain)
{
    char form[final_address_size];
    const char *quoted = quoted_form(&rcpt_table[0], rcpt_table[0].user, form, sizeof form);
    if (quoted != nullptr)
        report(severity_warning, file, entry, "the target %s goes out as %s, one address, for %s@%s",
               rcpt_table[0].user, quoted, user, domain);
}

void check_member_forms(const char *file, const map_entry *entry, const domain_group *group)
{
    // Its findings are warnings alone, which a list of recipients leaves out.
    if (findings_silent || entry->value_len > alias_value_max)
        return;
    // vdrelay reads the value up to its first NUL, and splits it as here.
    char *value = copy_string(entry->value);
    char *save = nullptr;
    for (char *address = strtok_r(value, alias_separators, &save); address != nullptr;
         address = strtok_r(nullptr, alias_separators, &save))
        check_member(file, entry, group, address);
    std::free(value);
}
