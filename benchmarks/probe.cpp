/*
 * Takes readings of the running process from the kernel, the C library and the loader, and does
 * the sums over samples of them. Memory of a loaded object comes from the kernel's list of
 * mappings. A symbol's address comes from two sources joined: the loader gives the base, the file
 * on disk gives the offset. Objects are matched by resolved path, so callers pass paths through
 * RealPath first. The instruction counter has to be opened, then started and stopped around the
 * code it counts.
 */
#include "probe.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <ftw.h>
#include <link.h>
#include <linux/perf_event.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// Whole seconds plus nanoseconds as one double: 2 s and 500000000 ns give 2.5.
static double Seconds(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double WallSeconds(void) {
    return Seconds(CLOCK_MONOTONIC);
}

// CPU time adds up over all threads of the process, so it can grow faster than WallSeconds.
double CpuSeconds(void) {
    return Seconds(CLOCK_PROCESS_CPUTIME_ID);
}

// The counter is created disabled, so nothing is counted before Start. Process 0 and CPU -1 mean
// the calling thread on whichever CPU it runs. On failure fd stays negative, which the destructor
// relies on.
bool instructionCounter_t::Open(void) {
    struct perf_event_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof(attr);
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    return fd >= 0;
}

// The reset comes first, so each Start begins at zero and one opened counter can serve many
// measurements.
void instructionCounter_t::Start(void) {
    ioctl(fd, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
}

// Counting is switched off before the read, so the read's own user-space instructions stay out of
// the figure. A short or failed read gives 0.
uint64_t instructionCounter_t::Stop(void) {
    ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
    uint64_t count = 0;
    if (read(fd, &count, sizeof(count)) != static_cast<ssize_t>(sizeof(count)))
        return 0;
    return count;
}

instructionCounter_t::~instructionCounter_t() {
    if (fd >= 0)
        close(fd);
}

// Large blocks that malloc maps directly are missing from uordblks, so hblkhd is added to it.
long HeapBytes(void) {
    struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
}

// Walks smaps, where a header line with the address range opens each mapping and its Rss line
// follows. The flag set at a header decides whether the next Rss is added. Returns -1 when smaps
// can't be opened, and 0 when no mapping matches.
long ObjectResidentKiB(const std::string &realPath) {
    FILE *f = std::fopen("/proc/self/smaps", "r");
    if (f == nullptr)
        return -1;
    char line[PATH_MAX + 128];
    long total = 0;
    bool counting = false;
    unsigned long lastEnd = 0; // end of the object's last mapping
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        unsigned long start, end;
        char perms[8];
        int pathAt = 0;
        // The count is 3 because the starred fields and %n are not counted. Detail lines such as
        // Rss fail this pattern and fall through to the sum below.
        if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &pathAt) == 3 && pathAt > 0) {
            std::string path = line + pathAt;
            while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
                path.pop_back();
            // The object's file mappings, and the anonymous one right after
            // them that holds the rest of its zero-filled storage.
            counting = path == realPath || (path.empty() && start == lastEnd && lastEnd != 0);
            // lastEnd stays put while the unnamed mapping is counted, so only one can follow. If
            // the object ends at 0x5000, an unnamed mapping from 0x5000 to 0x9000 counts, but
            // another unnamed one from 0x9000 does not.
            if (path == realPath)
                lastEnd = end;
            else if (!counting)
                lastEnd = 0;
            continue;
        }
        long kib;
        if (counting && std::sscanf(line, "Rss: %ld kB", &kib) == 1)
            total += kib;
    }
    std::fclose(f);
    return total;
}

std::string RealPath(const std::string &path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        return "";
    return resolved;
}

// Carries the wanted path into FindObject and the answer back out, since dl_iterate_phdr passes
// just one pointer.
struct search_t {
    const std::string *path;
    uintptr_t base;
    bool found;
};

// Returning 0 goes on to the next object and 1 ends the walk. Objects without a name, as the main
// program is listed, are passed over.
static int FindObject(struct dl_phdr_info *info, size_t, void *data) {
    search_t *s = static_cast<search_t *>(data);
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0')
        return 0;
    if (RealPath(info->dlpi_name) != *s->path)
        return 0;
    s->base = info->dlpi_addr;
    s->found = true;
    return 1;
}

std::string LoadedObjectPath(const std::string &realPath) {
    search_t s = {&realPath, 0, false};
    dl_iterate_phdr(FindObject, &s);
    return s.found ? realPath : "";
}

// Looks in the file's full symbol table, as the loader's own lookup finds exported names only.
// Returns 0 if the object is not loaded, the file can't be read or is not 32-bit ELF, or the name
// is not defined in it.
uintptr_t LoadedSymbol(const std::string &realPath, const char *name) {
    search_t s = {&realPath, 0, false};
    dl_iterate_phdr(FindObject, &s);
    if (!s.found)
        return 0;
    FILE *f = std::fopen(realPath.c_str(), "rb");
    if (f == nullptr)
        return 0;
    std::vector<unsigned char> image;
    unsigned char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
        image.insert(image.end(), chunk, chunk + n);
    std::fclose(f);
    if (image.size() < sizeof(Elf32_Ehdr))
        return 0;
    const Elf32_Ehdr *eh = reinterpret_cast<const Elf32_Ehdr *>(image.data());
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS32 ||
        eh->e_shoff + static_cast<size_t>(eh->e_shnum) * sizeof(Elf32_Shdr) > image.size())
        return 0;
    const Elf32_Shdr *sections = reinterpret_cast<const Elf32_Shdr *>(image.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; i++) {
        const Elf32_Shdr &symtab = sections[i];
        if (symtab.sh_type != SHT_SYMTAB || symtab.sh_link >= eh->e_shnum)
            continue;
        // A symbol table's sh_link is the index of the section that holds its names.
        const Elf32_Shdr &strtab = sections[symtab.sh_link];
        if (symtab.sh_offset + symtab.sh_size > image.size() || strtab.sh_offset + strtab.sh_size > image.size())
            return 0;
        const Elf32_Sym *symbols = reinterpret_cast<const Elf32_Sym *>(image.data() + symtab.sh_offset);
        const char *strings = reinterpret_cast<const char *>(image.data() + strtab.sh_offset);
        for (size_t k = 0; k < symtab.sh_size / sizeof(Elf32_Sym); k++) {
            // Undefined entries name symbols that live in other objects, so they have no address
            // here. st_value is relative to the load base, hence the sum.
            if (symbols[k].st_name < strtab.sh_size && std::strcmp(strings + symbols[k].st_name, name) == 0 &&
                symbols[k].st_shndx != SHN_UNDEF)
                return s.base + symbols[k].st_value;
        }
    }
    return 0;
}

// Makes each parent before its child: "/a/b" tries "/a", then "/a/b". An existing directory is no
// error, so repeated calls succeed.
bool MakeDirectories(const std::string &path) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/')
            continue;
        const std::string prefix = path.substr(0, i);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Returns 0 even when the removal fails, so that nftw goes on with the remaining entries.
static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
    std::remove(path);
    return 0;
}

// FTW_DEPTH visits a directory after its contents, since only an empty one can be removed.
// FTW_PHYS keeps the walk from following symbolic links out of the tree.
void RemoveTree(const std::string &path) {
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// A directory that can't be opened gives an empty list. Names are sorted at the end because
// readdir promises no order.
std::vector<fileInfo_t> ListFiles(const std::string &directory) {
    std::vector<fileInfo_t> files;
    DIR *d = opendir(directory.c_str());
    if (d == nullptr)
        return files;
    while (struct dirent *e = readdir(d)) {
        // Hidden files, and the metadata and keyframe files beside the demos, are no demos.
        const size_t length = strlen(e->d_name);
        if (e->d_name[0] == '.' || (length > 5 && strcmp(e->d_name + length - 5, ".json") == 0) ||
            (length > 5 && strcmp(e->d_name + length - 5, ".keys") == 0))
            continue;
        struct stat st;
        const std::string path = directory + "/" + e->d_name;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back({e->d_name, static_cast<long long>(st.st_size)});
    }
    closedir(d);
    std::sort(files.begin(), files.end(), [](const fileInfo_t &a, const fileInfo_t &b) { return a.name < b.name; });
    return files;
}

// An empty sample gives NAN, here and in the other statistics. Comparisons with NAN are false, so
// it can't pass for a goal that is met.
double Min(std::vector<double> v) {
    return v.empty() ? NAN : *std::min_element(v.begin(), v.end());
}

double Max(const std::vector<double> &v) {
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

// Takes a copy, as sorting must not disturb the caller's round or frame order. An even count
// averages the middle two: 1, 2, 4, 9 gives 3.
double Median(std::vector<double> v) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Mean(const std::vector<double> &v) {
    if (v.empty())
        return NAN;
    double sum = 0;
    for (double x : v)
        sum += x;
    return sum / static_cast<double>(v.size());
}

// The result is a value of the sample, never an interpolation: p 50 of five values has rank
// ceil(2.5) = 3, the third smallest. Rank 0, from p 0, is raised to 1.
double Percentile(std::vector<double> v, double p) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    if (rank < 1)
        rank = 1;
    return v[std::min(rank, v.size()) - 1];
}
