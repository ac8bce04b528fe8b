/*
 * Runs the engine as a service object. The start handler settles the program path, the routes and
 * the trace, then starts the one-second timer, runs Startup and attaches the shared object's
 * TimerProc to the timer. The stop handler traces the stop and calls ShutdownEngine.
 * RegisteredProgramPath asks the service manager for the registered program and gives "" on any
 * exception. The engine state is held by reference, so it must outlive this object.
 */
#include "service/svcKiovaHub.h"

#include "engine/OwnRoutes.h"
#include "engine/SharedObject.h"
#include "engine/Startup.h"
#include "engine/receipts/Receipt.h"
#include "engine/state/EngineState.h"
#include "engine/tickets/CoinRun.h"
#include "service/control/ServiceInstall.h"
#include "service/control/ServiceManager.h"
#include "support/Locations.h"
#include "support/TovyText.h"
#include "support/TraceStuff.h"

#include <algorithm>
#include <cstdio>
#include <exception>

TsvcKiovaHub::TsvcKiovaHub(TEngineState& Engine) : engine(Engine) {
    setObjectName(kServiceName);
    Timer1.setInterval(1000);
}

std::string RegisteredProgramPath() {
    try {
        TServiceManager manager;
        manager.SetServiceName(kServiceName);
        std::string path = manager.EXEName();
        // Quotes are removed wherever they occur, not only at the two ends, before the trim.
        path.erase(std::remove(path.begin(), path.end(), '"'), path.end());
        return Trim(path);
    } catch (...) {
        return "";
    }
}

void TsvcKiovaHub::ServiceStart(bool& Started) {
    // A program run by hand, or a unit systemd cannot describe, is its own program file.
    std::string path = RegisteredProgramPath();
    engine.ProgramPath = path.empty() ? Locations::ProgramPath() : path;
    // Routes handed in by the caller are kept; only a missing one is replaced with the engine's
    // own.
    if (!engine.GivenRoutes)
        engine.GivenRoutes = std::make_shared<TOwnRoutes>(engine);
    // A trace that cannot start is reported on stderr, and the start goes on without it.
    try {
        StartTrace(Locations::TraceFile("kiovahub.txt"), engine.ProgramPath);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kiovahub: cannot start the trace: %s\n", e.what());
    }

    // The timer starts before Startup, but TimerProc is connected only after Startup returns, so
    // an exception from Startup leaves the timer running with nothing attached.
    Timer1.start();
    Startup(engine, true);
    connect(&Timer1, &QTimer::timeout, engine.Shared.get(), &TSharedObject::TimerProc);

    // Started is true when at least one DeviceList entry is non-null; an empty list, or one of
    // nulls only, gives false.
    Started = std::any_of(engine.DeviceList.begin(), engine.DeviceList.end(),
                          [](const auto& device) { return device != nullptr; });
}

void TsvcKiovaHub::ServiceStop(bool& Stopped) {
    TraceDev("kiovahub terminating...");
    ShutdownEngine(engine);
    Stopped = true;
}

void ShutdownEngine(TEngineState& Engine) {
    // Only a std::exception is caught and traced here, so the stop handler still sets Stopped to
    // true after one.
    try {
        CoinDispenserOffline(Engine);
    } catch (const std::exception& e) {
        TraceDev(std::string("***Exception in ShutdownEngine: ") + e.what());
    }
}
