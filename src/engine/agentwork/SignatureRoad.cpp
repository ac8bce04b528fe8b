#include "engine/agentwork/SignatureRoad.h"

#include "devices/DeviceRoles.h"
#include "engine/agentwork/AgentRun.h"
#include "engine/host/HostReplies.h"
#include "engine/state/EngineState.h"
#include "support/Locations.h"
#include "support/Processlist.h"
#include "support/TovyUtils.h"
#include "support/TraceExcerpt.h"
#include "support/TraceStuff.h"

#include <QThread>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

// Reads the first line of the signature agent's result file, in up to three attempts.
bool readResult(const std::string& R, std::string& line) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt)
            QThread::msleep(100);
        std::ifstream in(R, std::ios::binary);
        if (!in)
            continue;
        if (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        return false;
    }
    return false;
}

// The agent's own deadline counts from its start, a little after the launch here; the engine waits
// this much longer, so that the agent's answer is the one the host gets.
constexpr int SignatureStartAllowanceMs = 5000;

// Ends every signature agent still running (from an earlier request) and waits until it has gone: a
// late result of an earlier agent must never answer this request. False when one could not be ended.
bool endEarlierAgents() {
    TProcessList processes;
    bool ended = true;
    for (const TProcessInfo& p : processes.Items()) {
        if (!SameProgramName(p.Name, "quillet"))
            continue;
        TraceDev("Terminating existing quillet...");
        if (!p.Terminate() && p.IsRunning()) {
            TraceDev("*** Could not terminate existing quillet!");
            ended = false;
        }
    }
    return ended;
}

} // namespace

// The signature agent runs one command at a time; the engine waits for its result here.
void SignatureRoad(TEngineState& engine, std::string& B, const TSignaturePad& pad,
                   const TSignaturePlace& TakePlace) {
    size_t bang;
    while ((bang = B.find('!')) != std::string::npos) {
        const THostConnectionPtr Connection = TakePlace(std::string_view(B).substr(0, bang));
        TraceDev("Processing sig pad command " + TraceExcerpt(std::string_view(B).substr(0, bang)));
        std::string dir = GetTempDir();
        if (dir.empty()) {
            TraceDev("***Error: no private exchange folder; sending FAILED.");
            B.erase(0, bang + 1);
            SendReply(Connection, FailedReply());
            continue;
        }
        const std::string R = dir + "sigresult.txt";

        std::string command = B.substr(0, bang);
        size_t blank = command.find(' ');
        std::string params = Trim(blank == std::string::npos ? std::string() : command.substr(blank + 1));
        params += (params.empty() ? "" : " ") + std::string("RESULTFILE=<") + R + ">";
        B.erase(0, bang + 1);

        // The result file is removed only once no earlier agent can write it any more.
        std::error_code ec;
        if (!endEarlierAgents() || (std::filesystem::remove(R, ec), std::filesystem::exists(R, ec))) {
            TraceDev("***Error: an earlier signature agent or its result is still there; sending FAILED.");
            SendReply(Connection, FailedReply());
            continue;
        }

        TraceDev("Launching quillet with args " + TraceExcerpt(params));
        std::string agent = Locations::ProgramDir() + "quillet";
        TAgentRun run;
        const bool started = run.Start(engine.Routes(), agent, {params});
        if (!started)
            TraceDev("***Error: could not start " + agent);
        TraceDev("Back from ShellExecute...waiting for results");

        // Until the result is there or the agent has ended, whichever comes first.
        const int timeoutMs =
            (pad.ResultTimeout() > 0 ? pad.ResultTimeout() : 60) * 1000 + SignatureStartAllowanceMs;
        bool have = started &&
                    run.WaitForFile(R, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(100));
        if (!have && run.Running()) {
            // Given up on: it must not store a signature that the host is told has failed.
            TraceDev("The signature agent did not answer in time; ending it.");
            if (!run.End())
                TraceDev("*** Could not terminate existing quillet!");
            have = std::filesystem::exists(R, ec);
        }

        std::string line;
        if (have) {
            TraceDev("Have results.");
            bool read = readResult(R, line);
            std::filesystem::remove(R, ec);
            SendReply(Connection, read ? WordReply(line) : FailedReply());
        } else {
            TraceDev("No results.");
            SendReply(Connection, FailedReply());
        }
    }
}
