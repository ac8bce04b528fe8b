#pragma once
// The ID-scanner agent's program:
//   tessaro <image file> <text file | NOOCR> [<region>]
// It shows its window, scans one document and ends (see scanshellmain.h for the files it writes).
//
// Exit code: 0 after a good scan, Cancel or no document in time; 1 after a failed scan, an error, a
// result file that could not be written, or a scanner that did not answer in time; 2 for missing or
// refused arguments.
//
// For the tests only: KIOVAHUB_TESSARO_TEST_PAPER_LIMIT and KIOVAHUB_TESSARO_TEST_HANG_LIMIT
// (milliseconds) replace the paper limit and the hang limit.
int TessaroProgram(int argc, char** argv);
