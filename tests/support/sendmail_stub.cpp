// Stand-in for sendmail: records its argv, its standard input and its open descriptors, then obeys its mode file.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

const std::string out_dir = STUB_OUT_DIR;

void record_fds()
{
    std::ostringstream fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return;
    int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        char target[4096] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        fds << entry->d_name << " -> " << (n > 0 ? target : "?") << "\n";
    }
    closedir(dir);
    std::ofstream(out_dir + "/fds") << fds.str();
}

} // namespace

int main(int argc, char **argv)
{
    record_fds();
    std::string verb;
    int value = 0;
    std::ifstream(STUB_MODE_FILE) >> verb >> value;
    if (verb != "unread") {
        std::ofstream in(out_dir + "/stdin", std::ios::binary);
        in << std::cin.rdbuf();
    }
    std::ofstream args(out_dir + "/argv");
    for (int i = 0; i < argc; i++)
        args << argv[i] << "\n";
    args.close();
    if (verb == "signal")
        kill(getpid(), value);
    return value;
}
