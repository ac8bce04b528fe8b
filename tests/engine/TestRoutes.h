#pragma once
// The engine a test makes for itself (TTestEngine): its routes go the engine's own way unless the test
// puts a double in a field of its Routes, as in `Routes.KvEncode = [&](...) {...};`, and its clock is
// the system's unless the test sets one. Nothing of it is global: each test hands in what it builds.
#include "engine/OwnRoutes.h"
#include "engine/sitedb/DatabaseThread.h"
#include "engine/state/EngineState.h"

#include <QCoreApplication>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct TRouteDoubles {
    std::function<void(TEncoder&, const std::string&, const THostConnectionPtr&, TMoney, const QDateTime&)>
        KvEncode;
    std::function<void(TEncoder&, const std::string&, TMoney, const QDateTime&, const THostConnectionPtr&)>
        VoidTicket;
    std::function<std::uint64_t(TEncoder&, const std::string&, const THostConnectionPtr&, bool, const tTran*)>
        StartCardWriter;
    std::function<void(const THostCommand&, const THostConnectionPtr&)> ProcessWizardCommand;
    std::function<std::uint64_t(TEncoder&, const THostConnectionPtr&, int)> StartLicRead;
    std::function<void(TEncoder&, const THostConnectionPtr&)> StartLicScan;
    std::function<void(TEncoder&, const THostConnectionPtr&)> StartCrossmatch;
    std::function<void(tTran&)> PayChange;
    std::function<void(const TReceiptValues&)> PrintReceipt;
    std::function<bool(const std::string&, const std::vector<std::string>&)> StartProgram;
    std::function<qint64(const std::string&, const std::vector<std::string>&)> StartAgent;
    // Shorter waits than the engine's.
    std::optional<TLicWaits> LicWaits;
    std::optional<std::chrono::milliseconds> OpenPause;
};

class TTestRoutes : public TOwnRoutes {
public:
    TTestRoutes(TEngineState& Engine, const TRouteDoubles& Doubles) : TOwnRoutes(Engine), doubles(Doubles) {}

    void KvEncode(TEncoder& E, const std::string& Ticket, const THostConnectionPtr& S, TMoney A,
                  const QDateTime& D) override {
        if (auto& f = doubles.KvEncode)
            return f(E, Ticket, S, A, D);
        TOwnRoutes::KvEncode(E, Ticket, S, A, D);
    }
    void VoidTicket(TEncoder& E, const std::string& Ticket, TMoney A, const QDateTime& D,
                    const THostConnectionPtr& S) override {
        if (auto& f = doubles.VoidTicket)
            return f(E, Ticket, A, D, S);
        TOwnRoutes::VoidTicket(E, Ticket, A, D, S);
    }
    std::uint64_t StartCardWriter(TEncoder& E, const std::string& Track2, const THostConnectionPtr& S,
                                  bool Dup, const tTran* T) override {
        if (auto& f = doubles.StartCardWriter)
            return f(E, Track2, S, Dup, T);
        return TOwnRoutes::StartCardWriter(E, Track2, S, Dup, T);
    }
    void ProcessWizardCommand(const THostCommand& C, const THostConnectionPtr& S) override {
        if (auto& f = doubles.ProcessWizardCommand)
            return f(C, S);
        TOwnRoutes::ProcessWizardCommand(C, S);
    }
    std::uint64_t StartLicRead(TEncoder& E, const THostConnectionPtr& S, int Index) override {
        if (auto& f = doubles.StartLicRead)
            return f(E, S, Index);
        return TOwnRoutes::StartLicRead(E, S, Index);
    }
    void StartLicScan(TEncoder& E, const THostConnectionPtr& S) override {
        if (auto& f = doubles.StartLicScan)
            return f(E, S);
        TOwnRoutes::StartLicScan(E, S);
    }
    void StartCrossmatch(TEncoder& E, const THostConnectionPtr& S) override {
        if (auto& f = doubles.StartCrossmatch)
            return f(E, S);
        TOwnRoutes::StartCrossmatch(E, S);
    }
    void PayChange(tTran& T) override {
        if (auto& f = doubles.PayChange)
            return f(T);
        TOwnRoutes::PayChange(T);
    }
    void PrintReceipt(const TReceiptValues& V) override {
        if (auto& f = doubles.PrintReceipt)
            return f(V);
        TOwnRoutes::PrintReceipt(V);
    }
    bool StartProgram(const std::string& P, const std::vector<std::string>& A) override {
        if (auto& f = doubles.StartProgram)
            return f(P, A);
        return TOwnRoutes::StartProgram(P, A);
    }
    qint64 StartAgent(const std::string& P, const std::vector<std::string>& A) override {
        if (auto& f = doubles.StartAgent)
            return f(P, A);
        return TOwnRoutes::StartAgent(P, A);
    }
    TLicWaits LicWaits() override { return doubles.LicWaits.value_or(TOwnRoutes::LicWaits()); }
    std::chrono::milliseconds OpenPause() override {
        return doubles.OpenPause.value_or(TOwnRoutes::OpenPause());
    }

private:
    const TRouteDoubles& doubles;
};

// An engine state with the test's routes and clock. Reset() drops the state and makes a fresh one
// with the same routes and clock (a test that starts the engine more than once).
class TTestEngine {
public:
    TTestEngine() { make(); }
    ~TTestEngine() { Drop(); }
    TTestEngine(const TTestEngine&) = delete;
    TTestEngine& operator=(const TTestEngine&) = delete;

    TEngineState& State() { return *state; }

    // Moves the engine's clock (an empty function is the system's clock again). Any thread may read
    // the clock meanwhile.
    void SetClock(std::function<QDateTime()> Clock) {
        std::lock_guard<std::mutex> hold(clock->Lock);
        clock->Source = std::move(Clock);
    }

    // Frees the state. Its database thread ends first, and what it handed to the event thread runs
    // while the state still exists.
    void Drop() {
        if (!state)
            return;
        state->Database.reset();
        if (QCoreApplication::instance())
            QCoreApplication::processEvents();
        state.reset();
    }
    // Lets go of the state without freeing it, for a stop that a worker outlived.
    void Abandon() {
        static auto* abandoned = new std::vector<std::unique_ptr<TEngineState>>;
        if (state)
            abandoned->push_back(std::move(state));
    }
    void Reset() {
        Drop();
        make();
    }
    // Makes a fresh state after Drop or Abandon.
    void Renew() {
        if (!state)
            make();
    }

    TRouteDoubles Routes;

private:
    void make() {
        state = std::make_unique<TEngineState>();
        state->GivenRoutes = std::make_shared<TTestRoutes>(*state, Routes);
        // Shared with the clock's copies, which a worker left an abandoned state may still read.
        state->Clock = TEngineClock([c = clock] {
            std::lock_guard<std::mutex> hold(c->Lock);
            return c->Source ? c->Source() : QDateTime::currentDateTime();
        });
    }

    struct TClock {
        std::mutex Lock;
        std::function<QDateTime()> Source;
    };
    std::shared_ptr<TClock> clock = std::make_shared<TClock>();
    std::unique_ptr<TEngineState> state;
};
