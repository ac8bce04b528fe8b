#include "ExchangeFiles.h"

std::string ExchangeFilePath(const std::string& Arg, const std::string& ExchangeDir) {
    if (Arg.empty() || Arg.back() == '/')
        return "";
    for (unsigned char c : Arg)
        if (c < 32 || c == 127)
            return "";
    if (Arg.find('/') == std::string::npos) {
        if (Arg == "." || Arg == ".." || ExchangeDir.empty())
            return "";
        return ExchangeDir + Arg;
    }
    if (Arg.front() != '/')
        return "";
    std::size_t start = 1;
    while (start <= Arg.size()) {
        std::size_t end = Arg.find('/', start);
        if (end == std::string::npos)
            end = Arg.size();
        const std::string part = Arg.substr(start, end - start);
        if (part == "." || part == "..")
            return "";
        start = end + 1;
    }
    return Arg;
}
