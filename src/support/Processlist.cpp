/*
 * Finds the processes of the same kiosk root by reading /proc, and signals or waits on one without
 * touching a process that later reused its pid. Each TProcessInfo pairs a pid with the start time
 * from /proc/<pid>/stat, and every check goes through SameAndAlive, which compares that start time
 * again. Terminate and WaitForExit prefer a pidfd and fall back to kill() and polling /proc when
 * the kernel reports ENOSYS.
 */
#include "support/Processlist.h"

#include "support/BoundedIo.h"
#include "support/IntText.h"
#include "support/Locations.h"
#include "support/TovyText.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int KillWaitMs = 1000;
constexpr int PollStepMs = 50;

std::string ProcPath(int pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Reads to end of file in 4096-byte pieces and retries a read interrupted by a signal; false when
// the file cannot be opened or a read fails.
bool ReadSmallFile(const std::string& name, std::string& out) {
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

// State letter and start time of a process from /proc/<pid>/stat. The command name in parentheses
// may hold blanks and parentheses, so the fields are counted from the last ")".
bool ReadStat(int pid, char& state, std::uint64_t& startTime) {
    std::string text;
    if (!ReadSmallFile(ProcPath(pid, "stat"), text))
        return false;
    // Counting from the last ")" means a command name such as "a) b" cannot shift the fields.
    std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::size_t pos = close + 1;
    // Fields from 3 (state) on; the start time is field 22.
    for (int field = 3; field <= 22; ++field) {
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
        std::size_t end = text.find(' ', pos);
        if (end == std::string::npos)
            end = text.size();
        if (pos >= end)
            return false;
        if (field == 3)
            state = text[pos];
        if (field == 22) {
            std::int64_t ticks = 0;
            if (!ParseInt64(std::string_view(text).substr(pos, end - pos), ticks) || ticks < 0)
                return false;
            startTime = static_cast<std::uint64_t>(ticks);
            return true;
        }
        pos = end;
    }
    return false;
}

bool Ended(char state) {
    // Z is a zombie and X or x a dead process: both count as ended, even though /proc still lists
    // them.
    return state == 'Z' || state == 'X' || state == 'x';
}

// The process at pid is still the one that started at startTime and has not ended.
bool SameAndAlive(int pid, std::uint64_t startTime) {
    char state = 0;
    std::uint64_t st = 0;
    if (!ReadStat(pid, state, st))
        return false;
    return st == startTime && !Ended(state);
}

int PidfdOpen(int pid) {
    // Called through syscall() directly; on a kernel without it the call fails with ENOSYS, which
    // callers test to choose the /proc fallback.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// A pidfd turns readable when its process ends.
bool PidfdWait(int pidfd, int timeout_ms) {
    return BoundedIo::WaitReady(pidfd, POLLIN,
                                BoundedIo::Clock::now() + std::chrono::milliseconds(timeout_ms));
}

// Without pidfds (old kernels): watch /proc.
bool ProcWait(int pid, std::uint64_t startTime, int timeout_ms) {
    // Polls every PollStepMs; true once the process has ended or its pid has a different start
    // time, false at the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (!SameAndAlive(pid, startTime))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(PollStepMs));
    }
}

// The root a process was started with: its KIOVAHUB_ROOT at start, in Locations::Root()'s form.
// False when its environment cannot be read.
bool ReadRoot(int pid, std::string& root) {
    std::string env;
    if (!ReadSmallFile(ProcPath(pid, "environ"), env))
        return false;
    static const std::string key = "KIOVAHUB_ROOT=";
    // environ holds NUL-separated entries, and only the first KIOVAHUB_ROOT= entry counts:
    // "KIOVAHUB_ROOT=/tmp/t" yields RootOf("/tmp/t"), in the same form as our Root().
    for (std::size_t at = 0; at < env.size();) {
        std::size_t end = env.find('\0', at);
        if (end == std::string::npos)
            end = env.size();
        if (env.compare(at, key.size(), key) == 0 && end >= at + key.size()) {
            root = Locations::RootOf(env.substr(at + key.size(), end - at - key.size()).c_str());
            return true;
        }
        at = end + 1;
    }
    // No KIOVAHUB_ROOT entry at all means the real root, as an unset variable does for this
    // program.
    root = Locations::RootOf(nullptr);
    return true;
}

std::string ProgramKey(const std::string& name) {
    std::string s = LowerAscii(name);
    // Lowers the name and drops a trailing ".exe": "KiovaHub.EXE" gives "kiovahub", while a name
    // that is only ".exe" stays as it is.
    if (s.size() > 4 && s.compare(s.size() - 4, 4, ".exe") == 0)
        s.resize(s.size() - 4);
    return s;
}

} // namespace

bool SameProgramName(const std::string& a, const std::string& b) {
    return !a.empty() && ProgramKey(a) == ProgramKey(b);
}

bool TProcessInfo::IsRunning() const {
    return SameAndAlive(PID, StartTime);
}

bool TProcessInfo::Terminate() const {
    if (PID <= 0)
        return false;
    int fd = PidfdOpen(PID);
    if (fd < 0 && errno != ENOSYS)
        return false;
    // Checked after the pidfd is held: a pidfd taken earlier than this check cannot belong to a
    // process that took over the pid later.
    if (!SameAndAlive(PID, StartTime)) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    // Without pidfd support, this signals by pid and watches /proc, and it checks the start time
    // again before SIGKILL because the pid may have been reused during the grace time.
    if (fd < 0) {
        if (::kill(PID, SIGTERM) != 0)
            return false;
        if (!ProcWait(PID, StartTime, TermGraceMs) && SameAndAlive(PID, StartTime)) {
            ::kill(PID, SIGKILL);
            ProcWait(PID, StartTime, KillWaitMs);
        }
        return true;
    }
    if (PidfdSignal(fd, SIGTERM) != 0) {
        ::close(fd);
        return false;
    }
    // The pidfd names only this process, so SIGKILL after the grace time cannot reach a later one
    // on the same pid; true follows once SIGTERM was sent, whatever the last wait finds.
    if (!PidfdWait(fd, TermGraceMs)) {
        PidfdSignal(fd, SIGKILL);
        PidfdWait(fd, KillWaitMs);
    }
    ::close(fd);
    return true;
}

bool TProcessInfo::WaitForExit(int timeout_ms) const {
    if (PID <= 0)
        return true;
    int fd = PidfdOpen(PID);
    if (fd < 0) {
        // Any other failure of pidfd_open, such as no process under that pid, counts as ended.
        if (errno == ENOSYS)
            return ProcWait(PID, StartTime, timeout_ms);
        return true; // gone
    }
    // The start time is checked after the pidfd is held, so a pid already reused counts as ended
    // instead of waiting on the newcomer.
    bool ended = !SameAndAlive(PID, StartTime) || PidfdWait(fd, timeout_ms);
    ::close(fd);
    return ended;
}

void TProcessList::Refresh() {
    items.clear();
    const std::string ourRoot = Locations::Root();
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return;
    while (dirent* e = ::readdir(dir)) {
        std::int32_t pid = 0;
        // Only numeric entries of /proc are processes; the others are skipped.
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || !ParseInt32(e->d_name, pid) || pid <= 0)
            continue;

        char link[4096];
        ssize_t n = ::readlink(ProcPath(static_cast<int>(pid), "exe").c_str(), link, sizeof link);
        // Reading the link fails for kernel threads and for processes of users we may not inspect,
        // which leaves them out; a target that fills the whole buffer is skipped as possibly cut.
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof link))
            continue;
        std::string path(link, static_cast<std::size_t>(n));
        static const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() &&
            path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size()); // program file replaced while it runs
        std::size_t slash = path.rfind('/');
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        if (base.empty())
            continue;

        std::string root;
        if (!ReadRoot(static_cast<int>(pid), root) || root != ourRoot)
            continue;

        TProcessInfo info;
        char state = 0;
        // Start time and state are read last, so a process that ended between reads is dropped
        // here.
        if (!ReadStat(static_cast<int>(pid), state, info.StartTime) || Ended(state))
            continue;
        info.PID = static_cast<int>(pid);
        info.Name = base;
        items.push_back(std::move(info));
    }
    ::closedir(dir);
}

const TProcessInfo* TProcessList::FindByName(const std::string& Name) const {
    for (const TProcessInfo& p : items)
        if (SameProgramName(p.Name, Name))
            return &p;
    return nullptr;
}

// Unlike Refresh, this does not filter by root, and Name stays empty when the program file cannot
// be read; the pid and start time are what Terminate and WaitForExit use.
bool ProcessOfPid(int PID, TProcessInfo& Info) {
    if (PID <= 0)
        return false;
    char state = 0;
    std::uint64_t startTime = 0;
    if (!ReadStat(PID, state, startTime) || Ended(state))
        return false;
    Info = TProcessInfo();
    Info.PID = PID;
    Info.StartTime = startTime;
    char link[4096];
    const ssize_t n = ::readlink(ProcPath(PID, "exe").c_str(), link, sizeof link);
    if (n > 0 && n < static_cast<ssize_t>(sizeof link)) {
        const std::string path(link, static_cast<std::size_t>(n));
        const std::size_t slash = path.rfind('/');
        Info.Name = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    return true;
}
