#pragma once
// The engine's own routes: each request goes to the room that carries it out. The programs hand an
// object of this class to the engine state at start.
#include "engine/state/EngineRoutes.h"

#include <memory>

struct TEngineState;

class TOwnRoutes : public TEngineRoutes {
public:
    // Engine: the state whose rooms carry the requests out; it keeps these routes.
    explicit TOwnRoutes(TEngineState& Engine) : engine(Engine) {}

    void KvEncode(TEncoder& Encoder, const std::string& Ticket, const THostConnectionPtr& Socket,
                  TMoney Amount, const QDateTime& Date) override;
    void VoidTicket(TEncoder& Encoder, const std::string& Ticket, TMoney Amount, const QDateTime& Date,
                    const THostConnectionPtr& Socket) override;
    std::uint64_t StartCardWriter(TEncoder& Encoder, const std::string& Track2,
                                  const THostConnectionPtr& Socket, bool DupFlag, const tTran* T) override;
    void ProcessWizardCommand(const THostCommand& Command, const THostConnectionPtr& Socket) override;
    std::uint64_t StartLicRead(TEncoder& Encoder, const THostConnectionPtr& Socket,
                               int EncoderIndex) override;
    void StartLicScan(TEncoder& Scanner, const THostConnectionPtr& Socket) override;
    void StartCrossmatch(TEncoder& Scanner, const THostConnectionPtr& Socket) override;
    void PayChange(tTran& T) override;
    void PrintReceipt(const TReceiptValues& Values) override;
    bool StartProgram(const std::string& Program, const std::vector<std::string>& Args) override;
    qint64 StartAgent(const std::string& Program, const std::vector<std::string>& Args) override;

private:
    TEngineState& engine;
};
