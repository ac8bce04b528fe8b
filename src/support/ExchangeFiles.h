#pragma once
// File names that an agent receives on its command line: every agent takes them by one rule, so that
// a name from a host or a command line can only ever name a file in the private exchange folder.
#include <string>

// A plain file name is taken as a file in ExchangeDir; an absolute path is taken when it names a file
// inside ExchangeDir (IsFileInFolder). Anything else (a relative path with a folder, "." or ".."
// parts, control characters, a trailing "/", no exchange folder) gives "".
std::string ExchangeFilePath(const std::string& Arg, const std::string& ExchangeDir);

// True when Path is an absolute name of a file inside Folder (or a folder below it): no "." or ".."
// parts, a plain file name, its folder existing and resolving, links followed, inside Folder.
bool IsFileInFolder(const std::string& Path, const std::string& Folder);

// Why ExchangeFilePath refused a name, for the agent's stderr: the exchange folder it must lie in
// (ExchangeDir as given, or Locations::ExchangeDirName() when there is none, and why).
std::string ExchangeFileRefusal(const std::string& What, const std::string& ExchangeDir);
