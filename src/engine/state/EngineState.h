#pragma once
// The engine's state and context: what the command processor, the ticket road, the coin dispenser run
// and the agent work use (routes, clock, devices, database, settings), handed to them at construction
// or call. A program's start code makes one (Engine()) and fills it at start-up; a test makes its own.
// Its fields come in three groups: the settings fixed once the start-up has run, which worker threads
// read directly; what the event thread changes while the engine runs, which worker threads reach only
// through RunOnEventThread (the terminate flag aside: any thread may set it); and the parts the state
// owns, made once and kept until the state goes (a worker uses the database thread's handle directly).
#include "engine/alerts/AlertListener.h"
#include "engine/host/HostPorts.h"
#include "engine/receipts/Receipt.h"
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/EngineClock.h"
#include "support/Money.h"
#include "support/TraceStuff.h"

#include <QDateTime>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class TEncoder;
class TSettingsStore;
class TCDDB;
class TDatabaseThread;
class TSharedObject;
class TCoinXpress;
class TAlertAction;
class TAlertListener;

// The engine's own error, carrying a message only.
class EATMWriterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TOpenWaiters;
class TEngineRoutes;

struct TEngineState : TAlertSite {
    TEngineState();
    ~TEngineState() override;

    // --- Settings fixed once the start-up has run. Written only by the program's start code (or, in a
    // test, by the maker of the state) before the start-up ends; from then on read by any thread,
    // worker threads included, without RunOnEventThread.
    bool IsService = false;
    std::string ProgramPath;

    // Global settings.
    bool SendDupes = true;
    bool SecureBarcodes = false;
    bool NoPartialPay = false;
    int CoinType = 0;
    int CoinDevID = 0;
    int SmallCoin = 1; // smallest coin in cents
    std::string SnaporaAddr;
    int SnaporaPort = 0;
    std::string SnaporaPath;

    // Mail settings (used only when alerts are enabled).
    bool AlertsEnabled = false;
    bool UseGMail = true;
    std::string MailServer, MailLogin, MailPassword;

    // The routes requests are handed on by, handed in at start; without them every request is refused.
    std::shared_ptr<TEngineRoutes> GivenRoutes;

    // The clock the engine runs by (the system's unless the maker of the state hands in another before
    // the start-up), and the printers its receipts go to (the system's unless the maker hands in
    // others).
    TEngineClock Clock;
    std::shared_ptr<TReceiptPrinters> Printers = SystemReceiptPrinters();

    // --- What the event thread changes while the engine runs. Written by the start-up and then by the
    // event thread only; a worker thread reads or changes it through RunOnEventThread. Terminate is the
    // exception: atomic, it may be set from any thread.

    // Set by a stop request, which may come through the alert listener's read-only view of the state.
    mutable std::atomic<bool> Terminate{false};

    bool DBOpen = false;
    bool DBOpening = false; // an open is under way on the database thread
    // The cause of a failed open last told on stderr: each cause is told once, not at every retry
    // ("" once the database opened, so that a cause that comes back is told again).
    std::string DBOpenTroubleTold;
    // Last open or use of the database (drives the refresh), and last attempt to open it (the retry).
    QDateTime LastDBTime;
    QDateTime LastDBTry;
    QDateTime LastInputTime;

    // The devices' alert groups, read again from the database at each open.
    TATMList GroupList;

    bool CoinDispenserSetUp = false; // the set-up ran (it is not repeated, whatever its outcome)

    // --- The parts the state owns. Made by the start-up (WaitingForOpen and CoinDispenser later, on the
    // event thread) and kept until the state goes, which frees them in order; only the event thread
    // uses them, but for the database thread's handle, which a worker thread may post to directly.
    std::unique_ptr<TSettingsStore> Settings;
    // The timer's and the serial host lines' handler (made by the start-up; shared so that the state
    // needs no more than its name).
    std::shared_ptr<TSharedObject> Shared;

    // Parallel lists, indexed by the device's position among the devices this build serves.
    std::vector<std::unique_ptr<TEncoder>> DeviceList;
    std::vector<THostPort> PortList;

    // The site database's thread, which owns the connection (null without a database).
    std::unique_ptr<TDatabaseThread> Database;
    // Requests that arrived while an open was under way wait for it here (made on first use).
    std::unique_ptr<TOpenWaiters> WaitingForOpen;

    // Alert actions in the order of the settings (desktop build only) and their listener.
    std::vector<std::unique_ptr<TAlertAction>> AlertActions;
    std::unique_ptr<TAlertListener> AlertListener;

    // The attached coin dispenser (service build only); null until SetupCoinDispenser creates it.
    std::unique_ptr<TCoinXpress> CoinDispenser;

    // --- What the state offers.
    TEngineRoutes& Routes() const;
    QDateTime Now() const { return Clock.Now(); }
    // What a receipt printed for this engine takes of it.
    TReceiptContext ReceiptContext() const { return {ProgramPath, Clock, Printers}; }

    int DeviceCount() const { return static_cast<int>(DeviceList.size()); }
    TEncoder* Device(int index) const;

    // What the alert listener reads of the engine.
    const std::vector<std::unique_ptr<TAlertAction>>& AlertActionList() const override {
        return AlertActions;
    }
    const TATMList& AlertGroups() const override { return GroupList; }
    bool AlertMailByGMail() const override { return UseGMail; }
    TMailLink AlertMailLink() const override;
    std::string ImageServerAddr() const override { return SnaporaAddr; }
    int ImageServerPort() const override { return SnaporaPort; }
    std::string ViewerFolder() const override { return SnaporaPath; }
    bool StartProgram(const std::string& Program, const std::vector<std::string>& Args) const override;
    void StopEngine(const std::string& Cause) const override;
    QDateTime AlertNow() const override { return Now(); }
};

// The program's own engine state, for the programs' start code only: everything below it is handed
// the state it works on.
TEngineState& Engine();
// Drops the program's state.
void ResetEngine();
// Lets go of the program's state without freeing it, for a stop that a worker outlived: what the
// worker still uses stays valid. The next Engine() makes a fresh state.
void AbandonEngine();

// Traces what asked for the stop, sets the engine's terminate flag and ends the event loop.
void RequestTerminate(const TEngineState& Engine, const std::string& Cause);
