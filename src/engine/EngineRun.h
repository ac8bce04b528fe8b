#pragma once
// The end of an engine program's run, shared by KiovaApp and KiovaHub.
#include <string>

struct TEngineState;
class TSettingsStore;

// How long the stop waits for the workers still running: a card write's own limit and its closing
// steps fit in it, and it stays below the service manager's stop timeout.
inline constexpr int StopWaitMs = 30000;

// Ends the engine's database thread (it finishes the statement it runs, within a short bound) and
// waits for the running workers, at most BoundMs, processing events meanwhile (a worker may be waiting
// for the event thread). True when the engine's objects (devices, sockets, timers, database
// connections) may be freed now. When the database thread hangs on the server, or a worker still runs
// after the bound, the trace says so and the result is false: the owner of the state leaves it to
// them rather than freeing it under them.
bool StopEngine(TEngineState& Engine, int BoundMs);

// The stop of a program's run, while the application object still exists. Returns ExitCode, and the
// caller frees the engine: the hosts' connections are closed without their handlers by then, and the
// calls still waiting for the event thread have been let go unrun, as is whatever is posted to it
// later (ClosePostsToEventThread). When a worker outlived the stop's bound, the process ends here with
// ExitCode instead, before the application object and the program's static objects go from under that
// worker.
int EndEngineRun(TEngineState& Engine, int ExitCode);

// After the start-up: when secrets are stored protected and the machine key cannot be used, or does
// not open them (a key made anew), tells (TraceAndTell) which, what that breaks and what to do: restore
// the key they were stored under, since a new one opens none of them.
void TellMachineKeyTrouble(TSettingsStore* Store, const std::string& Program);
