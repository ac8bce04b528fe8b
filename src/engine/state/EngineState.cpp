#include "engine/state/EngineState.h"

#include "engine/state/OpenWaiters.h"

#include "engine/alerts/AlertAction.h"
#include "engine/alerts/AlertListener.h"
#include "devices/CoinDispenser.h"
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/DatabaseThread.h"
#include "devices/Encoders.h"
#include "support/SettingsStore.h"
#include "engine/SharedObject.h"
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

void ResetEngine() { state.reset(); }

void AbandonEngine() {
    // Kept reachable, never freed: a worker that outlived the stop may still use it.
    static auto* abandoned = new std::vector<std::unique_ptr<TEngineState>>;
    if (state)
        abandoned->push_back(std::move(state));
}

void TraceDev(const std::string& Msg) { TraceWrite(Msg); }

void RequestTerminate() {
    Engine().Terminate = true;
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}
