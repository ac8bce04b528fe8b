#pragma once
// The E-Seek agent's program: pelvana <device number> <result file>.
//
// The device number chooses the settings section of the reader's line ("Port" and the number plus
// 1). The result file is a plain file name, which names a file in the private exchange folder, or an
// absolute path; anything else (a relative path with folders, "." or ".." anywhere in it, a name
// ending in "/", control characters) is refused before the window opens. The program writes no
// trace file.
//
// Exit code: 0 when the result file was written, 1 when it could not be, 2 for missing or refused
// arguments (no window, no file).
#include <string>

// The path the result file argument stands for, or "" when it is refused. ExchangeDir ends with "/"
// (empty when the folder cannot be used: plain names are then refused).
std::string ResultFilePath(const std::string& Arg, const std::string& ExchangeDir);

// For the tests only: KIOVAHUB_PELVANA_TEST_LIMIT_MS, when set to 1..30000, shortens the read limit.
int PelvanaProgram(int argc, char** argv);
