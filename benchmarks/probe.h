// What the timing host measures with: clocks, the instruction counter, the
// process's memory, the loaded recorder library, and a few file helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

double WallSeconds(void); // monotonic
double CpuSeconds(void);  // this process, user and system

// Counts the instructions this thread runs in user space (perf events).
// Available() is false where the kernel does not allow it.
struct instructionCounter_t {
    int fd = -1;
    bool Open(void);
    void Start(void);
    uint64_t Stop(void);
    ~instructionCounter_t();
};

// Heap in use by this process (bytes, from malloc, mmapped blocks included).
long HeapBytes(void);
// Resident memory of a loaded object's own mappings, its zero-filled static
// storage included (kB).
long ObjectResidentKiB(const std::string &realPath);

// The recorder library as loaded into this process.
std::string LoadedObjectPath(const std::string &realPath); // empty when it is not loaded
// Address of a symbol of the loaded object (from its symbol table, so
// hidden ones too), or 0.
uintptr_t LoadedSymbol(const std::string &realPath, const char *name);

std::string RealPath(const std::string &path); // empty when it does not exist
bool MakeDirectories(const std::string &path);
void RemoveTree(const std::string &path);
struct fileInfo_t {
    std::string name;
    long long size;
};
std::vector<fileInfo_t> ListFiles(const std::string &directory); // the demos, sorted by name

// Statistics of a sample.
double Min(std::vector<double> v);
double Median(std::vector<double> v);
double Mean(const std::vector<double> &v);
double Percentile(std::vector<double> v, double p); // nearest rank, p in [0, 100]
double Max(const std::vector<double> &v);
