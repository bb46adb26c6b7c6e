// The checks of the running program, over program header tables made up for
// each case: what each accepts and what it refuses, with its one line.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "host_check.h"

namespace {

constexpr Elf32_Word R = PF_R, RX = PF_R | PF_X, RW = PF_R | PF_W;

// A program like the host: its ELF header in memory (where the first load
// segment maps the start of the file), its code around the sixteen
// addresses, its data and zero-filled tail around the records.
struct FakeProgram {
    alignas(4096) unsigned char image[4096] = {};
    std::vector<Elf32_Phdr> phdrs;
    Elf32_Addr bias = 0;

    FakeProgram() {
        Elf32_Ehdr *header = Header();
        memcpy(header->e_ident, ELFMAG, SELFMAG);
        header->e_ident[EI_CLASS] = ELFCLASS32;
        header->e_ident[EI_DATA] = ELFDATA2LSB;
        header->e_type = ET_EXEC;
        header->e_machine = EM_386;
        // The header's page, as the start of the file; then code and data.
        Add(PT_PHDR, 52, Address(image) + 52, 0x100, 0x100, R);
        Add(PT_LOAD, 0, Address(image), sizeof(image), sizeof(image), R);
        Add(PT_LOAD, 0x1000, 0x8049000, 0x50000, 0x50000, RX);  // 0x8049000 .. 0x8099000
        Add(PT_LOAD, 0x51000, 0x809a000, 0x2000, 0x800000, RW); // data, then .bss up to 0x889a000
    }
    Elf32_Ehdr *Header() { return reinterpret_cast<Elf32_Ehdr *>(image); }
    static Elf32_Addr Address(const void *p) { return static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(p)); }
    void Add(Elf32_Word type, Elf32_Off offset, Elf32_Addr vaddr, Elf32_Word filesz, Elf32_Word memsz,
             Elf32_Word flags) {
        Elf32_Phdr ph = {};
        ph.p_type = type;
        ph.p_offset = offset;
        ph.p_vaddr = vaddr;
        ph.p_paddr = vaddr;
        ph.p_filesz = filesz;
        ph.p_memsz = memsz;
        ph.p_flags = flags;
        ph.p_align = 0x1000;
        phdrs.push_back(ph);
    }
    Elf32_Phdr &Load(int n) { // the n-th load segment
        for (Elf32_Phdr &ph : phdrs)
            if (ph.p_type == PT_LOAD && n-- == 0)
                return ph;
        throw 0;
    }
    std::string Check(const hostLayout_t &layout = HOST_LAYOUT, const hostPin_t *pins = nullptr, int count = 0) {
        program_t program = {phdrs.data(), static_cast<int>(phdrs.size()), bias};
        char reason[200] = "unchanged";
        if (CheckHost(program, layout, pins, count, reason, sizeof(reason)))
            return "";
        EXPECT_EQ(strchr(reason, '\n'), nullptr);
        return reason;
    }
};

TEST(HostCheck, AcceptsAProgramLikeTheHost) {
    FakeProgram program;
    EXPECT_EQ(program.Check(), "");
}

TEST(HostCheck, RefusesWhatIsNotA32BitX86ExecutableAtFixedAddresses) {
    struct {
        const char *what;
        void (*change)(FakeProgram &);
        const char *reason;
    } cases[] = {
        {"a PIE", [](FakeProgram &p) { p.Header()->e_type = ET_DYN; },
         "the program is not an executable at fixed addresses (ELF type 3, load bias 0)"},
        {"an executable loaded elsewhere",
         [](FakeProgram &p) {
             p.bias = 0x1000;
             p.Load(0).p_vaddr -= 0x1000;
         },
         "the program is not an executable at fixed addresses (ELF type 2, load bias 0x1000)"},
        {"another machine", [](FakeProgram &p) { p.Header()->e_machine = EM_X86_64; },
         "the program is not a 32-bit x86 executable (class 1, machine 62)"},
        {"64-bit", [](FakeProgram &p) { p.Header()->e_ident[EI_CLASS] = ELFCLASS64; },
         "the program is not a 32-bit x86 executable (class 2, machine 3)"},
        {"no ELF magic", [](FakeProgram &p) { p.Header()->e_ident[1] = 'X'; },
         "the program is not a 32-bit x86 executable (class 1, machine 3)"},
        {"header not mapped", [](FakeProgram &p) { p.Load(0).p_offset = 0x1000; },
         "the program's ELF header is not mapped where its first segment says"},
        {"header segment too short", [](FakeProgram &p) { p.Load(0).p_filesz = 20; },
         "the program's ELF header is not mapped where its first segment says"},
        {"header segment not readable", [](FakeProgram &p) { p.Load(0).p_flags = 0; },
         "the program's ELF header is not mapped where its first segment says"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeProgram program;
        c.change(program);
        EXPECT_EQ(program.Check(), c.reason);
    }
}

TEST(HostCheck, EveryCodeAddressMustBeInAnExecutableSegmentOfTheProgram) {
    struct {
        const char *what;
        void (*change)(FakeProgram &);
        const char *reason;
    } cases[] = {
        // A segment that ends right before the last function (Info_ValueForKey).
        {"code ends early", [](FakeProgram &p) { p.Load(1).p_memsz = 0x808f6a0 - 0x8049000; },
         "Info_ValueForKey (0x808f6a0) is not in the program's executable segments"},
        {"code starts late", [](FakeProgram &p) { p.Load(1).p_vaddr = 0x8051b81; },
         "SV_ExecuteClientMessage (0x8051b80) is not in the program's executable segments"},
        {"code not executable", [](FakeProgram &p) { p.Load(1).p_flags = RW; },
         "SV_Init (0x8055f90) is not in the program's executable segments"},
        {"code in a segment that is not a load segment", [](FakeProgram &p) { p.Load(1).p_type = PT_GNU_STACK; },
         "SV_Init (0x8055f90) is not in the program's executable segments"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeProgram program;
        c.change(program);
        EXPECT_EQ(program.Check(), c.reason);
    }
    // The last byte of a segment still holds code.
    FakeProgram program;
    program.Load(1).p_memsz = 0x808f6a0 - 0x8049000 + 1;
    program.Load(1).p_filesz = program.Load(1).p_memsz;
    EXPECT_EQ(program.Check(), "");
}

TEST(HostCheck, TheWholeOfEachRecordMustBeInAWritableSegment) {
    const unsigned long svsEnd = ADDR_svs + sizeof(serverStatic_t);
    struct {
        const char *what;
        unsigned long start, memsz;
        Elf32_Word flags;
        const char *reason; // "" accepted
    } cases[] = {
        {"both in the zero-filled tail", 0x809a000, 0x800000, RW, ""},
        {"svs ends at the segment's end", 0x809a000, svsEnd - 0x809a000, RW, ""},
        {"svs one byte short", 0x809a000, svsEnd - 0x809a000 - 1, RW,
         "svs (0x8874ba0, 46684 bytes) is not in the program's writable segments"},
        {"sv starts before the segment", ADDR_sv + 1, 0x800000, RW,
         "sv (0x880a420, 435972 bytes) is not in the program's writable segments"},
        {"read-only data", 0x809a000, 0x800000, R,
         "svs (0x8874ba0, 46684 bytes) is not in the program's writable segments"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeProgram program;
        program.Load(2).p_vaddr = c.start;
        program.Load(2).p_memsz = c.memsz;
        program.Load(2).p_flags = c.flags;
        EXPECT_EQ(program.Check(), c.reason);
    }
    // A record split over two segments is not one record of the program.
    FakeProgram program;
    program.Load(2).p_memsz = ADDR_svs + 16 - 0x809a000;
    program.Add(PT_LOAD, 0x60000, ADDR_svs + 16, 0, 0x100000, RW);
    EXPECT_EQ(program.Check(), "svs (0x8874ba0, 46684 bytes) is not in the program's writable segments");
}

// A pinned library compares the first bytes at each address with the build
// it was made for. Here the "code" lies in the test's own memory.
TEST(HostCheck, PinsCompareTheCodeWithTheBuild) {
    static unsigned char code[2][64];
    for (int i = 0; i < 64; i++) {
        code[0][i] = static_cast<unsigned char>(i * 3);
        code[1][i] = static_cast<unsigned char>(200 - i);
    }
    const hostCode_t functions[] = {{"First", FakeProgram::Address(code[0])},
                                    {"Second", FakeProgram::Address(code[1]) + 8}};
    const hostLayout_t layout = {functions, 2, nullptr, 0};
    hostPin_t pins[2] = {{"First", functions[0].address, 32, {}}, {"Second", functions[1].address, 20, {}}};
    memcpy(pins[0].bytes, code[0], 32);
    memcpy(pins[1].bytes, code[1] + 8, 20);

    FakeProgram program;
    program.Add(PT_LOAD, 0x900000, FakeProgram::Address(code), 0, sizeof(code), RX);
    EXPECT_EQ(program.Check(layout, pins, 2), "");

    // One byte off, in the first or the last byte compared.
    for (int which : {0, 1}) {
        for (int at : {0, pins[which].length - 1}) {
            SCOPED_TRACE(testing::Message() << which << " at " << at);
            hostPin_t changed[2] = {pins[0], pins[1]};
            changed[which].bytes[at] ^= 1;
            EXPECT_EQ(program.Check(layout, changed, 2),
                      std::string("the code of ") + pins[which].name + " (" +
                          (std::stringstream() << "0x" << std::hex << pins[which].address).str() +
                          ") is not that of the server build this library was made for");
        }
    }
    // The bytes compared must lie in the program's code: no read outside it.
    program.phdrs.back().p_memsz = 64 + 8 + 19; // one byte short of the end of Second's 20
    ASSERT_EQ(program.Check(layout, pins, 1), "");
    EXPECT_EQ(program.Check(layout, pins, 2).find("the code of Second"), 0u);
}

} // namespace
