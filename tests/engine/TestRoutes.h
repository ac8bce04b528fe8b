#pragma once
// The routes the tests hand to the engine: each request goes the engine's own way unless a test puts a
// double in its field, as in `Routes().KvEncode = [&](...) {...};`. RestoreEngineRoutes() takes every
// double away; HandInTestRoutes() gives a fresh engine state these routes.
#include "engine/OwnRoutes.h"
#include "engine/state/EngineState.h"

#include <functional>
#include <memory>
#include <optional>

struct TRouteDoubles {
    std::function<void(TEncoder&, const std::string&, const THostConnectionPtr&, TMoney, const QDateTime&)>
        KvEncode;
    std::function<void(TEncoder&, const std::string&, TMoney, const QDateTime&, const THostConnectionPtr&)>
        VoidTicket;
    std::function<std::uint64_t(TEncoder&, const std::string&, const THostConnectionPtr&, bool, const tTran*)>
        StartCardWriter;
    std::function<void(const std::string&, const THostConnectionPtr&)> ProcessWizardCommand;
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

// The doubles in force for this test program.
inline TRouteDoubles& Routes() {
    static TRouteDoubles doubles;
    return doubles;
}

inline void RestoreEngineRoutes() {
    Routes() = TRouteDoubles{};
}

class TTestRoutes : public TOwnRoutes {
public:
    void KvEncode(TEncoder& E, const std::string& Ticket, const THostConnectionPtr& S, TMoney A,
                  const QDateTime& D) override {
        if (auto& f = Routes().KvEncode)
            return f(E, Ticket, S, A, D);
        TOwnRoutes::KvEncode(E, Ticket, S, A, D);
    }
    void VoidTicket(TEncoder& E, const std::string& Ticket, TMoney A, const QDateTime& D,
                    const THostConnectionPtr& S) override {
        if (auto& f = Routes().VoidTicket)
            return f(E, Ticket, A, D, S);
        TOwnRoutes::VoidTicket(E, Ticket, A, D, S);
    }
    std::uint64_t StartCardWriter(TEncoder& E, const std::string& Track2, const THostConnectionPtr& S,
                                  bool Dup, const tTran* T) override {
        if (auto& f = Routes().StartCardWriter)
            return f(E, Track2, S, Dup, T);
        return TOwnRoutes::StartCardWriter(E, Track2, S, Dup, T);
    }
    void ProcessWizardCommand(const std::string& C, const THostConnectionPtr& S) override {
        if (auto& f = Routes().ProcessWizardCommand)
            return f(C, S);
        TOwnRoutes::ProcessWizardCommand(C, S);
    }
    std::uint64_t StartLicRead(TEncoder& E, const THostConnectionPtr& S, int Index) override {
        if (auto& f = Routes().StartLicRead)
            return f(E, S, Index);
        return TOwnRoutes::StartLicRead(E, S, Index);
    }
    void StartLicScan(TEncoder& E, const THostConnectionPtr& S) override {
        if (auto& f = Routes().StartLicScan)
            return f(E, S);
        TOwnRoutes::StartLicScan(E, S);
    }
    void StartCrossmatch(TEncoder& E, const THostConnectionPtr& S) override {
        if (auto& f = Routes().StartCrossmatch)
            return f(E, S);
        TOwnRoutes::StartCrossmatch(E, S);
    }
    void PayChange(tTran& T) override {
        if (auto& f = Routes().PayChange)
            return f(T);
        TOwnRoutes::PayChange(T);
    }
    void PrintReceipt(const TReceiptValues& V) override {
        if (auto& f = Routes().PrintReceipt)
            return f(V);
        TOwnRoutes::PrintReceipt(V);
    }
    bool StartProgram(const std::string& P, const std::vector<std::string>& A) override {
        if (auto& f = Routes().StartProgram)
            return f(P, A);
        return TOwnRoutes::StartProgram(P, A);
    }
    qint64 StartAgent(const std::string& P, const std::vector<std::string>& A) override {
        if (auto& f = Routes().StartAgent)
            return f(P, A);
        return TOwnRoutes::StartAgent(P, A);
    }
    TLicWaits LicWaits() override { return Routes().LicWaits.value_or(TOwnRoutes::LicWaits()); }
    std::chrono::milliseconds OpenPause() override {
        return Routes().OpenPause.value_or(TOwnRoutes::OpenPause());
    }
};

inline void HandInTestRoutes() {
    Engine().GivenRoutes = std::make_shared<TTestRoutes>();
}
