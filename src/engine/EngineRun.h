#pragma once
// The end of an engine program's run, shared by KiovaApp and KiovaHub.

// Lets outgoing camera-server messages finish, then drops the engine's objects (sockets, timers,
// database connections) while the application object still exists. Returns ExitCode.
int EndEngineRun(int ExitCode);
