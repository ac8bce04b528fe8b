// Stands in for the card-reader agent in tests. Its arguments go, one a line after their count, to
// "ondrel-args<n>" in the exchange folder (n its first argument). It then follows "ondrel-plan<n>":
// a first line "WRITE <ms>" writes the rest of the plan, byte for byte, as the result file
// "licread<n>" after that many milliseconds (through a temporary name); "SILENT" writes nothing.
#include "support/Locations.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const std::string dir = Locations::ExchangeDir();
    if (dir.empty())
        return 2;
    const std::string n = argc > 1 ? argv[1] : "none";
    {
        std::ofstream args(dir + "ondrel-args" + n, std::ios::binary);
        args << argc - 1 << "\n";
        for (int i = 1; i < argc; ++i)
            args << argv[i] << "\n";
    }
    std::ifstream planFile(dir + "ondrel-plan" + n, std::ios::binary);
    if (!planFile)
        return 0;
    std::ostringstream ss;
    ss << planFile.rdbuf();
    const std::string plan = ss.str();
    const size_t eol = plan.find('\n');
    const std::string head = plan.substr(0, eol);
    const std::string capture = eol == std::string::npos ? "" : plan.substr(eol + 1);
    if (head.rfind("WRITE ", 0) != 0)
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(head.substr(6))));
    const std::string result = dir + "licread" + n;
    const std::string part = result + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << capture;
    }
    std::rename(part.c_str(), result.c_str());
    return 0;
}
