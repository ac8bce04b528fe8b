#pragma once
// A snapshot of the running processes by program file name, to find a program that is still running,
// wait until it has ended, and end it. Only processes started with this program's KIOVAHUB_ROOT (an
// unset one counts as "/") are in it, whoever runs them: a trial, a test or a second kiosk root never
// sees another's programs.
#include <cstdint>
#include <string>
#include <vector>

class TProcessInfo {
public:
    int PID = 0;
    // Base name of the process's program file (from /proc/<pid>/exe).
    std::string Name;
    // Start time in clock ticks since boot (/proc/<pid>/stat): tells this process from a later one
    // that got the same pid.
    std::uint64_t StartTime = 0;

    // Asks the process to end (SIGTERM), and kills it when it has not ended within TermGraceMs.
    // True when the signal reached this very process; false when it has already ended, its pid now
    // belongs to another process, or it may not be signalled.
    bool Terminate() const;

    // Waits until the process has ended, at most timeout_ms. True when it has ended (or was gone).
    bool WaitForExit(int timeout_ms) const;

    // True while this very process is running (not ended, pid not reused).
    bool IsRunning() const;

    static constexpr int TermGraceMs = 2000;
};

class TProcessList {
public:
    TProcessList() { Refresh(); }

    // Rebuilds the snapshot. Processes of another root, and those whose program file or environment
    // cannot be read (those of other users, kernel threads, processes that have ended), are left out.
    void Refresh();

    // First entry whose name equals Name, ignoring ASCII case and a trailing ".exe" on either side;
    // nullptr when none. The pointer is valid until the next Refresh.
    const TProcessInfo* FindByName(const std::string& Name) const;

    const std::vector<TProcessInfo>& Items() const { return items; }
    std::size_t Count() const { return items.size(); }

private:
    std::vector<TProcessInfo> items;
};

// The two names of program files are the same program: ASCII case and a trailing ".exe" ignored.
bool SameProgramName(const std::string& a, const std::string& b);

// The running process with that pid (its name and start time filled in, so that it is told from a
// later process that gets the same pid); false when none runs under that pid or it has ended.
bool ProcessOfPid(int PID, TProcessInfo& Info);
