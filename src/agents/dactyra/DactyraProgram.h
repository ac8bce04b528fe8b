#pragma once
// The fingerprint agent's program: dactyra <image file> [<result file>].
//
// Each file argument (one pair of enclosing double quotes is dropped) is either a plain file name, which
// names a file in the private exchange folder, or an absolute path (the engine passes absolute paths in that
// folder). Anything else -- a relative path with folders, "." or ".." anywhere in it, a name ending in "/",
// control characters -- is refused before anything is written.
#include <QStringList>
#include <string>

// Runs the agent on an existing application object. Args are the arguments without the program's
// name. Without any argument it shows "Please run with one parameter (filename)." and ends.
// Exit code: 0 after SUCCESS, SKIP, CANCEL, TIMEOUT or the close box; 1 after FAILED or when the
// result file could not be written; 2 for missing or refused arguments.
int DactyraRun(const QStringList& Args);

// The path a file argument stands for, or "" when it is refused. ExchangeDir ends with "/" (empty
// when the folder cannot be used: plain names are then refused).
std::string AgentFilePath(const std::string& Arg, const std::string& ExchangeDir);

// main: sets up the process and the application and calls DactyraRun.
int DactyraProgram(int argc, char** argv);
