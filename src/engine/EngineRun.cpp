#include "engine/EngineRun.h"

#include "engine/receipts/Receipt.h"
#include "engine/sitedb/DatabaseThread.h"
#include "engine/state/EngineState.h"
#include "support/EventThread.h"
#include "support/Locations.h"
#include "support/SecretBox.h"
#include "support/SettingsStore.h"
#include "support/TraceStuff.h"
#include "support/Workers.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

bool StopEngine(TEngineState& engine, int BoundMs) {
    // The database thread goes first: it finishes the statement it runs and drops what is queued, so
    // that no worker waits on it. One that hangs in a connect or a statement is not waited for.
    if (engine.Database && !engine.Database->Stop(TDatabaseThread::StopWait)) {
        TraceDev(
            "The database thread is still waiting on the database; the engine's objects are left to it.");
        return false;
    }
    if (!Workers::WaitForAll(BoundMs)) {
        TraceDev(std::to_string(Workers::Running()) +
                 " worker(s) still running at the stop; the engine's objects are left to them.");
        // A print system that does not answer keeps the receipt printer's worker: say which receipts
        // were not printed.
        const std::vector<std::string> unprinted = ReceiptsNotPrinted();
        if (!unprinted.empty()) {
            std::string list;
            for (const std::string& number : unprinted)
                list += (list.empty() ? "" : ", ") + number;
            TraceDev("Error: the print system did not answer before the stop; receipt(s) not printed: " +
                     list + ".");
        }
        return false;
    }
    return true;
}

namespace {

// The hosts' connections close without their handlers, which call into the state: a command's place
// let go from now on finds its connection gone and ends there.
void closeHostPorts(TEngineState& engine) {
    for (THostPort& port : engine.PortList) {
        if (port.Listener)
            for (const TTcpHostConnectionPtr& conn : port.Listener->ActiveConnections) {
                conn->OnReleased = nullptr;
                conn->Drop();
            }
        if (port.Line && port.Line->Connection) {
            port.Line->Connection->OnReleased = nullptr;
            port.Line->Connection->MarkClosed();
        }
    }
}

} // namespace

int EndEngineRun(TEngineState& Engine, int ExitCode) {
    if (!StopEngine(Engine, StopWaitMs)) {
        std::fflush(nullptr);
        std::_Exit(ExitCode);
    }
    // No thread of the engine is left to post to the event thread. What they posted and has not run
    // (a reply's hand-over, a place's end) would otherwise outlive the state it uses, to be let go
    // with the application object: it goes now, unrun, with the hosts' connections closed first.
    closeHostPorts(Engine);
    ClosePostsToEventThread();
    return ExitCode;
}

void EngineTells(const std::string& Line) {
    TraceDev(Line);
    std::fprintf(stderr, "%s\n", Line.c_str());
    std::fflush(stderr);
}

void TellMachineKeyTrouble(TSettingsStore* store, const std::string& Program) {
    if (!store || !store->IsOpen())
        return;
    const std::string trouble = SecretBox::MachineKeyTrouble();
    if (trouble.empty())
        return;
    try {
        if (!store->HoldsProtectedSecret())
            return;
    } catch (const std::exception& e) {
        TraceDev(std::string("Cannot look for the stored secrets: ") + e.what());
        return;
    }
    // Only this key opens what was stored under it: a new key makes the stored secrets unreadable.
    EngineTells(Program + ": the machine key " + Locations::MachineKey() + " " + trouble +
                ": the device keys and mail passwords stored under it cannot be read, and every ENCODE and "
                "VOID will fail. Restore the key from the kiosk's backup (owner root, group kiovahub, mode "
                "0640) and restart " +
                Program +
                ". Running kiovahub-setup would make a new key instead, and every stored secret "
                "would be lost: each would have to be entered again in kiovahubconfig.");
}
