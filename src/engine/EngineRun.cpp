#include "EngineRun.h"

#include "EngineState.h"
#include "TraceStuff.h"
#include "Workers.h"

#include <cstdio>
#include <cstdlib>
#include <string>

bool StopEngine(int BoundMs) {
    if (!Workers::WaitForAll(BoundMs)) {
        TraceDev(std::to_string(Workers::Running()) +
                 " worker(s) still running at the stop; the engine's objects are left to them.");
        AbandonEngine();
        return false;
    }
    ResetEngine();
    return true;
}

int EndEngineRun(int ExitCode) {
    if (!StopEngine(StopWaitMs)) {
        std::fflush(nullptr);
        std::_Exit(ExitCode);
    }
    return ExitCode;
}
