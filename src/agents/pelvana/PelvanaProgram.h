#pragma once
// The E-Seek agent's program: pelvana <device number> <result file>.
//
// The device number chooses the settings section of the reader's line ("Port" and the number plus
// 1). The result file follows the agents' one rule (ExchangeFilePath): a plain file name in the
// private exchange folder or an absolute path of a file inside it; anything else is refused before
// the window opens. The program writes no trace file.
//
// Exit code: 0 when the result file was written, 1 when it could not be, 2 for missing or refused
// arguments (no window, no file).
#include <functional>
#include <string>

class TForm4;

// The path the result file argument stands for, or "" when it is refused. ExchangeDir ends with "/"
// (empty when the folder cannot be used: plain names are then refused).
std::string ResultFilePath(const std::string& Arg, const std::string& ExchangeDir);

// Prepare, when given, is called with the window before it is shown (a test build's seam; the shipped
// program gives none).
int PelvanaProgram(int argc, char** argv, const std::function<void(TForm4&)>& Prepare = {});
