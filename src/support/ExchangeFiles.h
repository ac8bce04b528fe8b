#pragma once
// File names that an agent receives on its command line.
#include <string>

// A plain file name is taken as a file in ExchangeDir; an absolute path is taken as it is when none of
// its parts is "." or "..". Anything else (a relative path, control characters, a trailing "/", no
// exchange folder for a plain name) gives "".
std::string ExchangeFilePath(const std::string& Arg, const std::string& ExchangeDir);
