// Benchmark: builds a large host's map tree (10,000 domains, 100,000 users, 100,000 aliases) and times vdcheck
// over it: the check of the whole tree, the same with every target unknown to the host, and the recipient list;
// then a host whose domains share one IP address with an alias that doubles itself at each pass.
#include <db_185.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int domain_count = 10000;
constexpr int alias_count = 100000;
constexpr int users_per_domain = 10;

struct map_writer {
    DB *db = nullptr;
};

map_writer create_map(const std::string &path)
{
    fs::create_directories(fs::path(path).parent_path());
    map_writer writer;
    writer.db = dbopen(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644, DB_HASH, nullptr);
    if (writer.db == nullptr) {
        std::fprintf(stderr, "cannot create %s\n", path.c_str());
        std::exit(1);
    }
    return writer;
}

void put(map_writer &writer, const std::string &key, const std::string &value)
{
    DBT k{const_cast<char *>(key.data()), key.size()};
    DBT v{const_cast<char *>(value.data()), value.size()};
    if (writer.db->put(writer.db, &k, &v, 0) != 0) {
        std::fprintf(stderr, "cannot store %s\n", key.c_str());
        std::exit(1);
    }
}

void close_map(map_writer &writer)
{
    writer.db->close(writer.db);
}

std::string domain_name(int i)
{
    return "domain" + std::to_string(i) + ".example";
}

std::string ip_text(int i)
{
    return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

// The host's own aliases file, which the benchmark's vdcheck reads in place of /etc/aliases: it
// knows every local target of the maps, as the host's passwd database or aliases would.
void write_local_aliases(const std::vector<std::string> &targets)
{
    std::ofstream out(BENCH_LOCAL_ALIASES);
    for (const std::string &target : targets)
        out << target << ": root\n";
}

// Each IP address serves domains_per_ip domains; its aliases name local users, outside addresses
// and each other, two levels deep, as a hosting company's maps do, and the first is postmaster.
void build_host(const std::string &root, int domains_per_ip)
{
    fs::remove_all(root);
    int ip_count = domain_count / domains_per_ip;
    int aliases_per_ip = alias_count / ip_count;
    map_writer domains = create_map(root + "/127.0.0.1/mail/virtdomains.db");
    map_writer users = create_map(root + "/127.0.0.1/virtusers.db");
    std::vector<std::string> targets;
    for (int d = 0; d < domain_count; d++) {
        put(domains, domain_name(d), ip_text(d / domains_per_ip));
        for (int u = 0; u < users_per_domain; u++) {
            targets.push_back("u" + std::to_string(d) + "_" + std::to_string(u));
            put(users, "user" + std::to_string(u) + "@" + domain_name(d), targets.back());
        }
    }
    close_map(domains);
    close_map(users);
    write_local_aliases(targets);
    for (int ip = 0; ip < ip_count; ip++) {
        map_writer aliases = create_map(root + "/" + ip_text(ip) + "/mail/mail.aliases.db");
        for (int a = 0; a < aliases_per_ip; a++) {
            std::string value = "user" + std::to_string(a % users_per_domain);
            if (a % 3 == 1)
                value += ", list" + std::to_string(a) + "@lists.example.org";
            if (a % 5 == 2 && a > 0)
                value += ", alias" + std::to_string(a - 1);
            put(aliases, (a == 0 ? std::string("postmaster") : "alias" + std::to_string(a)) + '\0', value);
        }
        close_map(aliases);
    }
}

// Runs vdcheck with the options given; its whole standard output.
std::string run_vdcheck(const std::vector<const char *> &options, int *status)
{
    int out[2];
    if (pipe(out) != 0)
        std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char *> argv{const_cast<char *>("vdcheck")};
        for (const char *option : options)
            argv.push_back(const_cast<char *>(option));
        argv.push_back(nullptr);
        execv(VDCHECK_PROGRAM, argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return text;
}

std::string last_line(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::size_t last = text.rfind('\n');
    return last == std::string::npos ? text : text.substr(last + 1);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

void measure(int domains_per_ip)
{
    build_host(BENCH_MAP_ROOT, domains_per_ip);
    std::printf("%d domains on %d IP addresses, %d virtual users, %d aliases:\n", domain_count,
                domain_count / domains_per_ip, domain_count * users_per_domain, alias_count);
    auto start = std::chrono::steady_clock::now();
    int status = 0;
    std::string summary = last_line(run_vdcheck({}, &status));
    std::printf("  vdcheck: %.2f s (exit %d)\n    %s\n", seconds_since(start), status, summary.c_str());
    // Every target unknown: each is asked of the passwd database and has a warning of its own.
    start = std::chrono::steady_clock::now();
    summary = last_line(run_vdcheck({"--local-aliases", "/dev/null"}, &status));
    std::printf("  vdcheck --local-aliases /dev/null: %.2f s (exit %d)\n    %s\n", seconds_since(start), status,
                summary.c_str());
    start = std::chrono::steady_clock::now();
    std::string list = run_vdcheck({"--recipients"}, &status);
    double took = seconds_since(start);
    long lines = 0;
    for (char c : list)
        lines += c == '\n';
    std::printf("  vdcheck --recipients: %.2f s (exit %d), %ld addresses, %zu bytes\n", took, status, lines,
                list.size());
}

// Domains that share one IP address, a user each, and the aliases "dbl: dbl, dbl" (refused in every
// domain after an expansion to a million addresses), "info: user0" and "sales: info, list@lists.example.org".
void build_doubling_host(const std::string &root, int domains)
{
    fs::remove_all(root);
    map_writer domain_map = create_map(root + "/127.0.0.1/mail/virtdomains.db");
    map_writer users = create_map(root + "/127.0.0.1/virtusers.db");
    std::vector<std::string> targets;
    for (int d = 0; d < domains; d++) {
        put(domain_map, domain_name(d), "10.0.0.1");
        targets.push_back("u" + std::to_string(d));
        put(users, "user0@" + domain_name(d), targets.back());
    }
    close_map(domain_map);
    close_map(users);
    write_local_aliases(targets);
    map_writer aliases = create_map(root + "/10.0.0.1/mail/mail.aliases.db");
    put(aliases, std::string("dbl") + '\0', "dbl, dbl");
    put(aliases, std::string("info") + '\0', "user0");
    put(aliases, std::string("sales") + '\0', "info, list@lists.example.org");
    close_map(aliases);
}

void measure_doubling(int domains)
{
    build_doubling_host(BENCH_MAP_ROOT, domains);
    std::printf("%d domains on one IP address with the alias \"dbl: dbl, dbl\":\n", domains);
    auto start = std::chrono::steady_clock::now();
    int status = 0;
    std::string summary = last_line(run_vdcheck({}, &status));
    std::printf("  vdcheck: %.2f s (exit %d)\n    %s\n", seconds_since(start), status, summary.c_str());
    start = std::chrono::steady_clock::now();
    std::string list = run_vdcheck({"--recipients"}, &status);
    double took = seconds_since(start);
    long lines = 0;
    for (char c : list)
        lines += c == '\n';
    std::printf("  vdcheck --recipients: %.2f s (exit %d), %ld addresses\n", took, status, lines);
}

} // namespace

int main(int argc, char **argv)
{
    // Domains per IP address; the work grows with aliases times the domains that share them.
    // "dbl:N": N domains on one IP address with a doubling alias.
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "dbl:", 4) == 0)
            measure_doubling(std::atoi(argv[i] + 4));
        else
            measure(std::atoi(argv[i]));
    }
    if (argc < 2) {
        measure(1);
        measure(10);
        measure_doubling(60);
    }
    fs::remove_all(fs::path(BENCH_MAP_ROOT).parent_path());
    return 0;
}
