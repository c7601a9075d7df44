// Stand-in for sendmail: records each run's argv, standard input and open descriptors, then obeys its mode file.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// Runs follow each other: the first folder number that is free is this run's.
std::string run_dir()
{
    for (int i = 0;; i++) {
        std::string dir = std::string(STUB_OUT_DIR) + "/" + std::to_string(i);
        if (mkdir(dir.c_str(), 0755) == 0)
            return dir;
        if (errno != EEXIST)
            std::exit(99);
    }
}

void record_fds(const std::string &dir)
{
    std::ostringstream fds;
    DIR *fd_dir = opendir("/proc/self/fd");
    if (fd_dir == nullptr)
        return;
    int own = dirfd(fd_dir);
    while (dirent *entry = readdir(fd_dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        char target[4096] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        fds << entry->d_name << " -> " << (n > 0 ? target : "?") << "\n";
    }
    closedir(fd_dir);
    std::ofstream(dir + "/fds") << fds.str();
}

// Line N of the mode file tells run N what to do; the last line goes for every later run.
void mode_of_run(int run, std::string *verb, int *value)
{
    std::ifstream modes(STUB_MODE_FILE);
    std::string line;
    std::string chosen;
    for (int i = 0; i <= run && std::getline(modes, line); i++)
        chosen = line;
    std::istringstream(chosen) >> *verb >> *value;
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = run_dir();
    int run = std::atoi(dir.substr(dir.rfind('/') + 1).c_str());
    record_fds(dir);
    std::string verb;
    int value = 0;
    mode_of_run(run, &verb, &value);
    if (verb != "unread") {
        std::ofstream in(dir + "/stdin", std::ios::binary);
        in << std::cin.rdbuf();
    }
    std::ofstream args(dir + "/argv");
    for (int i = 0; i < argc; i++)
        args << argv[i] << "\n";
    args.close();
    if (verb == "signal")
        kill(getpid(), value);
    return value;
}
