// Stands in for the signature agent in tests. Its one argument is the tagged message the engine
// builds; MODE=<SUCCESS|FAILED> is written to RESULTFILE at once, MODE=<HANG> writes nothing and
// waits to be ended, MODE=<EXIT> ends at once without a result. ARGS=<path> records the argument it
// was given.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

static std::string tag(const std::string& text, const std::string& name) {
    size_t at = text.find(name + "=<");
    if (at == std::string::npos)
        return "";
    at += name.size() + 2;
    return text.substr(at, text.find('>', at) - at);
}

int main(int argc, char** argv) {
    std::string all;
    for (int i = 1; i < argc; ++i)
        all += (i > 1 ? " " : "") + std::string(argv[i]);
    if (std::string args = tag(all, "ARGS"); !args.empty())
        std::ofstream(args) << argc - 1 << "\n" << all;
    std::string mode = tag(all, "MODE");
    if (mode == "EXIT")
        return 1;
    if (mode == "HANG") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    std::string result = tag(all, "RESULTFILE");
    std::string tmp = result + ".part";
    std::ofstream(tmp) << mode << "\r\n";
    std::rename(tmp.c_str(), result.c_str());
    return 0;
}
