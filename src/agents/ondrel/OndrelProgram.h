#pragma once
// The card-reader agent's program: "ondrel <reader number>". The number (decimal digits, the device's
// settings number less one) names the result file "licread<n>" in the private exchange folder and the
// trace file "rs<n>.txt" in the trace folder. Without a valid number no read is made.
//
// Exit code: 0 when the result file was written, 1 when it could not be, 2 for a missing or invalid
// argument.
//
// Prepare, when given, is called with the shown window before the message loop runs (a test build's
// seam; the shipped program gives none).
#include <functional>

class TForm1;

int OndrelProgram(int argc, char** argv, const std::function<void(TForm1&)>& Prepare = {});

// True for 1 to 9 decimal digits: the only reader numbers that may become part of a file name.
bool ValidReaderNumber(const char* Arg);
