/*
 * Tracks one started agent process and polls for its result file or its end, with each wait
 * bounded by a steady-clock deadline. Start records the process found from the pid that the routes
 * return. Running, both waits and End all read that record, so before a successful Start the agent
 * counts as not running.
 */
#include "engine/agentwork/AgentRun.h"

#include "engine/state/EngineRoutes.h"

#include <filesystem>
#include <thread>

namespace {

// Uses the error_code overload, so an unreadable path counts as absent instead of throwing.
bool exists(const std::string& File) {
    std::error_code ec;
    return std::filesystem::exists(File, ec);
}

} // namespace

bool TAgentRun::Start(TEngineRoutes& Routes, const std::string& Program,
                      const std::vector<std::string>& Args) {
    const qint64 pid = Routes.StartAgent(Program, Args);
    if (pid <= 0)
        return false;
    // An agent that has already ended is simply not running.
    known = ProcessOfPid(static_cast<int>(pid), process);
    return true;
}

bool TAgentRun::Running() const {
    return known && process.IsRunning();
}

bool TAgentRun::WaitForFile(const std::string& File, std::chrono::milliseconds Limit,
                            std::chrono::milliseconds Poll) const {
    // steady_clock keeps a change of wall time from stretching or cutting the wait.
    const auto until = std::chrono::steady_clock::now() + Limit;
    for (;;) {
        if (exists(File))
            return true;
        // The agent writes its result before it ends: a last look after the end.
        if (!Running() || std::chrono::steady_clock::now() >= until)
            return exists(File);
        std::this_thread::sleep_for(Poll);
    }
}

bool TAgentRun::WaitForEnd(std::chrono::milliseconds Limit, std::chrono::milliseconds Poll) const {
    const auto until = std::chrono::steady_clock::now() + Limit;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(Poll);
    }
    return true;
}

bool TAgentRun::End() const {
    if (!Running())
        return true;
    process.Terminate();
    return !Running();
}
