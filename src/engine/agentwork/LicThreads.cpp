// The request workers' common part: their count, the capture time of a scan, and the base class.
#include "engine/agentwork/LicThreads.h"

#include "engine/agentwork/LicWork.h"

using namespace LicWork;

int RunningLicThreads() {
    return Workers::Running(LicWorkerKind);
}

QDateTime ScanTimeCaptured(const TIdScanner& Scanner) {
    // The same mutex the workers hold while writing the capture time, so the event thread never
    // reads a half-written QDateTime.
    std::lock_guard<std::mutex> g(timeLock);
    return Scanner.ScanTime();
}

// ---- TLicThreadBase ----

TLicThreadBase::TLicThreadBase(TEngineState& Engine, THostConnectionPtr Socket, std::string ClaimKey)
    : MySocket(std::move(Socket)), Waits(Engine.Routes().LicWaits()), MyEngine(Engine),
      claimKey(std::move(ClaimKey)) {}

// Only a worker whose claim succeeded gives it back, so a refused worker never frees another
// request's claim on the same key.
TLicThreadBase::~TLicThreadBase() {
    if (claimed)
        unclaim(claimKey);
}

// The connection and failure text are copied out first because Worker is moved into the thread's
// lambda and may be gone when an error must be answered.
std::uint64_t TLicThreadBase::Start(std::unique_ptr<TLicThreadBase> Worker, const char* What) {
    const THostConnectionPtr host = Worker->MySocket;
    const std::string failure = Worker->FailureReply();
    if (!claim(Worker->claimKey)) {
        TraceWrite(std::string(What) + ": the device is busy with another request; refused.");
        if (host)
            host->Send(failure);
        return 0;
    }
    // Set before the move, so destroying the worker, wherever that happens, returns the claim.
    Worker->claimed = true;

    try {
        return Workers::Start(LicWorkerKind, [self = std::move(Worker)] {
            self->ThreadID = Workers::ThreadID();
            try {
                self->Execute();
            } catch (...) {
                self->ThreadTrace("***Error: " + errorText(std::current_exception()));
            }
        });
    } catch (const std::exception& e) {
        // The worker went with the thread that could not be made (its claim with it).
        TraceWrite(std::string("***Error starting ") + What + ": " + e.what());
        if (host)
            host->Send(failure);
        return 0;
    }
}

void TLicThreadBase::ThreadTrace(const std::string& Msg) const {
    TraceWrite(std::to_string(ThreadID) + ": " + Msg);
}

void TLicThreadBase::Send(const std::string& Text) {
    // Marked even without a connection or when the send throws, so FailUnlessReplied never sends a
    // second answer.
    replied = true;
    if (!MySocket)
        return;
    try {
        MySocket->Send(Text);
    } catch (const std::exception& e) {
        ThreadTrace(std::string("Error sending: ") + e.what());
    }
}

void TLicThreadBase::FailUnlessReplied() {
    if (replied)
        return;
    if (MySocket)
        ThreadTrace("Sending the failure reply.");
    Send(FailureReply());
}

bool TLicThreadBase::StartAgent(const std::string& Name, const std::vector<std::string>& Args,
                                TAgentRun& Run) {
    const std::string program = Locations::ProgramDir() + Name;
    bool started = false;
    // A start that throws is traced and treated like a failed one, so callers only ever see false.
    try {
        started = Run.Start(MyEngine.Routes(), program, Args);
    } catch (const std::exception& e) {
        ThreadTrace("***Error: " + std::string(e.what()));
    }
    if (!started)
        ThreadTrace("***Error: could not start " + program);
    return started;
}

void TLicThreadBase::EndAgent(const TAgentRun& Run) {
    // An agent that has already ended needs nothing, so a normal finish is not traced as a
    // timeout.
    if (!Run.Running())
        return;
    ThreadTrace("The agent did not finish in time; ending it.");
    if (!Run.End())
        ThreadTrace("***Error: the agent could not be ended.");
}

void TLicThreadBase::Nap(std::chrono::milliseconds Time) {
    std::this_thread::sleep_for(Time);
}
