#pragma once
// One run of an agent program that the engine started for a request, and the waits for its result:
// a wait ends as soon as the result is there or the agent has ended, and never later than its limit.
// The process is known by its own pid and start time, so that no other program, nor an earlier run of
// the same agent, is taken for it.
#include "support/Processlist.h"

#include <chrono>
#include <string>
#include <vector>

class TEngineRoutes;

class TAgentRun {
public:
    // Starts Program (a full path) with Args through the engine's routes. False when it could not be
    // started.
    bool Start(TEngineRoutes& Routes, const std::string& Program, const std::vector<std::string>& Args);

    // True while the agent runs.
    bool Running() const;

    // Waits until File exists or the agent has ended, at most Limit; true when File exists.
    bool WaitForFile(const std::string& File, std::chrono::milliseconds Limit,
                     std::chrono::milliseconds Poll) const;

    // Waits until the agent has ended, at most Limit; true when it has.
    bool WaitForEnd(std::chrono::milliseconds Limit, std::chrono::milliseconds Poll) const;

    // Ends the agent when it still runs, so that it can answer no later request. False when it could
    // not be ended.
    bool End() const;

private:
    bool known = false; // the process was found after its start
    TProcessInfo process;
};
