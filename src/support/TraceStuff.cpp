#include "support/TraceStuff.h"

#include "support/FileVersion.h"
#include "support/GuardedMapping.h"
#include "support/Locations.h"
#include "support/TovyText.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr int MaxAttempts = 10;
constexpr std::size_t PosDigits = 9;
constexpr std::size_t StampLen = 18; // "mm-dd hh:nn:ss.zzz"

// One trace per process. Never destroyed: threads may still trace while static objects are torn down.
struct TraceState {
    std::mutex lock;
    std::atomic<bool> enabled{false};
    std::int64_t offset = 0;
    int traceFd = -1;
    int posFd = -1;
    TGuardedMapping posPage;   // the position file's page, shared with the page cache
    TGuardedMapping head;      // the trace file's first page, read only
    bool headMapped = false;   // head shows the trace file in hand (not a page put in for a lost one)
    char headTail = 0;         // the byte last seen or written at the end of the first page
    bool lastLineOurs = false; // the bytes before the offset end a line this run wrote
    std::string fileName;

    std::time_t stampSecond = -1;
    bool filesDue = false; // whether the files are to be looked at again before the next line
    char stamp[32] = {};
};

TraceState& State() {
    static TraceState* state = new TraceState;
    return *state;
}

std::string RemoveQuotes(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '"')
            out += c;
    return out;
}

// Only a trailing ".txt": a folder such as "/srv/logs.txt.d/" keeps its name.
std::string DropTxtEnding(const std::string& s) {
    static const char ext[] = ".txt";
    constexpr std::size_t n = sizeof(ext) - 1;
    if (s.size() < n)
        return s;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[s.size() - n + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != ext[i])
            return s;
    }
    return s.substr(0, s.size() - n);
}

void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Writes every byte of the vectors at the offset; the vectors are used up.
bool WriteAllAt(int fd, struct iovec* iov, int count, std::int64_t at) {
    while (count > 0) {
        ssize_t n = ::pwritev(fd, iov, count, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        at += n;
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

// Creates a missing file empty, for its owner and group only (the kiosk's group shares the trace
// folder), whatever the umask; an existing one is left alone. Raises when it cannot be created.
void EnsureExists(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return;
    if (!Locations::MakeFile(path, Locations::SharedFileMode) && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "Cannot create file " + path);
}

// Opens a file for reading and writing and holds an exclusive lock on it for as long as it is open;
// -1 when it cannot be opened or another process (or open) holds it.
int OpenLocked(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::int64_t FileSize(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return -1;
    return static_cast<std::int64_t>(st.st_size);
}

// Whether the path still names the open file. A path that cannot be looked at for another reason than
// its absence counts as the same: the file in hand is kept.
bool StillThere(int fd, const std::string& path) {
    struct stat open, named;
    if (::fstat(fd, &open) != 0)
        return true;
    if (::stat(path.c_str(), &named) != 0)
        return errno != ENOENT && errno != ENOTDIR;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// The offset kept in the position file. Its first 9 bytes are read over "000000000"; anything that is
// not a usable position below the wrap size means "append at the end". A position past the end of
// the file means the file was cut short behind it (copytruncate): it starts again at its beginning.
std::int64_t ReadOffset(int posFd, std::int64_t size) {
    char buf[PosDigits];
    std::memset(buf, '0', sizeof buf);
    std::size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = ::pread(posFd, buf + got, sizeof buf - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    std::size_t i = 0;
    bool negative = false;
    if (buf[0] == '-' || buf[0] == '+') {
        negative = buf[0] == '-';
        i = 1;
    }
    if (i == sizeof buf)
        return size;
    std::int64_t value = 0;
    for (; i < sizeof buf; ++i) {
        if (buf[i] < '0' || buf[i] > '9')
            return size;
        value = value * 10 + (buf[i] - '0');
    }
    if (negative || value == 0 || value > TraceLimit)
        return size;
    return value > size ? 0 : value;
}

std::int64_t PageSize() {
    static const std::int64_t size = ::sysconf(_SC_PAGESIZE);
    return size;
}

void PositionDigits(std::int64_t offset, char* digits) {
    auto v = static_cast<unsigned long long>(offset);
    for (int i = static_cast<int>(PosDigits) - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

// Records the offset as its 9 digits. A process killed at any instruction must leave the old digits
// or the new ones, never a mix: all 9 go into the page with one 16-byte store (the 7 bytes after
// them lie past the end of the file and are never written to it).
void StorePosition(char* page, std::int64_t offset) {
    typedef char Block __attribute__((vector_size(16), aligned(16)));
    Block block = {};
    char digits[PosDigits];
    PositionDigits(offset, digits);
    for (std::size_t i = 0; i < PosDigits; ++i)
        block[i] = digits[i];
    // The line's own write must be done before the digits that point past it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    *reinterpret_cast<volatile Block*>(page) = block;
}

// Gives the position file exactly the 9 digits of the offset, written through the file so that the
// disk has a block for them before their page is mapped (a full disk cannot end the program from a
// page fault), and maps the page for the lines to come. False when the digits could not be written.
bool SetPositionFile(TraceState& s) {
    char digits[PosDigits];
    PositionDigits(s.offset, digits);
    struct iovec iov = {digits, sizeof digits};
    if (!WriteAllAt(s.posFd, &iov, 1, 0))
        return false;
    if (FileSize(s.posFd) > static_cast<std::int64_t>(PosDigits) && ::ftruncate(s.posFd, PosDigits) != 0)
        return false;
    if (!s.posPage.Data())
        s.posPage.Map(s.posFd, 0, static_cast<std::size_t>(PageSize()), true);
    return true;
}

void RecordPosition(TraceState& s) {
    if (s.posPage.Data()) {
        StorePosition(s.posPage.Data(), s.offset);
        if (!s.posPage.TakeLost())
            return;
        // Cut short under the program: the page is a private one now, and the file lacks its digits.
        s.posPage.Unmap();
    }
    SetPositionFile(s);
}

// Whether the trace file has been cut short behind the program (copytruncate). One byte of the file's
// first page is looked at, one whose value the program knows: the end of its last line, or the last
// byte of the page. A file cut short below it has no page there any more (the fault is absorbed) or
// zeros; only then is the file's size asked. Costs no system call while nothing happens.
bool CutShort(TraceState& s) {
    if (s.offset <= 0 || !s.lastLineOurs)
        return false;
    const std::int64_t page = PageSize();
    bool fresh = false;
    if (!s.headMapped) {
        if (!s.head.Map(s.traceFd, 0, static_cast<std::size_t>(page), false))
            return false;
        s.headMapped = true;
        fresh = true;
    }
    const std::int64_t at = std::min(s.offset, page) - 1;
    const char seen = *static_cast<volatile const char*>(s.head.Data() + at);
    if (s.head.TakeLost()) {
        s.headMapped = false; // the file had no first page any more: mapped again once it has
        return FileSize(s.traceFd) < s.offset;
    }
    const bool expected = s.offset <= page ? seen == '\n' : (fresh || seen == s.headTail);
    if (s.offset > page)
        s.headTail = seen;
    if (expected || FileSize(s.traceFd) < s.offset)
        return !expected;
    // Written to by another program, not cut short: nothing to check until this run's next line.
    s.lastLineOurs = false;
    return false;
}

// A file deleted or replaced under the program is opened again by its name (created when missing),
// unless another process holds it; the one in hand is kept until then.
void ReopenTraceFile(TraceState& s) {
    try {
        EnsureExists(s.fileName);
    } catch (const std::system_error&) {
        return;
    }
    int fd = OpenLocked(s.fileName);
    if (fd < 0)
        return;
    const std::int64_t size = FileSize(fd);
    if (size < 0) {
        ::close(fd);
        return;
    }
    CloseFd(s.traceFd);
    s.traceFd = fd;
    if (s.offset > size)
        s.offset = 0;
    s.headMapped = false;
    s.lastLineOurs = false;
}

void ReopenPositionFile(TraceState& s, const std::string& path) {
    try {
        EnsureExists(path);
    } catch (const std::system_error&) {
        return;
    }
    int fd = OpenLocked(path);
    if (fd < 0)
        return;
    s.posPage.Unmap();
    CloseFd(s.posFd);
    s.posFd = fd;
    SetPositionFile(s);
}

// Once a second: the files are still the ones by their names, and the position file holds its digits.
void CheckFiles(TraceState& s) {
    if (!StillThere(s.traceFd, s.fileName))
        ReopenTraceFile(s);
    const std::string posPath = s.fileName + ".ofs";
    if (!StillThere(s.posFd, posPath))
        ReopenPositionFile(s, posPath);
    else if (!s.posPage.Data() || FileSize(s.posFd) != static_cast<std::int64_t>(PosDigits))
        SetPositionFile(s);
}

// Writes the local time as "mm-dd hh:nn:ss.zzz" into stamp; the calendar part is worked out once a
// second (second holds the one in stamp). True when the second changed.
bool FillStamp(std::time_t& second, char* stamp, std::size_t size) {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const bool changed = ts.tv_sec != second;
    if (changed) {
        struct tm tm;
        ::localtime_r(&ts.tv_sec, &tm);
        std::snprintf(stamp, size, "%02d-%02d %02d:%02d:%02d.", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
        second = ts.tv_sec;
    }
    int ms = static_cast<int>(ts.tv_nsec / 1000000);
    stamp[StampLen - 3] = static_cast<char>('0' + ms / 100);
    stamp[StampLen - 2] = static_cast<char>('0' + ms / 10 % 10);
    stamp[StampLen - 1] = static_cast<char>('0' + ms % 10);
    return changed;
}

// The trace's own stamp; a new second makes the files due to be looked at.
const char* TimeStamp(TraceState& s) {
    if (FillStamp(s.stampSecond, s.stamp, sizeof s.stamp))
        s.filesDue = true;
    return s.stamp;
}

// Notes the byte at the end of the trace file's first page when the text written at start covers it.
void NoteHeadTail(TraceState& s, std::int64_t start, const char* text, std::size_t length) {
    const std::int64_t tail = PageSize() - 1;
    if (start <= tail && start + static_cast<std::int64_t>(length) > tail)
        s.headTail = text[tail - start];
}

// Writes whole lines (stamps in front, one after another in text; ends holds where each ends) at the
// offset in as few writes as the wrap allows: one, or two when the run passes the wrap size. Each
// write is followed by the position. The caller holds the lock and has looked at the clock (so the
// files are checked once a second). Whatever became of the files, the program goes on: lines that
// cannot be written are lost, and the position stays after the last whole line.
bool WriteLines(TraceState& s, const std::string& text, const std::vector<std::size_t>& ends) {
    if (s.traceFd < 0)
        return false;
    if (s.filesDue) {
        s.filesDue = false;
        CheckFiles(s);
    }
    // A trace file cut short behind the program starts again at its beginning, with no hole of zeros
    // in front.
    if (CutShort(s))
        s.offset = 0;
    std::size_t from = 0;
    for (std::size_t k = 0; k < ends.size();) {
        // The lines up to the first that ends past the wrap size go in one write.
        std::size_t j = k;
        while (j < ends.size()) {
            const std::int64_t end = s.offset + static_cast<std::int64_t>(ends[j++] - from);
            if (end > TraceLimit)
                break;
        }
        const std::size_t to = ends[j - 1];
        struct iovec iov = {const_cast<char*>(text.data() + from), to - from};
        if (!WriteAllAt(s.traceFd, &iov, 1, s.offset))
            return false;
        NoteHeadTail(s, s.offset, text.data() + from, to - from);
        s.offset += static_cast<std::int64_t>(to - from);
        s.lastLineOurs = true;
        RecordPosition(s);
        // The position file keeps the offset past the limit until the next line is written.
        if (s.offset > TraceLimit)
            s.offset = 0;
        from = to;
        k = j;
    }
    return true;
}

// Writes one line (": ", message, CR LF) with the stamp of now in front; the caller holds the lock.
bool WriteLine(TraceState& s, const std::string& body) {
    std::string line(TimeStamp(s), StampLen);
    line += body;
    return WriteLines(s, line, {line.size()});
}

// What follows the stamp on a line.
std::string LineBody(const std::string& msg) {
    std::string body;
    body.reserve(msg.size() + 4);
    body += ": ";
    body += msg;
    body += "\r\n";
    return body;
}

void CloseTraceLocked(TraceState& s) {
    s.head.Unmap();
    s.headMapped = false;
    CloseFd(s.traceFd);
    s.posPage.Unmap();
    CloseFd(s.posFd);
    s.fileName.clear();
    s.offset = 0;
    s.lastLineOurs = false;
    s.stampSecond = -1; // the time zone may have changed since
}

} // namespace

void StartTrace(const std::string& Name, const std::string& ExePath) {
    TraceState& s = State();
    std::string base = DropTxtEnding(Trim(RemoveQuotes(Name)));
    std::string exe = Trim(RemoveQuotes(ExePath));

    std::lock_guard<std::mutex> guard(s.lock);
    s.enabled = false;
    CloseTraceLocked(s);

    bool started = false;
    for (int attempt = 0; attempt < MaxAttempts && !started; ++attempt) {
        std::string suffix = attempt == 0 ? std::string() : std::to_string(attempt - 1);
        std::string tracePath = base + suffix + ".txt";
        std::string posPath = tracePath + ".ofs";

        EnsureExists(tracePath);
        EnsureExists(posPath);

        s.traceFd = OpenLocked(tracePath);
        if (s.traceFd >= 0)
            s.posFd = OpenLocked(posPath);
        if (s.traceFd < 0 || s.posFd < 0) {
            CloseTraceLocked(s);
            continue;
        }
        std::int64_t size = FileSize(s.traceFd);
        if (size < 0) {
            CloseTraceLocked(s);
            continue;
        }
        s.offset = ReadOffset(s.posFd, size);
        s.fileName = tracePath;
        // The files are this program's now: a full disk loses lines but does not move the trace to
        // another name.
        SetPositionFile(s);
        started = true;
        WriteLine(s, LineBody("Trace begun." + std::string(78, '=')));

        std::string versionLine = "Unknown version number";
        if (!exe.empty()) {
            try {
                versionLine = "Running with version " + GetFileVersion(exe);
            } catch (const std::exception&) {
            }
        }
        WriteLine(s, LineBody(versionLine));
    }
    s.enabled = started;
}

namespace {

// A thread's held lines. Bounded: past these the lines go out at once and holding goes on.
constexpr std::size_t MaxHeldLines = 64;
constexpr std::size_t MaxHeldBytes = 64 * 1024;

struct HeldLines {
    ~HeldLines();
    int depth = 0;
    std::string text;
    std::vector<std::size_t> ends;
    // This thread's stamp of the current second (the calendar part is worked out once a second).
    std::time_t second = -1;
    char stamp[32] = {};
};

HeldLines& Held() {
    static thread_local HeldLines held;
    return held;
}

// The stamp of now in the thread's own buffer, as TimeStamp gives it.
const char* HeldStamp(HeldLines& h) {
    FillStamp(h.second, h.stamp, sizeof h.stamp);
    return h.stamp;
}

void WriteHeld(HeldLines& h) {
    if (h.ends.empty())
        return;
    TraceState& s = State();
    try {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.enabled) {
            TimeStamp(s); // looks at the clock's second, so that the files are checked once a second
            WriteLines(s, h.text, h.ends);
        }
    } catch (...) {
    }
    h.text.clear();
    h.ends.clear();
}

HeldLines::~HeldLines() {
    WriteHeld(*this);
} // a thread that ends holding loses nothing

} // namespace

void TraceHoldLines() {
    ++Held().depth;
}

void TraceWriteHeldLines() {
    WriteHeld(Held());
}

void TraceReleaseLines() {
    HeldLines& h = Held();
    if (h.depth > 0 && --h.depth == 0)
        WriteHeld(h);
}

void TraceWrite(const std::string& Msg) {
    TraceState& s = State();
    if (!s.enabled)
        return;
    HeldLines& h = Held();
    if (h.depth > 0) {
        const std::size_t before = h.text.size();
        try {
            h.text.append(HeldStamp(h), StampLen);
            h.text += ": ";
            h.text += Msg;
            h.text += "\r\n";
            h.ends.push_back(h.text.size());
        } catch (...) {
            h.text.resize(before); // no piece of a line that could not be held
        }
        if (h.ends.size() >= MaxHeldLines || h.text.size() >= MaxHeldBytes)
            WriteHeld(h);
        return;
    }
    try {
        std::string line = LineBody(Msg); // built before the lock: other threads wait less
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.enabled)
            WriteLine(s, line);
    } catch (...) {
    }
}

void TraceDev(const std::string& Msg) {
    TraceWrite(Msg);
}

void TraceAndTell(const std::string& Line) {
    TraceWrite(Line);
    std::fprintf(stderr, "%s\n", Line.c_str());
    std::fflush(stderr);
}

std::string TraceFileName() {
    TraceState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.enabled ? s.fileName : std::string();
}
