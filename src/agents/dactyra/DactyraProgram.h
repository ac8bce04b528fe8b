#pragma once
// The fingerprint agent's program: dactyra <image file> [<result file>].
//
// Each file argument (one pair of enclosing double quotes is dropped) follows the agents' one rule
// (ExchangeFilePath): a plain file name in the private exchange folder, or an absolute path of a file
// inside that folder. Anything else is refused before anything is written.
#include <QStringList>
#include <functional>
#include <string>

class TForm2;

// How long a message box waits for someone to close it: nobody may be at the kiosk.
constexpr int MessageBoxMs = 5000;

// Runs the agent on an existing application object. Args are the arguments without the program's
// name. Without any argument it shows "Please run with one parameter (filename)." for at most
// MessageBoxMs and ends.
// Exit code: 0 after SUCCESS, SKIP, CANCEL, TIMEOUT or the close box; 1 after FAILED or when the
// result file could not be written; 2 for missing or refused arguments. Prepare, when given, is called
// with the window before it is shown (a test build's seam; the shipped program gives none).
int DactyraRun(const QStringList& Args, const std::function<void(TForm2&)>& Prepare = {});

// The path a file argument stands for, or "" when it is refused. ExchangeDir ends with "/" (empty
// when the folder cannot be used: plain names are then refused).
std::string AgentFilePath(const std::string& Arg, const std::string& ExchangeDir);

// main: sets up the process and the application and calls DactyraRun.
int DactyraProgram(int argc, char** argv, const std::function<void(TForm2&)>& Prepare = {});
