// Builds the benchmark's map tree and argument files: the walk-through's maps and large fan-out lists.
#include <db_185.h>
#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using entries = std::vector<std::pair<std::string, std::string>>;

constexpr int group_count = 10;
constexpr int members_per_subgroup = 100;
constexpr int duplicate_factor = 10;
constexpr char list_domain[] = "l";
constexpr char list_ip[] = "10.0.0.2";

bool write_map(const fs::path &path, const entries &records)
{
    fs::create_directories(path.parent_path());
    fs::path temp = path;
    temp += ".new";
    DB *db = dbopen(temp.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644, DB_HASH, nullptr);
    if (db == nullptr) {
        std::perror(temp.c_str());
        return false;
    }
    bool ok = true;
    for (const auto &[key, value] : records) {
        DBT k{const_cast<char *>(key.data()), key.size()};
        DBT v{const_cast<char *>(value.data()), value.size()};
        ok = ok && db->put(db, &k, &v, 0) == 0;
    }
    ok = db->close(db) == 0 && ok;
    if (ok)
        fs::rename(temp, path);
    return ok;
}

std::string alias_key(const std::string &user)
{
    return user + std::string(1, '\0');
}

std::string member(int index)
{
    char name[16];
    std::snprintf(name, sizeof name, "m%06d", index);
    return name;
}

// The address a member is mapped to: the length of a typical mailbox address.
std::string member_target(int index)
{
    return member(index) + "@mail.example.org";
}

// A list of groups * subgroups * 100 members over three alias passes:
// name -> tag0.. -> tag0.0.. -> members. Every alias value stays under the 1024-byte limit.
// With alternate, every other member is a user of d, on another IP address than l.
void add_fanout_list(entries &aliases, const std::string &name, const std::string &tag, int groups, int subgroups,
                     bool alternate = false)
{
    std::string top;
    int next_member = 0;
    for (int g = 0; g < groups; g++) {
        std::string group = tag + std::to_string(g);
        top += (g ? "," : "") + group;
        std::string subs;
        for (int s = 0; s < subgroups; s++) {
            std::string sub = group + "." + std::to_string(s);
            subs += (s ? " " : "") + sub;
            std::string members;
            for (int m = 0; m < members_per_subgroup; m++, next_member++)
                members += (m ? "," : "") + member(next_member) + (alternate && next_member % 2 ? "@d" : "");
            aliases.emplace_back(alias_key(sub), members);
        }
        aliases.emplace_back(alias_key(group), subs);
    }
    aliases.emplace_back(alias_key(name), top);
}

// A list that names another one duplicate_factor times: every member arrives that often.
void add_duplicating_list(entries &aliases, const std::string &name, const std::string &inner)
{
    std::string value;
    for (int i = 0; i < duplicate_factor; i++)
        value += (i ? " " : "") + inner;
    aliases.emplace_back(alias_key(name), value);
}

bool write_args(const fs::path &path, int count, int distinct)
{
    std::ofstream out(path);
    for (int i = 0; i < count; i++)
        out << member(i % distinct) << '@' << list_domain << '\n';
    return static_cast<bool>(out);
}

// The walk-through: virtual domain d on address 10.0.0.1, joe mapped to jsmith, info an alias.
bool write_walkthrough(const fs::path &ip, const entries &extra_domains, const entries &extra_users)
{
    entries domains = {{"d", "10.0.0.1"}};
    domains.insert(domains.end(), extra_domains.begin(), extra_domains.end());
    entries users = {{"joe@d", "jsmith"}};
    users.insert(users.end(), extra_users.begin(), extra_users.end());
    return write_map(ip / "127.0.0.1/mail/virtdomains.db", domains) && write_map(ip / "127.0.0.1/virtusers.db", users) &&
           write_map(ip / "10.0.0.1/mail/mail.aliases.db", {{alias_key("info"), "joe, sales@e"}});
}

// The walk-through's maps plus virtual domain l, whose 100,000 users are reached through list aliases.
bool write_large_tree(const fs::path &ip)
{
    const int most = group_count * 100 * members_per_subgroup;
    entries users;
    for (int i = 0; i < most; i++) {
        users.emplace_back(member(i) + "@" + list_domain, member_target(i));
        if (i % 2)
            users.emplace_back(member(i) + "@d", member_target(i));
    }
    entries lists;
    add_fanout_list(lists, "all100", "p", 1, 1);
    add_fanout_list(lists, "all1k", "a", group_count, 1);
    add_fanout_list(lists, "all10k", "b", group_count, 10);
    add_fanout_list(lists, "all100k", "c", group_count, 100);
    add_fanout_list(lists, "alt1k", "x", group_count, 1, true);
    add_fanout_list(lists, "alt10k", "y", group_count, 10, true);
    add_fanout_list(lists, "alt100k", "z", group_count, 100, true);
    add_duplicating_list(lists, "dup1k", "all100");
    add_duplicating_list(lists, "dup10k", "all1k");
    add_duplicating_list(lists, "dup100k", "all10k");
    return write_walkthrough(ip, {{list_domain, list_ip}}, users) &&
           write_map(ip / list_ip / "mail/mail.aliases.db", lists);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fixtures bench-root\n");
        return 2;
    }
    fs::path root = argv[1];
    bool ok = write_walkthrough(root / "small/ip", {}, {}) && write_large_tree(root / "large/ip");
    fs::create_directories(root / "args");
    for (int count : {1000, 10000, 100000}) {
        std::string n = std::to_string(count / 1000) + "k";
        ok = ok && write_args(root / "args" / ("args" + n + ".txt"), count, count) &&
             write_args(root / "args" / ("dupargs" + n + ".txt"), count, count / duplicate_factor);
    }
    if (!ok) {
        std::fprintf(stderr, "make_fixtures: cannot build the maps under %s\n", root.c_str());
        return 1;
    }
    return 0;
}
