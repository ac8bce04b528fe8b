#pragma once
// KiovaApp's main program: seeds the settings, starts the trace, runs the start-up and the event loop
// until "TERMINATE!". Returns the process exit code: 0 after "TERMINATE!" or with no devices, 1 after
// a failed start.
int KiovaAppProgram(int argc, char** argv);
