// The shipped agent programs as the engine starts them.
#include "ProgramRun.h"
#include "TestRoot.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>

// Test seams live in the tests' own builds: no shipped agent obeys a test variable of its environment.
TEST(AgentPrograms, ShippedProgramsReadNoTestSwitch) {
    const std::regex testSwitch("KIOVAHUB_[A-Z0-9_]*TEST");
    for (const char* agent : {"quillet", "tessaro", "ondrel", "pelvana", "dactyra"}) {
        const std::string program = ReadWholeFile(BinDir() + "/" + agent);
        ASSERT_FALSE(program.empty()) << agent;
        std::smatch found;
        EXPECT_FALSE(std::regex_search(program, found, testSwitch)) << agent << ": " << found.str();
    }
}

// Started without arguments, the fingerprint agent tells so and ends by itself: nobody may be at the
// kiosk to close its message.
TEST(AgentPrograms, FingerprintAgentWithoutArgumentsEnds) {
    TestRoot root;
    ProgramRun agent("dactyra", root.path());
    ASSERT_TRUE(agent.waitForExit(60000)) << "the agent waits for someone to close its message";
    EXPECT_EQ(agent.exitCode(), 2) << agent.output();
}
