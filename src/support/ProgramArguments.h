#pragma once
// Every program's command line: "--help" prints the usage, "--version" the version, and an option the
// program does not know is refused with the usage. Read before the program sets anything up, so that
// asking for help never starts a program's work.
#include <optional>
#include <string>
#include <vector>

struct TProgramUsage {
    std::string Name;        // the program's name, as typed
    std::string Description; // what it does, one or two lines
    // The positional arguments for the help text: syntax ("<image file>") and what it is. A program
    // without any takes none: an argument that is not an option is refused too.
    std::vector<std::pair<std::string, std::string>> Arguments;
};

// Reads Args (the command line without the program's name). Options are read only before the first
// positional argument, and "--" ends them, so that a positional argument may start with "-".
// Returns the exit code to end with after printing the help or the version (0) or the refusal with
// the usage (2, on stderr); std::nullopt when the program goes on with Positional.
std::optional<int> ReadProgramArguments(const TProgramUsage& Usage, const std::vector<std::string>& Args,
                                        std::vector<std::string>& Positional);

// argv without its first entry, as text.
std::vector<std::string> ArgumentsOf(int argc, char** argv);
