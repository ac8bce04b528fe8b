/*
 * Makes a private kiosk root for one test: a new folder under the system's temporary directory,
 * named by mkdtemp, with a run folder that only its owner may use. Guards point KIOVAHUB_ROOT and
 * XDG_RUNTIME_DIR at them until the root goes. The file also reads whole files and names the
 * build's folders.
 */
#include "TestRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TestRoot::TestRoot() {
    std::string tmpl = (fs::temp_directory_path() / "kiovatest-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    fs::create_directories(root + "/run");
    fs::permissions(root + "/run", fs::perms::owner_all);
    rootEnv.emplace("KIOVAHUB_ROOT", root);
    runtimeEnv.emplace("XDG_RUNTIME_DIR", root + "/run");
}

// The guards are reset first, so both variables are restored before the folder is removed; a
// removal error lands in ec and is ignored.
TestRoot::~TestRoot() {
    runtimeEnv.reset();
    rootEnv.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
}

void TestRoot::write(const std::string& p, const std::string& content) const {
    fs::path file = root + p;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TestRoot::read(const std::string& p) const {
    return ReadWholeFile(root + p);
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string BinDir() {
    return KIOVAHUB_BIN_DIR;
}
std::string SimDir() {
    return KIOVAHUB_SIM_DIR;
}
std::string TestBuildProgram(const std::string& Agent) {
    return std::string(KIOVAHUB_BIN_DIR) + "/../tests/testbuild/" + Agent;
}
std::string SourceDir() {
    return KIOVAHUB_SOURCE_DIR;
}
