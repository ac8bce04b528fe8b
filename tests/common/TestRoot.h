#pragma once
// A private KIOVAHUB_ROOT (and XDG_RUNTIME_DIR) for one test, removed afterwards.
#include "EnvGuard.h"

#include <optional>
#include <string>

class TestRoot {
public:
    TestRoot();
    ~TestRoot();
    TestRoot(const TestRoot&) = delete;
    TestRoot& operator=(const TestRoot&) = delete;

    const std::string& path() const { return root; }
    // root + p, where p starts with "/".
    std::string at(const std::string& p) const { return root + p; }
    // Writes a file under the root, creating its folders.
    void write(const std::string& p, const std::string& content) const;
    // The whole content of a file under the root ("" when missing).
    std::string read(const std::string& p) const;
    // Writes etc/kiovahub/kiovahub.INI.
    void writeSeed(const std::string& ini) const { write("/etc/kiovahub/kiovahub.INI", ini); }

private:
    std::string root;
    std::optional<EnvGuard> rootEnv, runtimeEnv;
};

// The whole content of a file ("" when missing).
std::string ReadWholeFile(const std::string& path);
// Directory of the built programs, simulators and the source tree.
std::string BinDir();
std::string SimDir();
// The test build of an agent (its test seam in its main), named like the agent.
std::string TestBuildProgram(const std::string& Agent);
std::string SourceDir();
