// Stands in for the ID-scanner, E-Seek and fingerprint agents in tests; it is built once under each
// agent's name and goes by the name it was started with (<name> below). In the exchange folder it
// appends its pid to "<name>-pid" and its arguments, joined by "|", as one line to "<name>-runs", then
// follows "<name>-plan", one step a line:
//   sleep <ms>           waits
//   copy <n> <file>      copies the file to the path in argument n (through a temporary name)
//   write <n> <text>     writes the text, with \r and \n for CR and LF, to the path in argument n
// Without a plan it ends at once.
#include "support/Locations.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
            out += text[i + 1] == 'r' ? '\r' : '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void writeFile(const std::string& path, const std::string& content) {
    const std::string part = path + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::rename(part.c_str(), path.c_str());
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

int main(int argc, char** argv) {
    const std::string dir = Locations::ExchangeDir();
    if (dir.empty())
        return 2;
    std::string name = argv[0];
    name = name.substr(name.find_last_of('/') + 1);
    std::vector<std::string> args(argv + 1, argv + argc);

    std::ofstream(dir + name + "-pid", std::ios::app) << ::getpid() << "\n";
    {
        std::string line;
        for (size_t i = 0; i < args.size(); ++i)
            line += (i ? "|" : "") + args[i];
        std::ofstream(dir + name + "-runs", std::ios::app) << line << "\n";
    }

    std::istringstream plan(readFile(dir + name + "-plan"));
    std::string step;
    while (std::getline(plan, step)) {
        std::istringstream words(step);
        std::string verb;
        words >> verb;
        if (verb == "sleep") {
            int ms = 0;
            words >> ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            continue;
        }
        size_t n = 0;
        words >> n;
        if (n < 1 || n > args.size())
            continue;
        std::string rest;
        std::getline(words, rest);
        if (!rest.empty() && rest[0] == ' ')
            rest.erase(0, 1);
        if (verb == "copy")
            writeFile(args[n - 1], readFile(rest));
        else if (verb == "write")
            writeFile(args[n - 1], unescape(rest));
    }
    return 0;
}
