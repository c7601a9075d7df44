// Preloaded into vdrelay by the fault tests: fails allocations, libdb reads, fork, exec, and the message kept aside.
//
// Configured by the environment of the run it is preloaded into (the program itself reads none):
//   VDFAULT_FAIL_ALLOC=N   the Nth counted allocation returns null (once; later ones succeed)
//   VDFAULT_SCOPE=program  count only the calls made from the program's own code, which are zalloc's
//   VDFAULT_SCOPE=libc     count those and the calls the C library makes for the program (syslog,
//                          stdio, qsort), but not Berkeley DB's: libdb 5.3 crashes in its own clean-up
//                          when one of its allocations fails, which no caller can mend
//   VDFAULT_SCOPE=all      count every malloc, calloc and realloc of the process
//   VDFAULT_COUNT_FILE=F   at exit, write the number of counted allocations to F
//   VDFAULT_FAIL_FORK=1    fork from the program's code fails with EAGAIN
//   VDFAULT_EXEC_ARGS_MAX=N  an execv with more than N arguments fails with E2BIG, as the
//                          kernel's would if it left less room than the program counts on
//   VDFAULT_FAIL_READ=N    the Nth read or pread that Berkeley DB makes fails with EIO (once: libdb
//                          tries a failed read again, and only the first read of an open gives up)
//   VDFAULT_BAD_PAGE=1     and every later read at the offset of the Nth fails too, as on a bad
//                          sector: libdb's tries of it again fail, and so does the next open's
//   VDFAULT_READS_OF=F     only Berkeley DB's reads of file F count and fail
//   VDFAULT_READ_COUNT_FILE=F  at exit, write the number of Berkeley DB's reads to F
//   VDFAULT_DISK_ROOM=N    the program's writes to regular files other than its standard
//                          descriptors stop after N bytes in all: the write that passes it writes
//                          what fits, later ones fail with ENOSPC, as on a full disk
//   VDFAULT_NO_TMPFILE=1   an open with O_TMPFILE fails with EOPNOTSUPP, as on a file system
//                          without unnamed files
//   VDFAULT_FAIL_MKOSTEMP=1  mkostemp from the program fails with EROFS, as in a read-only /tmp
//   VDFAULT_FAIL_SEEK=N    the Nth lseek to an offset from the start (SEEK_SET) that the program
//                          makes fails with EIO (once)
//   VDFAULT_CRASH_FILE=F   on SIGSEGV or SIGBUS, write to F whose code crashed: "libdb" when the
//                          innermost frame of the program or of libdb is libdb's, else "program";
//                          then the signal takes its default course
// The shim removes these variables and LD_PRELOAD from the environment at start, so the
// sendmail that vdrelay runs is not affected.
#include "fault_variables.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <cstdarg>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
}

namespace {

struct code_range {
    std::uintptr_t start;
    std::uintptr_t end;
};

enum class scope { program, libc, all };

bool armed;
scope counting = scope::program;
bool fail_fork;
unsigned long exec_args_max;
unsigned long fail_at;
unsigned long counted;
char count_file[512];
code_range program_code[8];
int program_ranges;
code_range libdb_code[8];
int libdb_ranges;
using fork_fn = pid_t (*)();
fork_fn real_fork;
using execv_fn = int (*)(const char *, char *const[]);
execv_fn real_execv;
using read_fn = ssize_t (*)(int, void *, std::size_t);
using pread_fn = ssize_t (*)(int, void *, std::size_t, off_t);
read_fn real_read;
pread_fn real_pread;
pread_fn real_pread64;
unsigned long fail_read_at;
bool bad_page;
off_t bad_offset = -1;
bool reads_of_one_file;
dev_t read_dev;
ino_t read_ino;
unsigned long reads;
char read_count_file[512];
char crash_file[512];
bool disk_limited;
unsigned long disk_room;
bool no_tmpfile;
bool fail_mkostemp;
unsigned long fail_seek_at;
unsigned long seeks;
using open_fn = int (*)(const char *, int, ...);
open_fn real_open;
using write_fn = ssize_t (*)(int, const void *, std::size_t);
write_fn real_write;
using lseek_fn = off_t (*)(int, off_t, int);
lseek_fn real_lseek;
using mkostemp_fn = int (*)(char *, int);
mkostemp_fn real_mkostemp;

void note_code(const dl_phdr_info *info, code_range *ranges, int *count)
{
    for (int i = 0; i < info->dlpi_phnum && *count < 8; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
            std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
            ranges[(*count)++] = {start, start + ph.p_memsz};
        }
    }
}

// The first object reported is the main program, into which the router is linked statically.
int note_objects(dl_phdr_info *info, std::size_t, void *data)
{
    int *index = static_cast<int *>(data);
    if ((*index)++ == 0)
        note_code(info, program_code, &program_ranges);
    else if (std::strstr(info->dlpi_name, "libdb") != nullptr)
        note_code(info, libdb_code, &libdb_ranges);
    return 0;
}

bool in_ranges(const void *caller, const code_range *ranges, int count)
{
    auto at = reinterpret_cast<std::uintptr_t>(caller);
    for (int i = 0; i < count; i++) {
        if (at >= ranges[i].start && at < ranges[i].end)
            return true;
    }
    return false;
}

bool from_program(const void *caller)
{
    return in_ranges(caller, program_code, program_ranges);
}

bool counts(const void *caller)
{
    switch (counting) {
    case scope::program:
        return from_program(caller);
    case scope::libc:
        return !in_ranges(caller, libdb_code, libdb_ranges);
    case scope::all:
        break;
    }
    return true;
}

bool counted_file(int fd)
{
    if (!reads_of_one_file)
        return true;
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_dev == read_dev && st.st_ino == read_ino;
}

// True when this read at offset is libdb's and one to fail.
bool read_fails(int fd, off_t offset, const void *caller)
{
    if (!armed || !in_ranges(caller, libdb_code, libdb_ranges) || !counted_file(fd))
        return false;
    reads++;
    if (bad_offset >= 0)
        return offset == bad_offset;
    if (reads != fail_read_at)
        return false;
    if (bad_page)
        bad_offset = offset;
    return true;
}

// True when this allocation is the one to fail.
bool should_fail(const void *caller)
{
    if (!armed || !counts(caller))
        return false;
    counted++;
    return counted == fail_at;
}

void write_text(const char *file, const char *text)
{
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, text, std::strlen(text)) < 0)
        std::abort();
    close(fd);
}

// The handler is reset as it runs: returning makes the instruction fault again, by default.
void note_crash(int, siginfo_t *, void *)
{
    void *frames[64];
    int count = backtrace(frames, 64);
    const char *whose = "program";
    for (int i = 0; i < count; i++) {
        if (in_ranges(frames[i], libdb_code, libdb_ranges)) {
            whose = "libdb";
            break;
        }
        if (i > 1 && in_ranges(frames[i], program_code, program_ranges))
            break;
    }
    write_text(crash_file, whose);
}

void watch_crashes()
{
    struct sigaction action {};
    action.sa_sigaction = note_crash;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
}

unsigned long env_number(const char *name)
{
    const char *text = std::getenv(name);
    return text == nullptr ? 0 : std::strtoul(text, nullptr, 10);
}

__attribute__((constructor)) void configure()
{
    fail_at = env_number("VDFAULT_FAIL_ALLOC");
    fail_fork = env_number("VDFAULT_FAIL_FORK") != 0;
    exec_args_max = env_number("VDFAULT_EXEC_ARGS_MAX");
    fail_read_at = env_number("VDFAULT_FAIL_READ");
    bad_page = env_number("VDFAULT_BAD_PAGE") != 0;
    const char *reads_of = std::getenv("VDFAULT_READS_OF");
    struct stat read_file {};
    if (reads_of != nullptr && reads_of[0] != '\0' && stat(reads_of, &read_file) == 0) {
        reads_of_one_file = true;
        read_dev = read_file.st_dev;
        read_ino = read_file.st_ino;
    }
    disk_limited = std::getenv("VDFAULT_DISK_ROOM") != nullptr;
    disk_room = env_number("VDFAULT_DISK_ROOM");
    no_tmpfile = env_number("VDFAULT_NO_TMPFILE") != 0;
    fail_mkostemp = env_number("VDFAULT_FAIL_MKOSTEMP") != 0;
    fail_seek_at = env_number("VDFAULT_FAIL_SEEK");
    const char *crashes = std::getenv("VDFAULT_CRASH_FILE");
    if (crashes != nullptr)
        std::snprintf(crash_file, sizeof crash_file, "%s", crashes);
    const char *reads_file = std::getenv("VDFAULT_READ_COUNT_FILE");
    if (reads_file != nullptr)
        std::snprintf(read_count_file, sizeof read_count_file, "%s", reads_file);
    const char *name = std::getenv("VDFAULT_SCOPE");
    if (name != nullptr && std::strcmp(name, "libc") == 0)
        counting = scope::libc;
    else if (name != nullptr && std::strcmp(name, "all") == 0)
        counting = scope::all;
    const char *file = std::getenv("VDFAULT_COUNT_FILE");
    if (file != nullptr)
        std::snprintf(count_file, sizeof count_file, "%s", file);
    for (const char *variable : fault_variables)
        unsetenv(variable);
    int index = 0;
    dl_iterate_phdr(note_objects, &index);
    if (crash_file[0] != '\0') {
        // backtrace loads its unwinder on first use: not in the handler, where memory may be short.
        void *frame;
        backtrace(&frame, 1);
        watch_crashes();
    }
    real_fork = reinterpret_cast<fork_fn>(dlsym(RTLD_NEXT, "fork"));
    real_execv = reinterpret_cast<execv_fn>(dlsym(RTLD_NEXT, "execv"));
    real_read = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    real_pread = reinterpret_cast<pread_fn>(dlsym(RTLD_NEXT, "pread"));
    real_pread64 = reinterpret_cast<pread_fn>(dlsym(RTLD_NEXT, "pread64"));
    armed = true;
}

// open, write, lseek and mkostemp may be called before the constructor has run, by the shim
// itself too: the C library's function is found on first use.
template <typename function> function next(function *cached, const char *name)
{
    if (*cached == nullptr)
        *cached = reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
    return *cached;
}

bool is_tmpfile_open(int flags)
{
    return (flags & O_TMPFILE) == O_TMPFILE;
}

// A write that the full disk limits: the program's, to a regular file it opened itself.
bool on_limited_disk(int fd, const void *caller)
{
    if (!armed || !disk_limited || fd <= 2 || !from_program(caller))
        return false;
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

void write_number(const char *file, unsigned long n)
{
    if (file[0] == '\0')
        return;
    char text[32];
    int len = std::snprintf(text, sizeof text, "%lu\n", n);
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, text, static_cast<std::size_t>(len)) != len)
        std::abort();
    close(fd);
}

__attribute__((destructor)) void write_count()
{
    armed = false;
    write_number(count_file, counted);
    write_number(read_count_file, reads);
}

} // namespace

extern "C" {

void *malloc(std::size_t size)
{
    if (should_fail(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size)
{
    if (should_fail(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

void *realloc(void *block, std::size_t size)
{
    if (should_fail(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(block, size);
}

ssize_t read(int fd, void *buffer, std::size_t size)
{
    off_t offset = armed && bad_page ? next(&real_lseek, "lseek")(fd, 0, SEEK_CUR) : 0;
    if (read_fails(fd, offset, __builtin_return_address(0))) {
        errno = EIO;
        return -1;
    }
    return real_read(fd, buffer, size);
}

ssize_t pread(int fd, void *buffer, std::size_t size, off_t offset)
{
    if (read_fails(fd, offset, __builtin_return_address(0))) {
        errno = EIO;
        return -1;
    }
    return real_pread(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void *buffer, std::size_t size, off_t offset)
{
    if (read_fails(fd, offset, __builtin_return_address(0))) {
        errno = EIO;
        return -1;
    }
    return real_pread64(fd, buffer, size, offset);
}

int execv(const char *path, char *const argv[])
{
    unsigned long count = 0;
    while (argv[count] != nullptr)
        count++;
    if (exec_args_max != 0 && count > exec_args_max) {
        errno = E2BIG;
        return -1;
    }
    return real_execv(path, argv);
}

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || is_tmpfile_open(flags)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (armed && no_tmpfile && is_tmpfile_open(flags) && from_program(__builtin_return_address(0))) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next(&real_open, "open")(path, flags, mode);
}

ssize_t write(int fd, const void *buffer, std::size_t size)
{
    if (!on_limited_disk(fd, __builtin_return_address(0)))
        return next(&real_write, "write")(fd, buffer, size);
    if (disk_room == 0) {
        errno = ENOSPC;
        return -1;
    }
    ssize_t n = next(&real_write, "write")(fd, buffer, size < disk_room ? size : disk_room);
    if (n > 0)
        disk_room -= static_cast<unsigned long>(n);
    return n;
}

off_t lseek(int fd, off_t offset, int whence)
{
    if (armed && whence == SEEK_SET && fail_seek_at != 0 && from_program(__builtin_return_address(0)) &&
        ++seeks == fail_seek_at) {
        errno = EIO;
        return -1;
    }
    return next(&real_lseek, "lseek")(fd, offset, whence);
}

int mkostemp(char *name, int flags)
{
    if (armed && fail_mkostemp && from_program(__builtin_return_address(0))) {
        errno = EROFS;
        return -1;
    }
    return next(&real_mkostemp, "mkostemp")(name, flags);
}

pid_t fork()
{
    if (fail_fork && from_program(__builtin_return_address(0))) {
        errno = EAGAIN;
        return -1;
    }
    return real_fork();
}

} // extern "C"
