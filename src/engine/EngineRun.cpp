#include "EngineRun.h"

#include "EngineState.h"
#include "SlaveSender.h"

int EndEngineRun(int ExitCode) {
    TSlaveSender::WaitForAll(5000);
    ResetEngine();
    return ExitCode;
}
