#include "EnvGuard.h"
#include "TestRoot.h"
#include "support/TraceStuff.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t StampLen = 18; // "mm-dd hh:nn:ss.zzz"
const std::string BegunMsg = "Trace begun." + std::string(78, '=');
// Both header lines with no program file: stamp, ": ", message, CR LF each.
const std::int64_t HeaderLen = (StampLen + 2 + 90 + 2) + (StampLen + 2 + 22 + 2);

std::string Digits9(std::int64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9lld", static_cast<long long>(v));
    return buf;
}

std::int64_t SizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

bool Exists(const std::string& path) {
    return SizeOf(path) >= 0;
}

std::string ReadAt(const std::string& path, std::int64_t at, std::size_t len) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(at);
    std::string out(len, '\0');
    in.read(out.data(), static_cast<std::streamsize>(len));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file of the given size whose first bytes are `head` and the rest a hole.
void WriteSparse(const std::string& path, const std::string& head, std::int64_t size) {
    WriteFile(path, head);
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

const std::regex StampedLine(R"((\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d\d\d): (.*))");

// The message of a well-formed line; fails the test otherwise.
std::string MessageOf(const std::string& line) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, StampedLine)) << "malformed line: " << line;
    return m.size() > 7 ? m[7].str() : std::string();
}

// Every test starts its own trace in its own folder.
class TraceTest : public ::testing::Test {
protected:
    TestRoot root;
    std::string dir = root.path() + "/log/";
    std::string trace = dir + "Kiovaapp.txt";
    std::string pos = trace + ".ofs";

    void SetUp() override { ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0); }
};

TEST_F(TraceTest, FreshStartWritesHeaderAndPosition) {
    StartTrace(trace, "");
    EXPECT_EQ(TraceFileName(), trace);
    std::vector<std::string> lines = SplitLines(ReadWholeFile(trace));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(MessageOf(lines[0]), BegunMsg);
    EXPECT_EQ(MessageOf(lines[1]), "Unknown version number");
    EXPECT_EQ(SizeOf(trace), HeaderLen);
    EXPECT_EQ(ReadWholeFile(pos), Digits9(HeaderLen));

    TraceWrite("hello");
    std::string text = ReadWholeFile(trace);
    EXPECT_EQ(text.substr(text.size() - 9), ": hello\r\n");
    EXPECT_EQ(ReadWholeFile(pos), Digits9(HeaderLen + StampLen + 2 + 5 + 2));
}

TEST_F(TraceTest, StampIsLocalTime) {
    auto now = [] {
        // The trace's own clock: time() may lag it by a tick just after a second turns.
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        struct tm tm;
        ::localtime_r(&ts.tv_sec, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%m-%d %H:%M:%S", &tm);
        return std::string(buf);
    };
    std::string before, after, stamp;
    {
        const EnvGuard farZone("TZ", "XYZ-13"); // far from UTC so a UTC stamp cannot pass
        ::tzset();
        before = now();
        StartTrace(trace, "");
        after = now();
        stamp = ReadAt(trace, 0, StampLen);
    }
    ::tzset();

    ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d)"))) << stamp;
    if (before <= after) { // not across a new year
        EXPECT_LE(before, stamp.substr(0, 14));
        EXPECT_GE(after, stamp.substr(0, 14));
    }
}

TEST_F(TraceTest, StoredOffsetWritesOverOldText) {
    WriteFile(trace, std::string(5000, 'A'));
    WriteFile(pos, "000001200");
    StartTrace(trace, "");

    std::string text = ReadWholeFile(trace);
    ASSERT_EQ(text.size(), 5000u);
    EXPECT_EQ(text.substr(0, 1200), std::string(1200, 'A'));
    std::vector<std::string> header = SplitLines(text.substr(1200, HeaderLen));
    ASSERT_EQ(header.size(), 2u);
    EXPECT_EQ(MessageOf(header[0]), BegunMsg);
    EXPECT_EQ(MessageOf(header[1]), "Unknown version number");
    EXPECT_EQ(text.substr(1200 + HeaderLen), std::string(5000 - 1200 - HeaderLen, 'A'));
    EXPECT_EQ(ReadWholeFile(pos), Digits9(1200 + HeaderLen));
}

struct OffsetCase {
    const char* what;
    std::string stored;
    std::int64_t fileSize;
    std::int64_t expectedStart;
};

// An unusable position appends at the end; one past the end of the file (cut short behind it) starts
// the file again at its beginning.
TEST_F(TraceTest, StoredOffsetThatCannotBeUsed) {
    const std::vector<OffsetCase> cases = {
        {"not a number", "abcdefghi", 5000, 5000},
        {"digits then junk", "00000120x", 5000, 5000},
        {"negative", "-00000012", 5000, 5000},
        {"zero", "000000000", 5000, 5000},
        {"empty position file", "", 5000, 5000},
        {"past the size", "000005001", 5000, 0},
        {"file emptied", "000002341", 0, 0},
        {"file cut short of the position", "000002341", 1000, 0},
        {"short file reads as 120000000", "12", 5000, 5000},
        {"past the limit", Digits9(TraceLimit + 50), TraceLimit + 100, TraceLimit + 100},
        {"at the size", "000005000", 5000, 5000},
        {"inside the file", "000004999", 5000, 4999},
    };
    for (const OffsetCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = dir + "case" + std::to_string(&c - cases.data());
        std::string t = name + ".txt";
        WriteSparse(t, std::string(10, 'B'), c.fileSize);
        WriteFile(t + ".ofs", c.stored);
        StartTrace(name, "");
        ASSERT_EQ(TraceFileName(), t);
        EXPECT_EQ(ReadAt(t, c.expectedStart + StampLen, 2 + BegunMsg.size()), ": " + BegunMsg);
        ::unlink(t.c_str());
    }
}

TEST_F(TraceTest, LongerPositionFileIsCutToItsNineDigits) {
    WriteFile(trace, std::string(5000, 'A'));
    WriteFile(pos, "000001200 and more");
    StartTrace(trace, "");
    EXPECT_EQ(ReadAt(trace, 1200 + StampLen, 2 + BegunMsg.size()), ": " + BegunMsg);
    EXPECT_EQ(ReadWholeFile(pos), Digits9(1200 + HeaderLen));
}

TEST_F(TraceTest, LineAcrossTheLimitIsWholeThenWraps) {
    const std::string old(1000, 'O');
    // The header ends 10 bytes before the limit, so the next line starts there.
    WriteSparse(trace, old, TraceLimit - 10 - HeaderLen);
    WriteFile(pos, Digits9(TraceLimit - 10 - HeaderLen));
    StartTrace(trace, "");
    ASSERT_EQ(ReadWholeFile(pos), Digits9(TraceLimit - 10));

    const std::string msg(28, 'x'); // a 50-byte line
    TraceWrite(msg);
    EXPECT_EQ(SizeOf(trace), TraceLimit + 40);
    EXPECT_EQ(ReadAt(trace, TraceLimit - 10 + StampLen, 32), ": " + msg + "\r\n");
    EXPECT_EQ(ReadWholeFile(pos), Digits9(TraceLimit + 40));

    TraceWrite("next");
    EXPECT_EQ(ReadAt(trace, StampLen, 8), ": next\r\n");
    const std::int64_t nextLen = StampLen + 2 + 4 + 2;
    EXPECT_EQ(ReadWholeFile(pos), Digits9(nextLen));
    EXPECT_EQ(ReadAt(trace, nextLen, old.size() - nextLen), old.substr(nextLen));
    EXPECT_EQ(SizeOf(trace), TraceLimit + 40); // never truncated
    EXPECT_EQ(TraceFileName(), trace);
}

TEST_F(TraceTest, LineEndingAtTheLimitDoesNotWrap) {
    WriteSparse(trace, std::string(100, 'O'), TraceLimit - 50 - HeaderLen);
    WriteFile(pos, Digits9(TraceLimit - 50 - HeaderLen));
    StartTrace(trace, "");

    TraceWrite(std::string(28, 'x'));
    EXPECT_EQ(ReadWholeFile(pos), Digits9(TraceLimit));
    TraceWrite("after"); // still goes to the end, and this one crosses the limit
    EXPECT_EQ(ReadAt(trace, TraceLimit + StampLen, 9), ": after\r\n");
    EXPECT_EQ(ReadAt(trace, 0, 100), std::string(100, 'O'));
    TraceWrite("wrapped");
    EXPECT_EQ(ReadAt(trace, StampLen, 11), ": wrapped\r\n");
}

TEST_F(TraceTest, StartingAgainReopensTheSameFiles) {
    StartTrace(trace, "");
    TraceWrite("first run");
    StartTrace(trace, "");
    EXPECT_EQ(TraceFileName(), trace); // its own earlier lock does not push it to a suffix
    std::vector<std::string> lines = SplitLines(ReadWholeFile(trace));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(MessageOf(lines[2]), "first run");
    EXPECT_EQ(MessageOf(lines[3]), BegunMsg);
    EXPECT_EQ(ReadWholeFile(pos), Digits9(SizeOf(trace)));
    EXPECT_FALSE(Exists(dir + "Kiovaapp0.txt"));
}

struct NameCase {
    std::string given;    // relative to the test folder
    std::string expected; // trace file, relative to the test folder
};

TEST_F(TraceTest, NameLosesQuotesBlanksAndTrailingTxtOnly) {
    ASSERT_EQ(::mkdir((dir + "logs.txt.d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "old.TXT").c_str(), 0755), 0);
    const std::vector<NameCase> cases = {
        {"\"DIR/Kiovaapp.TXT\"", "Kiovaapp.txt"},
        {"DIR/Kiovaapp", "Kiovaapp.txt"},
        {" \tDIR/Kiova\"app.txt\r\n", "Kiovaapp.txt"},
        {"DIR/logs.txt.d/Kiovaapp.txt", "logs.txt.d/Kiovaapp.txt"},
        {"DIR/logs.txt.d/Kiovaapp", "logs.txt.d/Kiovaapp.txt"},
        {"DIR/old.TXT/kiovahub.TxT", "old.TXT/kiovahub.txt"},
        {"DIR/report.txt.txt", "report.txt.txt"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.given);
        std::string given = c.given;
        given.replace(given.find("DIR/"), 4, dir);
        StartTrace(given, "");
        EXPECT_EQ(TraceFileName(), dir + c.expected);
        EXPECT_TRUE(Exists(dir + c.expected));
        EXPECT_TRUE(Exists(dir + c.expected + ".ofs"));
    }
}

TEST_F(TraceTest, MissingFolderRaisesAndLeavesTraceOff) {
    StartTrace(trace, "");
    EXPECT_THROW(StartTrace(dir + "missing/Kiovaapp.txt", ""), std::system_error);
    EXPECT_EQ(TraceFileName(), "");
    std::int64_t size = SizeOf(trace);
    TraceWrite("nowhere");
    EXPECT_EQ(SizeOf(trace), size);
}

TEST_F(TraceTest, VersionLineFromTheProgramFile) {
    StartTrace(trace, "\"/proc/self/exe\"");
    std::vector<std::string> lines = SplitLines(ReadWholeFile(trace));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(MessageOf(lines[1]), "Running with version " KIOVAHUB_FILE_VERSION);

    WriteFile(dir + "notes", "plain text, no program");
    StartTrace(trace, dir + "notes");
    lines = SplitLines(ReadWholeFile(trace));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(MessageOf(lines[3]), "Unknown version number");
}

// A second process holding trace files open and locked, as another running copy of a program does.
class LockHolder {
public:
    explicit LockHolder(const std::vector<std::string>& paths) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            char ok = 'y';
            for (const std::string& p : paths) {
                int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                struct flock fl;
                std::memset(&fl, 0, sizeof fl);
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &fl) != 0)
                    ok = 'n';
            }
            if (::write(ready[1], &ok, 1) != 1)
                ::_exit(1);
            char c;
            while (::read(release[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        releaseFd = release[1];
        char c = 0;
        locked = pid > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~LockHolder() {
        if (releaseFd >= 0)
            ::close(releaseFd);
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
    }
    bool locked = false;

private:
    pid_t pid = -1;
    int releaseFd = -1;
};

TEST_F(TraceTest, FileInUseByAnotherProcessTakesTheNextSuffix) {
    for (int held = 1; held <= 3; ++held) {
        SCOPED_TRACE(held);
        std::string name = dir + "run" + std::to_string(held) + "/Kiovaapp";
        ASSERT_EQ(::mkdir((dir + "run" + std::to_string(held)).c_str(), 0755), 0);
        std::vector<std::string> paths = {name + ".txt"};
        for (int k = 0; k < held - 1; ++k)
            paths.push_back(name + std::to_string(k) + ".txt");
        LockHolder holder(paths);
        ASSERT_TRUE(holder.locked);

        StartTrace(name + ".txt", "");
        std::string expected = name + std::to_string(held - 1) + ".txt";
        EXPECT_EQ(TraceFileName(), expected);
        EXPECT_EQ(ReadWholeFile(expected + ".ofs"), Digits9(HeaderLen));
        for (const std::string& p : paths)
            EXPECT_EQ(SizeOf(p), 0) << p; // the other copy's files
    }
}

TEST_F(TraceTest, AllTenNamesInUseLeavesTraceOff) {
    std::string name = dir + "Kiovaapp";
    std::vector<std::string> paths = {name + ".txt"};
    for (int k = 0; k <= 8; ++k)
        paths.push_back(name + std::to_string(k) + ".txt");
    LockHolder holder(paths);
    ASSERT_TRUE(holder.locked);

    StartTrace(name, "");
    EXPECT_EQ(TraceFileName(), "");
    TraceWrite("lost");
    for (const std::string& p : paths)
        EXPECT_EQ(SizeOf(p), 0) << p;
    EXPECT_FALSE(Exists(name + "9.txt"));
}

// Threads write whole lines in each thread's order, whether each line goes alone or some threads hold
// theirs in runs of 7.
TEST_F(TraceTest, ManyThreadsWriteWholeLines) {
    StartTrace(trace, "");
    constexpr int Threads = 8, Lines = 400;
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t)
        workers.emplace_back([t] {
            const bool holds = t % 2 == 1;
            for (int i = 0; i < Lines; ++i) {
                if (holds && i % 7 == 0)
                    TraceHoldLines();
                TraceWrite("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                           std::string(static_cast<std::size_t>(i % 37), 'z'));
                if (holds && (i % 7 == 6 || i + 1 == Lines))
                    TraceReleaseLines();
            }
        });
    for (std::thread& w : workers)
        w.join();

    std::string text = ReadWholeFile(trace);
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    std::vector<std::string> lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 2u + Threads * Lines);
    std::vector<int> next(Threads, 0);
    const std::regex body(R"(thread (\d+) line (\d+) (z*))");
    for (std::size_t n = 2; n < lines.size(); ++n) {
        std::string msg = MessageOf(lines[n]);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(msg, m, body)) << msg;
        int t = std::stoi(m[1].str()), i = std::stoi(m[2].str());
        ASSERT_LT(t, Threads);
        EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
        EXPECT_EQ(m[3].length(), i % 37);
        next[t] = i + 1;
    }
    for (int t = 0; t < Threads; ++t)
        EXPECT_EQ(next[t], Lines);
    EXPECT_EQ(ReadWholeFile(pos), Digits9(static_cast<std::int64_t>(text.size())));
}

// Lines a thread holds go out together when it lets them go, in order, as whole lines with the
// position after the last; holding nests, and a bound of lines lets them go without being asked.
TEST_F(TraceTest, HeldLinesGoOutTogetherWhenLetGo) {
    StartTrace(trace, "");
    TraceHoldLines();
    TraceHoldLines();
    TraceWrite("one");
    TraceWrite("two");
    TraceReleaseLines();
    TraceWrite("three");
    EXPECT_EQ(SizeOf(trace), HeaderLen) << "held lines were written before they were let go";
    EXPECT_EQ(ReadWholeFile(pos), Digits9(HeaderLen));
    TraceReleaseLines();
    std::string text = ReadWholeFile(trace);
    std::vector<std::string> lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(MessageOf(lines[2]), "one");
    EXPECT_EQ(MessageOf(lines[3]), "two");
    EXPECT_EQ(MessageOf(lines[4]), "three");
    EXPECT_EQ(ReadWholeFile(pos), Digits9(static_cast<std::int64_t>(text.size())));

    TraceHoldLines();
    for (int i = 0; i < 64; ++i)
        TraceWrite("bounded " + std::to_string(i));
    EXPECT_EQ(SplitLines(ReadWholeFile(trace)).size(), 5u + 64u) << "the bound did not let the lines go";
    TraceWrite("after the bound");
    TraceReleaseLines();
    lines = SplitLines(ReadWholeFile(trace));
    ASSERT_EQ(lines.size(), 5u + 65u);
    EXPECT_EQ(MessageOf(lines.back()), "after the bound");
}

// A held run that passes the wrap size is cut where a single line would wrap: the line across the
// limit is whole past it, and the next starts at the file's beginning.
TEST_F(TraceTest, HeldLinesWrapWhereSingleLinesWould) {
    const std::string old(1000, 'O');
    WriteSparse(trace, old, TraceLimit - 10 - HeaderLen);
    WriteFile(pos, Digits9(TraceLimit - 10 - HeaderLen));
    StartTrace(trace, "");
    const std::string msg(28, 'x'); // a 50-byte line
    TraceHoldLines();
    TraceWrite(msg);
    TraceWrite("next");
    TraceReleaseLines();
    EXPECT_EQ(SizeOf(trace), TraceLimit + 40);
    EXPECT_EQ(ReadAt(trace, TraceLimit - 10 + StampLen, 32), ": " + msg + "\r\n");
    EXPECT_EQ(ReadAt(trace, StampLen, 8), ": next\r\n");
    const std::int64_t nextLen = StampLen + 2 + 4 + 2;
    EXPECT_EQ(ReadWholeFile(pos), Digits9(nextLen));
    EXPECT_EQ(ReadAt(trace, nextLen, old.size() - nextLen), old.substr(nextLen));
}

// Runs only in a process of its own (started by KilledMidStreamResumesAfterTheLastWholeLine): traces
// from four threads without end, and says so on fd 3 once 5000 lines are written.
TEST(TraceChild, DISABLED_TraceUntilKilled) {
    const char* trace = std::getenv("KIOVA_TRACE_CHILD_FILE");
    ASSERT_NE(trace, nullptr);
    StartTrace(trace, "");
    ASSERT_EQ(TraceFileName(), trace);
    std::atomic<int> lines{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([t, &lines] {
            for (int i = 0;; ++i) {
                TraceWrite("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                           std::string(static_cast<std::size_t>(i % 37), 'z'));
                if (++lines == 5000 && ::write(3, "y", 1) != 1)
                    std::abort();
            }
        });
    for (std::thread& w : workers)
        w.join(); // never: the parent kills this process
}

// Starts the test program's disabled test Name in a process of its own with one more environment
// variable and, when ReadyFd is given, that descriptor as the child's fd 3 (GoFd as its fd 4).
pid_t SpawnChildTest(const std::string& Name, const std::string& Env, int ReadyFd = -1, int GoFd = -1) {
    std::string env = Env;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        envp.push_back(*e);
    envp.push_back(env.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=" + Name;
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::string exe = "/proc/self/exe";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (ReadyFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, ReadyFd, 3);
    if (GoFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, GoFd, 4);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

struct KillCase {
    const char* what;
    std::int64_t startAt; // 0: no files yet; else a trace of this size with the position at its end
};

TEST_F(TraceTest, KilledMidStreamResumesAfterTheLastWholeLine) {
    const std::vector<KillCase> cases = {
        {"fresh files", 0},
        {"wrapping on the way", TraceLimit - 100000}, // the child wraps after some 1700 lines
    };
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string t = dir + "kill" + std::to_string(&c - cases.data()) + ".txt";
        std::string p = t + ".ofs";
        if (c.startAt > 0) {
            WriteSparse(t, std::string(100, 'O'), c.startAt);
            WriteFile(p, Digits9(c.startAt));
        }
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        pid_t child =
            SpawnChildTest("TraceChild.DISABLED_TraceUntilKilled", "KIOVA_TRACE_CHILD_FILE=" + t, ready[1]);
        ::close(ready[1]);
        ASSERT_GT(child, 0);
        struct pollfd pfd = {ready[0], POLLIN, 0};
        char c1 = 0;
        bool running = ::poll(&pfd, 1, 60000) == 1 && ::read(ready[0], &c1, 1) == 1;
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(running) << "the child ended before it had traced 5000 lines";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        std::string digits = ReadWholeFile(p);
        ASSERT_EQ(digits.size(), 9u);
        ASSERT_TRUE(std::regex_match(digits, std::regex(R"(\d{9})"))) << digits;
        std::int64_t at = std::stoll(digits);
        std::string text = ReadWholeFile(t);
        ASSERT_GT(at, 0);
        ASSERT_LE(at, static_cast<std::int64_t>(text.size()));
        ASSERT_EQ(text.substr(static_cast<std::size_t>(at) - 2, 2), "\r\n");
        // Everything up to the position is whole lines of the child: header, then its threads' lines.
        std::vector<std::string> lines = SplitLines(text.substr(0, static_cast<std::size_t>(at)));
        ASSERT_GT(lines.size(), 2u);
        const std::regex body(R"(thread [0-3] line \d+ z*)");
        std::size_t first = c.startAt > 0 ? 0 : 2;
        if (c.startAt == 0) {
            EXPECT_EQ(MessageOf(lines[0]), BegunMsg);
            EXPECT_EQ(MessageOf(lines[1]), "Unknown version number");
        }
        for (std::size_t n = first; n < lines.size(); ++n)
            ASSERT_TRUE(std::regex_match(MessageOf(lines[n]), body)) << lines[n];

        StartTrace(t, "");
        EXPECT_EQ(ReadAt(t, at + StampLen, 2 + BegunMsg.size()), ": " + BegunMsg);
    }
}

// The trace looks at its files' names once a second: waits until the clock's second has turned.
void UntilTheNextSecond() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec next = {now.tv_sec + 1, 0};
    while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
}

// Runs only in a process of its own (started by ChildGoesOnWhateverBecomesOfItsFiles): traces a line,
// lets the parent change the files (fd 3 says ready, fd 4 says go on), then traces on.
TEST(TraceChild, DISABLED_TraceAcrossAChange) {
    const char* trace = std::getenv("KIOVA_TRACE_CHILD_FILE");
    ASSERT_NE(trace, nullptr);
    StartTrace(trace, "");
    ASSERT_EQ(TraceFileName(), trace);
    TraceWrite("before the change");
    char c = 'y';
    ASSERT_EQ(::write(3, &c, 1), 1);
    struct pollfd pfd = {4, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 60000), 1);
    ASSERT_EQ(::read(4, &c, 1), 1);
    for (int i = 0; i < 3; ++i)
        TraceWrite("after the change " + std::to_string(i));
    UntilTheNextSecond();
    TraceWrite("a second later");
}

const std::vector<std::string> AllChildLines = {BegunMsg,
                                                "Unknown version number",
                                                "before the change",
                                                "after the change 0",
                                                "after the change 1",
                                                "after the change 2",
                                                "a second later"};

struct FileChange {
    const char* what;
    std::function<void(const std::string& trace, const std::string& pos)> change;
    // The lines from the file's start up to its position: AllChildLines from one of these on.
    std::vector<std::string> firstLines;
};

TEST_F(TraceTest, ChildGoesOnWhateverBecomesOfItsFiles) {
    auto cut = [](const std::string& path, off_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0); };
    auto remove = [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); };
    const std::vector<FileChange> changes = {
        {"position file emptied", [&](auto&, auto& p) { cut(p, 0); }, {BegunMsg}},
        {"position file cut to 4 bytes", [&](auto&, auto& p) { cut(p, 4); }, {BegunMsg}},
        {"position file deleted", [&](auto&, auto& p) { remove(p); }, {BegunMsg}},
        {"position file replaced",
         [&](auto&, auto& p) {
             WriteFile(p + ".new", "xyz");
             ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
         },
         {BegunMsg}},
        // copytruncate of the trace, or of the whole folder.
        {"trace file emptied", [&](auto& t, auto&) { cut(t, 0); }, {"after the change 0"}},
        {"trace file cut part way", [&](auto& t, auto&) { cut(t, 10); }, {"after the change 0"}},
        {"both emptied",
         [&](auto& t, auto& p) {
             cut(t, 0);
             cut(p, 0);
         },
         {"after the change 0"}},
        // Until the names are looked at again the lines go to the file in hand.
        {"trace file deleted", [&](auto& t, auto&) { remove(t); }, {"a second later", "after the change 0"}},
        {"trace file moved away and an empty one made",
         [&](auto& t, auto&) {
             ASSERT_EQ(::rename(t.c_str(), (t + ".1").c_str()), 0);
             WriteFile(t, "");
         },
         {"a second later", "after the change 0"}},
    };
    for (const FileChange& c : changes) {
        SCOPED_TRACE(c.what);
        const std::string t = dir + "change" + std::to_string(&c - changes.data()) + ".txt";
        const std::string p = t + ".ofs";
        int ready[2], go[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        pid_t child = SpawnChildTest("TraceChild.DISABLED_TraceAcrossAChange", "KIOVA_TRACE_CHILD_FILE=" + t,
                                     ready[1], go[0]);
        ::close(ready[1]);
        ::close(go[0]);
        ASSERT_GT(child, 0);
        struct pollfd pfd = {ready[0], POLLIN, 0};
        char byte = 0;
        const bool running = ::poll(&pfd, 1, 60000) == 1 && ::read(ready[0], &byte, 1) == 1;
        if (running)
            c.change(t, p);
        byte = 'y';
        EXPECT_EQ(::write(go[1], &byte, 1), 1);
        ::close(go[1]);
        ::close(ready[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(running) << "the child ended before its first line";
        ASSERT_FALSE(WIFSIGNALED(status)) << "the child ended by signal " << WTERMSIG(status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        // The position names the end of the last line, and what comes before it is whole lines from
        // the file's start: no hole of zeros, no leftover of the file's earlier life.
        const std::string digits = ReadWholeFile(p);
        ASSERT_TRUE(std::regex_match(digits, std::regex(R"(\d{9})"))) << '"' << digits << '"';
        const std::int64_t at = std::stoll(digits);
        const std::string text = ReadWholeFile(t);
        ASSERT_GT(at, 0);
        ASSERT_LE(at, static_cast<std::int64_t>(text.size()));
        const std::string kept = text.substr(0, static_cast<std::size_t>(at));
        EXPECT_EQ(kept.find('\0'), std::string::npos);
        ASSERT_EQ(kept.substr(kept.size() - 2), "\r\n");
        std::vector<std::string> messages;
        for (const std::string& line : SplitLines(kept))
            messages.push_back(MessageOf(line));
        ASSERT_FALSE(messages.empty());
        bool matched = false;
        for (const std::string& first : c.firstLines) {
            auto from = std::find(AllChildLines.begin(), AllChildLines.end(), first);
            matched = matched || std::vector<std::string>(from, AllChildLines.end()) == messages;
        }
        EXPECT_TRUE(matched) << kept;

        // The next start goes on after the last whole line.
        StartTrace(t, "");
        EXPECT_EQ(ReadAt(t, at + StampLen, 2 + BegunMsg.size()), ": " + BegunMsg);
    }
}

// A full disk: a small file system of the process's own, in a mount namespace of its own (entered as
// root, or through a user namespace of its own). False when the machine allows neither.
bool PrivateFileSystem(const std::string& dir, std::size_t size) {
    if (::unshare(CLONE_NEWNS) != 0) {
        const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        WriteFile("/proc/self/setgroups", "deny");
        WriteFile("/proc/self/uid_map", "0 " + uid + " 1");
        WriteFile("/proc/self/gid_map", "0 " + gid + " 1");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(size)).c_str()) == 0;
}

struct FullDisk {
    const char* what;
    std::size_t oldTraceBytes; // an old trace without its position file, or none
    std::uint64_t freePages;
};

const std::vector<FullDisk> FullDisks = {
    {"one free page, no files", 0, 1},
    {"no free page, an old trace without its position file", 1000, 0},
};

// Runs only in a process of its own (started by StartingOnAFullDiskGoesOn): starts the trace on a full
// disk, traces, makes room, traces on. Ends with 77 when it cannot have a file system of its own.
TEST(TraceChild, DISABLED_StartOnAFullDisk) {
    const char* disk = std::getenv("KIOVA_TRACE_CHILD_DISK"); // case number, ":", folder
    ASSERT_NE(disk, nullptr);
    const char* colon = std::strchr(disk, ':');
    ASSERT_NE(colon, nullptr);
    const std::string dir = colon + 1;
    const FullDisk& c = FullDisks.at(static_cast<std::size_t>(std::atoi(disk)));
    if (!PrivateFileSystem(dir, 64 * 1024))
        ::_exit(77);
    const std::string trace = dir + "/Kiovaapp.txt", pos = trace + ".ofs", filler = dir + "/filler";
    std::string old;
    for (int n = 0; old.size() < c.oldTraceBytes; ++n)
        old += "01-01 00:00:00.000: old line " + std::to_string(n) + "\r\n";
    if (!old.empty())
        WriteFile(trace, old);
    struct statvfs fs;
    ASSERT_EQ(::statvfs(dir.c_str(), &fs), 0);
    ASSERT_GT(fs.f_bavail, c.freePages);
    WriteFile(filler, std::string((fs.f_bavail - c.freePages) * fs.f_bsize, 'f'));
    ASSERT_EQ(::statvfs(dir.c_str(), &fs), 0);
    ASSERT_EQ(fs.f_bavail, c.freePages);

    StartTrace(trace, "");
    EXPECT_EQ(TraceFileName(), trace);
    for (int i = 0; i < 100; ++i)
        TraceWrite("while full " + std::to_string(i));
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    for (int i = 0; i < 3; ++i)
        TraceWrite("with room " + std::to_string(i));

    // The position names the end of the last line, and what comes before it is whole lines.
    const std::string digits = ReadWholeFile(pos);
    ASSERT_TRUE(std::regex_match(digits, std::regex(R"(\d{9})"))) << '"' << digits << '"';
    const std::int64_t at = std::stoll(digits);
    const std::string text = ReadWholeFile(trace);
    ASSERT_LE(at, static_cast<std::int64_t>(text.size()));
    const std::string kept = text.substr(0, static_cast<std::size_t>(at));
    EXPECT_EQ(kept.substr(0, old.size()), old);
    std::vector<std::string> messages;
    for (const std::string& line : SplitLines(kept.substr(old.size())))
        messages.push_back(MessageOf(line));
    // Lines that found no room are lost: the header and the first lines while full, as far as they fit.
    ASSERT_GE(messages.size(), 3u) << kept;
    std::size_t n = 0;
    if (messages.size() >= 5 && messages[0] == BegunMsg) {
        EXPECT_EQ(messages[1], "Unknown version number");
        n = 2;
    }
    for (int i = 0; n + 3 < messages.size(); ++n, ++i)
        EXPECT_EQ(messages[n], "while full " + std::to_string(i)) << kept;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(messages[messages.size() - 3 + static_cast<std::size_t>(i)],
                  "with room " + std::to_string(i));

    StartTrace(trace, "");
    EXPECT_EQ(ReadAt(trace, at + StampLen, 2 + BegunMsg.size()), ": " + BegunMsg);
}

TEST(TraceFullDisk, StartingOnAFullDiskGoesOn) {
    for (const FullDisk& c : FullDisks) {
        SCOPED_TRACE(c.what);
        TestRoot root;
        const std::string dir = root.path() + "/disk";
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        const std::string index = std::to_string(&c - FullDisks.data());
        const std::string disk = "KIOVA_TRACE_CHILD_DISK=" + index + ":" + dir;
        pid_t pid = SpawnChildTest("TraceChild.DISABLED_StartOnAFullDisk", disk);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no file system of its own can be mounted here (needs a mount namespace)";
        ASSERT_FALSE(WIFSIGNALED(status)) << "the child ended by signal " << WTERMSIG(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// Runs only in a process of its own (started by BeforeStartCreatesNothing).
TEST(TraceChild, DISABLED_WriteBeforeStart) {
    const char* dir = std::getenv("KIOVA_TRACE_CHILD_DIR");
    ASSERT_NE(dir, nullptr);
    ASSERT_EQ(::chdir(dir), 0);
    TraceWrite("before start");
    EXPECT_EQ(TraceFileName(), "");
}

TEST(TraceBeforeStart, WriteCreatesNothing) {
    TestRoot root;
    std::string dir = root.path() + "/cwd";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    pid_t pid = SpawnChildTest("TraceChild.DISABLED_WriteBeforeStart", "KIOVA_TRACE_CHILD_DIR=" + dir);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(Exists(dir + "/.txt"));
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u); // still empty: no file, no folder
}

} // namespace
