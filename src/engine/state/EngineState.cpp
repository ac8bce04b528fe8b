#include "engine/state/EngineState.h"

#include "engine/state/OpenWaiters.h"

#include "devices/CoinDispenser.h"
#include "devices/Encoders.h"
#include "engine/alerts/AlertAction.h"
#include "engine/alerts/AlertListener.h"
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/DatabaseThread.h"
#include "engine/state/EngineRoutes.h"
#include "support/SettingsStore.h"
#include "support/TraceStuff.h"

#include <QCoreApplication>

TEngineState::TEngineState() = default;
TEngineState::~TEngineState() {
    // The database thread ends first: its requests hold what they use by copy, but not past the run.
    Database.reset();
    // The handlers go next, so that closing the listeners' connections calls none of them.
    Shared.reset();
    PortList.clear();
    DeviceList.clear();
    CoinDispenser.reset();
    AlertListener.reset();
    AlertActions.clear();
    Settings.reset();
}

TMailLink TEngineState::AlertMailLink() const {
    TMailLink link;
    link.Server = MailServer;
    link.Login = MailLogin;
    link.Password = MailPassword;
    return link;
}

bool TEngineState::StartProgram(const std::string& Program, const std::vector<std::string>& Args) const {
    return Routes().StartProgram(Program, Args);
}

TEngineRoutes& TEngineState::Routes() const {
    static TNoRoutes none;
    return GivenRoutes ? *GivenRoutes : none;
}

void TEngineState::StopEngine(const std::string& Cause) const {
    RequestTerminate(*this, Cause);
}

TEncoder* TEngineState::Device(int index) const {
    if (index < 0 || index >= DeviceCount())
        return nullptr;
    return DeviceList[static_cast<size_t>(index)].get();
}

namespace {
std::unique_ptr<TEngineState> state;
}

TEngineState& Engine() {
    if (!state)
        state = std::make_unique<TEngineState>();
    return *state;
}

void ResetEngine() {
    state.reset();
}

void AbandonEngine() {
    // Kept reachable, never freed: a worker that outlived the stop may still use it.
    static auto* abandoned = new std::vector<std::unique_ptr<TEngineState>>;
    if (state)
        abandoned->push_back(std::move(state));
}

void RequestTerminate(const TEngineState& Engine, const std::string& Cause) {
    TraceWrite("Terminate requested: " + Cause + ".");
    Engine.Terminate = true;
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}
