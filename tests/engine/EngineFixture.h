#pragma once
// A private root with a seed file, an engine state of the test's own (its routes and clock handed in)
// and a trace to read back.
#include "TestRoot.h"
#include "TestRoutes.h"
#include "engine/sitedb/DatabaseThread.h"
#include "engine/state/EngineState.h"
#include "support/Locations.h"
#include "support/Money.h"
#include "support/TraceStuff.h"
#include "support/Workers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <chrono>
#include <gtest/gtest.h>
#include <string>

// The ATMKey of the devices the engine's tests seed.
inline constexpr const char* kDeviceKey = "1234567890123456";

// Cards are found only within the look-back window, so tickets are issued today.
inline const QDateTime kTodayAtMidnight(QDate::currentDate(), QTime(0, 0, 0));

// Dollars as money, rounded to the nearest unit.
inline TMoney MoneyOf(double dollars) {
    return static_cast<TMoney>(dollars * 10000 + (dollars >= 0 ? 0.5 : -0.5));
}

class EngineFixture : public ::testing::Test {
protected:
    void TearDown() override {
        // A test never ends while a worker it started still runs: the engine goes after its workers.
        EXPECT_TRUE(Workers::WaitForAll(WorkerEndMs)) << "a worker outlived the test";
        testEngine.Drop();
    }

    TEngineState& engine() { return testEngine.State(); }
    TRouteDoubles& routes() { return testEngine.Routes; }
    void setClock(std::function<QDateTime()> Clock) { testEngine.SetClock(std::move(Clock)); }
    // A fresh engine state, with the same routes and clock.
    void resetEngine() { testEngine.Reset(); }

    // Seeds the store from the given INI text and starts a fresh trace.
    void seed(const std::string& ini) {
        root.writeSeed(ini);
        StartTrace(Locations::TraceFile("Kiovaapp.txt"), "");
    }
    std::string trace() const { return root.read("/var/log/kiovahub/Kiovaapp.txt"); }

    // Lets the database thread and the event thread finish what was handed to them: rounds of a
    // marker request and the event queue, until two rounds in a row find nothing else done or
    // waiting (work handed on by another thread during a round shows in the next).
    void settle() {
        int quiet = 0;
        for (int round = 0; round < 100; ++round) {
            TDatabaseThread* database = engine().Database.get();
            if (!database) {
                QCoreApplication::processEvents();
                return;
            }
            const std::size_t before = database->Finished();
            ASSERT_TRUE(database->Run([](TCDDB&) {}, std::chrono::seconds(120)))
                << "the database thread is stuck";
            QCoreApplication::processEvents();
            if (database->Finished() != before + 1 || database->Pending() != 0)
                quiet = 0;
            else if (++quiet == 2)
                return;
        }
        FAIL() << "the engine never settled";
    }
    bool traced(const std::string& text) const { return trace().find(text) != std::string::npos; }

    TestRoot root;
    TTestEngine testEngine;
    static constexpr int WorkerEndMs = 30000;
};
