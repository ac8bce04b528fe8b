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
#include <vector>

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

void TellMachineKeyTrouble(TSettingsStore* store, const std::string& Program) {
    if (!store || !store->IsOpen())
        return;
    const std::string key = Locations::MachineKey();
    const std::string trouble = SecretBox::MachineKeyTrouble();
    std::vector<std::string> notOpened;
    try {
        if (trouble.empty())
            notOpened = store->SecretsNotOpened();
        else if (!store->HoldsProtectedSecret())
            return;
    } catch (const std::exception& e) {
        TraceDev(std::string("Cannot look for the stored secrets: ") + e.what());
        return;
    }
    // Only the key a secret was stored under opens it: a new key makes the stored secrets unreadable.
    if (!trouble.empty()) {
        TraceAndTell(
            Program + ": the machine key " + key + " " + trouble +
            ": the device keys and mail passwords stored under it cannot be read, and every ENCODE "
            "and VOID will fail. Restore the key from the kiosk's backup (owner root, group kiovahub, "
            "mode 0640) and restart " +
            Program +
            ". kiovahub-setup does not make a new key while secrets are stored under the lost one; "
            "if it is lost for good, kiovahub-setup --new-key makes one, and every stored secret "
            "must then be entered again in kiovahubconfig.");
        return;
    }
    if (notOpened.empty())
        return;
    std::string names;
    for (const std::string& name : notOpened)
        names += (names.empty() ? "" : ", ") + name;
    TraceAndTell(Program + ": the machine key " + key +
                 " does not open the secrets stored in the settings (" + names +
                 "): they were stored under another key, and read as empty. A device without its key answers "
                 "every ENCODE and VOID FAILED, and alert mail without its password is not sent. Restore the "
                 "key they were stored under from the kiosk's backup (owner root, group kiovahub, mode 0640) "
                 "and restart " +
                 Program + ", or enter them again in kiovahubconfig.");
}
