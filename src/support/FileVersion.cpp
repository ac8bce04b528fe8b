/*
 * Reads a version string out of a 64-bit ELF program of the host's byte order by walking its
 * section headers to a section with a fixed name. FileReader owns the descriptor and does
 * range-checked pread calls. Every failure, whether its own or the walk's, is raised through Fail
 * as std::runtime_error naming the file. GetFileVersion checks the ELF header and finds the
 * section name table. It then scans the sections from index 1 and returns the first whose name
 * matches, cut at 4096 bytes and at its first NUL.
 */
#include "support/FileVersion.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class FileReader {
public:
    explicit FileReader(const std::string& path) : path(path) {
        // O_CLOEXEC keeps the descriptor out of programs that this process starts.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            Fail(std::string("cannot open: ") + std::strerror(errno));
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            Fail("not a regular file");
        size = static_cast<std::uint64_t>(st.st_size);
    }
    ~FileReader() { ::close(fd); }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    std::uint64_t Size() const { return size; }

    void Read(void* dst, std::uint64_t len, std::uint64_t at) const {
        // The test is written as len > size - at so that at + len cannot overflow; for example,
        // with size 100, at 90 and len 20 the read fails.
        if (at > size || len > size - at)
            Fail("truncated ELF file");
        auto* p = static_cast<char*>(dst);
        while (len > 0) {
            ssize_t n = ::pread(fd, p, len, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR)
                continue;
            // A return of 0 means the file ended before the range checked against the size taken
            // at open.
            if (n <= 0)
                Fail("read error");
            p += n;
            len -= static_cast<std::uint64_t>(n);
            at += static_cast<std::uint64_t>(n);
        }
    }

    [[noreturn]] void Fail(const std::string& why) const {
        throw std::runtime_error("GetFileVersion(" + path + "): " + why);
    }

private:
    std::string path;
    int fd = -1;
    std::uint64_t size = 0;
};

} // namespace

std::string GetFileVersion(const std::string& FileName) {
    static const char sectionName[] = ".kiovahub_version";
    constexpr std::uint64_t maxVersionSize = 4096;

    FileReader file(FileName);
    Elf64_Ehdr eh;
    if (file.Size() < sizeof eh)
        file.Fail("not an ELF file");
    file.Read(&eh, sizeof eh, 0);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        file.Fail("not an ELF file");
    if (eh.e_ident[EI_CLASS] != ELFCLASS64)
        file.Fail("not a 64-bit ELF file");
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (eh.e_ident[EI_DATA] != ELFDATA2LSB)
        file.Fail("foreign byte order");
#else
    if (eh.e_ident[EI_DATA] != ELFDATA2MSB)
        file.Fail("foreign byte order");
#endif
    if (eh.e_shoff == 0)
        file.Fail("no section headers");
    // Each header is read as a whole Elf64_Shdr at e_shoff + index * e_shentsize, so a smaller
    // stride is refused.
    if (eh.e_shentsize < sizeof(Elf64_Shdr))
        file.Fail("bad section header size");

    auto sectionHeader = [&](std::uint64_t index) {
        Elf64_Shdr sh;
        file.Read(&sh, sizeof sh, eh.e_shoff + index * eh.e_shentsize);
        return sh;
    };

    // Large section counts live in the first section header.
    std::uint64_t count = eh.e_shnum;
    std::uint64_t strIndex = eh.e_shstrndx;
    if (count == 0 || strIndex == SHN_XINDEX) {
        Elf64_Shdr first = sectionHeader(0);
        if (count == 0)
            count = first.sh_size;
        if (strIndex == SHN_XINDEX)
            strIndex = first.sh_link;
    }
    // Each header takes at least e_shentsize bytes, which bounds the count by the file size; for
    // example, a 6400-byte file with 64-byte entries allows at most 100 headers.
    if (count > file.Size() / eh.e_shentsize)
        file.Fail("bad section count");
    if (strIndex == SHN_UNDEF || strIndex >= count)
        file.Fail("no section name table");

    Elf64_Shdr strSh = sectionHeader(strIndex);
    // A SHT_NOBITS table has no bytes in the file, and the size test keeps the allocation no
    // larger than the file.
    if (strSh.sh_type == SHT_NOBITS || strSh.sh_size > file.Size())
        file.Fail("bad section name table");
    std::string names(static_cast<std::size_t>(strSh.sh_size), '\0');
    file.Read(names.data(), strSh.sh_size, strSh.sh_offset);

    // Index 0 is the null section, so the scan starts at 1.
    for (std::uint64_t i = 1; i < count; ++i) {
        Elf64_Shdr sh = sectionHeader(i);
        // A name offset past the table names nothing, so that section is passed over.
        if (sh.sh_name >= names.size())
            continue;
        // c_str() ends the buffer with a NUL, so a table without a final NUL still stops the
        // compare.
        if (std::strcmp(names.c_str() + sh.sh_name, sectionName) != 0)
            continue;
        // A matching section that takes no space in the file counts as an empty marker, not a
        // missing one.
        if (sh.sh_type == SHT_NOBITS)
            return std::string();
        // The cap bounds the allocation, and the read still fails if the section runs past the end
        // of the file.
        std::uint64_t len = sh.sh_size < maxVersionSize ? sh.sh_size : maxVersionSize;
        std::string text(static_cast<std::size_t>(len), '\0');
        file.Read(text.data(), len, sh.sh_offset);
        std::size_t nul = text.find('\0');
        if (nul != std::string::npos)
            text.resize(nul);
        return text;
    }
    // Reached when no section bears the name, including a file that has only the null section.
    file.Fail("no version marker");
}
