#include "engine/tickets/SiteOpen.h"

#include "devices/Dispenser.h"
#include "devices/Encoders.h"
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/DatabaseThread.h"
#include "engine/state/EngineRoutes.h"
#include "engine/state/EngineState.h"
#include "engine/state/OpenWaiters.h"
#include "engine/tickets/CoinRun.h"
#include "engine/tickets/SiteOpenTrouble.h"
#include "support/EventThread.h"
#include "support/SettingsStore.h"
#include "support/ThreadRole.h"
#include "support/TraceStuff.h"

#include <exception>
#include <memory>
#include <string>

namespace {

// Event thread: what an open found becomes the engine's.
void takeOpen(TEngineState& engine, const TAfterOpen& r) {
    ExpectThread(TThreadRole::Event);
    engine.DBOpening = false;
    engine.DBOpen = r.Opened;
    if (!r.Opened)
        return;
    TraceDev("Database open.");
    engine.DBOpenTroubleTold.clear();
    engine.LastDBTime = engine.Now();
    for (const TAfterOpen::TKey& k : r.Keys) {
        TEncoder* device = engine.Device(k.Index);
        if (!device)
            continue;
        device->KeyRead = k.Read;
        if (k.Read) {
            device->ATMKey = k.Key;
            device->SAIBankCode = k.BankCode;
        }
    }
    if (r.GroupsRead)
        engine.GroupList = r.Groups;
    // An engine started while the database was down sets its coin dispenser up once it opens.
    if (engine.IsService && engine.CoinType == 2 && !engine.CoinDispenserSetUp) {
        engine.CoinDispenserSetUp = true;
        TraceDev("Setting up coin dispenser...");
        SetupCoinDispenser(engine);
    }
}

// Database thread: what kept the open from succeeding goes to the technician (stderr, which the
// service manager's journal keeps) as soon as the attempt failed, and once per cause.
void tellOpenTrouble(TEngineState& engine, const std::string& address, const std::string& error) {
    ExpectThread(TThreadRole::Database);
    PostToEventThread([&engine, trouble = OpenTroubleOf(address, error)] {
        if (engine.DBOpenTroubleTold == trouble.Cause)
            return;
        engine.DBOpenTroubleTold = trouble.Cause;
        TraceAndTell(std::string(engine.IsService ? "kiovahub" : "kiovaapp") + ": " + trouble.Line);
    });
}

// Event thread: the requests that waited for the open go on, whatever it came to.
void releaseWaiters(TEngineState& engine) {
    ExpectThread(TThreadRole::Event);
    if (TOpenWaiters* waiting = engine.WaitingForOpen.get())
        waiting->RunAll();
}

} // namespace

void OpenSiteDatabase(TEngineState& engine, std::function<void(bool Prepared)> Then, int Attempts,
                      bool CloseFirst) {
    if (!engine.Database || !engine.Settings) {
        if (Then)
            Then(false);
        return;
    }
    std::vector<std::pair<int, int>> keyDevices;
    for (int i = 0; i < engine.DeviceCount(); ++i)
        if (const TEncoder* d = engine.Device(i); d && d->ATMDevID != 0)
            keyDevices.emplace_back(i, d->ATMDevID);
    engine.DBOpening = true;
    TSettingsStore* settings = engine.Settings.get(); // made by the start-up, kept for the run
    const int pause = static_cast<int>(engine.Routes().OpenPause().count());
    engine.Database->Post(
        [&engine, keyDevices, settings, pause, Attempts, CloseFirst, Then = std::move(Then)](TCDDB& db) {
            auto result = std::make_shared<TAfterOpen>();
            if (CloseFirst)
                db.Close();
            for (int attempt = 0; attempt < Attempts; ++attempt) {
                std::string why;
                result->Opened = db.OpenDatabase(*settings, &why); // handed on, not read
                if (!result->Opened)
                    tellOpenTrouble(engine, db.Address(), why);
                if (result->Opened || attempt + 1 == Attempts || !TDatabaseThread::PauseHere(pause))
                    break;
            }
            if (result->Opened) {
                try {
                    AfterDBOpen(db, keyDevices, *result);
                    result->Prepared = true;
                } catch (const std::exception& e) {
                    TraceDev(std::string("***Exception in AfterDBOpen: ") + e.what());
                }
            }
            PostToEventThread([&engine, result, Then] {
                takeOpen(engine, *result);
                if (Then)
                    Then(result->Opened && result->Prepared);
                releaseWaiters(engine);
            });
        });
}

void AfterDBOpen(TCDDB& DB, const std::vector<std::pair<int, int>>& KeyDevices, TAfterOpen& Result) {
    ExpectThread(TThreadRole::Database);
    DB.CheckCardsTable();
    try {
        for (const auto& [index, devID] : KeyDevices) {
            TDispenser row; // the devices row's key and bank code are read into it
            row.DeviceID = devID;
            TAfterOpen::TKey key;
            key.Index = index;
            if (DB.ReadATMKey(row)) {
                key.Read = true;
                key.Key = row.Key;
                key.BankCode = row.BankCode;
            }
            Result.Keys.push_back(std::move(key));
            TraceDev("Back from ReadATMKey");
        }
    } catch (const std::exception&) {
        // The devices after the failing one keep the keys they had.
    }
    DB.EnsureCardSeq();
    DB.LoadGroups(Result.Groups);
    Result.GroupsRead = true;
}
