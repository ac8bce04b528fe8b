/*
 * Checks that GetFileVersion returns the text of the ".kiovahub_version" section of an ELF64 file,
 * cut at the first NUL, and that it throws std::runtime_error for any file it cannot read that
 * way. MakeElf builds small ELF images in memory, and each one is written to a file under a
 * TestRoot before it is read. One test reads the running test binary itself and compares the
 * result with the KIOVAHUB_FILE_VERSION macro from the build. The bad cases are missing, empty,
 * non-ELF, 32-bit, truncated and marker-less files, plus a folder.
 */
#include "TestRoot.h"
#include "support/FileVersion.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Section {
    std::string name;
    std::string data;
};

// A minimal little-endian ELF64 file with the given sections (after the null section) and a
// section name table as the last one.
std::string MakeElf(const std::vector<Section>& sections, unsigned char elfClass = ELFCLASS64) {
    // Name offsets into the name table start at 1, because offset 0 is the empty name used by the
    // null section header. For example, ".text" and the marker get nameAt 1 and 7.
    std::string names(1, '\0');
    std::vector<std::size_t> nameAt;
    for (const Section& s : sections) {
        nameAt.push_back(names.size());
        names += s.name + '\0';
    }
    std::size_t shstrName = names.size();
    names += std::string(".shstrtab") + '\0';

    std::string body;
    std::vector<std::size_t> dataAt;
    // The layout is the ELF header, then each section's data, then the name table, then the
    // section header table. Each offset is therefore the header size plus whatever body already
    // holds.
    std::size_t base = sizeof(Elf64_Ehdr);
    for (const Section& s : sections) {
        dataAt.push_back(base + body.size());
        body += s.data;
    }
    std::size_t namesAt = base + body.size();
    body += names;
    std::size_t shoff = base + body.size();

    Elf64_Ehdr eh;
    std::memset(&eh, 0, sizeof eh);
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    // The layout stays 64-bit whatever elfClass says, so passing ELFCLASS32 only changes the class
    // byte, which the reader must refuse.
    eh.e_ident[EI_CLASS] = elfClass;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof eh;
    eh.e_shoff = shoff;
    eh.e_shentsize = sizeof(Elf64_Shdr);
    // The headers are the null one, the given sections and the name table, hence +2. The name
    // table is the last entry, at index sections.size() + 1.
    eh.e_shnum = static_cast<Elf64_Half>(sections.size() + 2);
    eh.e_shstrndx = static_cast<Elf64_Half>(sections.size() + 1);

    // Zeroing leaves entry 0 as the null section header that ELF requires.
    std::vector<Elf64_Shdr> shdrs(sections.size() + 2);
    std::memset(shdrs.data(), 0, shdrs.size() * sizeof(Elf64_Shdr));
    for (std::size_t i = 0; i < sections.size(); ++i) {
        shdrs[i + 1].sh_name = static_cast<Elf64_Word>(nameAt[i]);
        shdrs[i + 1].sh_type = SHT_PROGBITS;
        shdrs[i + 1].sh_offset = dataAt[i];
        shdrs[i + 1].sh_size = sections[i].data.size();
    }
    Elf64_Shdr& str = shdrs.back();
    str.sh_name = static_cast<Elf64_Word>(shstrName);
    str.sh_type = SHT_STRTAB;
    str.sh_offset = namesAt;
    str.sh_size = names.size();

    std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
    out += body;
    out.append(reinterpret_cast<const char*>(shdrs.data()), shdrs.size() * sizeof(Elf64_Shdr));
    return out;
}

TEST(GetFileVersion, ReadsTheMarkerOfThisProgram) {
    std::string version = GetFileVersion("/proc/self/exe");
    EXPECT_EQ(version, KIOVAHUB_FILE_VERSION);
    EXPECT_FALSE(version.empty());
}

TEST(GetFileVersion, BuiltFiles) {
    TestRoot root;
    const std::string v = ".kiovahub_version";
    struct Good {
        const char* what;
        std::vector<Section> sections;
        std::string expected;
    };
    const std::vector<Good> good = {
        {"text up to the first NUL", {{".text", "code"}, {v, std::string("2.3.4.5\0junk", 12)}}, "2.3.4.5"},
        {"no NUL at all", {{v, "7.0.0.1"}}, "7.0.0.1"},
        {"empty marker", {{v, ""}}, ""},
        {"marker after a similar name", {{v + "2", "9.9.9.9"}, {v, "1.2.0.5"}}, "1.2.0.5"},
    };
    for (const Good& g : good) {
        SCOPED_TRACE(g.what);
        // Every case overwrites the same file, so a result cannot come from an earlier case.
        root.write("/prog", MakeElf(g.sections));
        EXPECT_EQ(GetFileVersion(root.at("/prog")), g.expected);
    }

    std::string valid = MakeElf({{v, "1.0.0.0"}});
    struct Bad {
        const char* what;
        std::string content;
    };
    const std::vector<Bad> bad = {
        {"not ELF", "#!/bin/sh\necho hello\n"},
        {"empty file", ""},
        {"no marker section", MakeElf({{".text", "code"}, {v + "x", "1.0"}})},
        {"32-bit class", MakeElf({{v, "1.0.0.0"}}, ELFCLASS32)},
        {"section table cut off", valid.substr(0, valid.size() - 10)},
        {"header only", valid.substr(0, sizeof(Elf64_Ehdr))},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        root.write("/prog", b.content);
        EXPECT_THROW(GetFileVersion(root.at("/prog")), std::runtime_error);
    }
    EXPECT_THROW(GetFileVersion(root.at("/missing")), std::runtime_error);
    EXPECT_THROW(GetFileVersion(root.path()), std::runtime_error); // a folder
}

} // namespace
