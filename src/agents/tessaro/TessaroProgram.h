#pragma once
// The ID-scanner agent's program:
//   tessaro <image file> <text file | NOOCR> [<region>]
// It shows its window, scans one document and ends (see scanshellmain.h for the files it writes).
//
// Exit code: 0 after a good scan, Cancel or no document in time; 1 after a failed scan, an error, a
// result file that could not be written, or a scanner that did not answer in time; 2 for missing or
// refused arguments.
//
// Prepare, when given, is called with the window before the hang guard starts (a test build's seam;
// the shipped program gives none).
#include <functional>

class TForm4;

int TessaroProgram(int argc, char** argv, const std::function<void(TForm4&)>& Prepare = {});
