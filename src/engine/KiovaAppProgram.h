#pragma once
// KiovaApp's main program: seeds the settings, starts the trace, runs the start-up and the event loop
// until "TERMINATE!", SIGTERM or SIGINT; one per kiosk root. "--help" and "--version" tell and end;
// any other argument is refused (exit 2). Returns the process exit code: 0 after the stop or with no
// devices, 1 after a failed start or when another kiovaapp of the root runs.
int KiovaAppProgram(int argc, char** argv);
