#pragma once
// The signature agent's main block: the application, the status window, then the hidden form with
// the pad control, and the message loop until the capture has ended.

// Returns the program's exit code: 0 after a capture or when there is nothing to capture, 1 when the
// start failed.
int QuilletProgram(int argc, char** argv);
