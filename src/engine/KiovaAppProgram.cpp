/*
 * Runs kiovaapp from its arguments to its exit code in a fixed order: the argument check, the
 * per-root lock, the application object and stop signal, seeding the settings store, routes and
 * trace, the start-up, and then a 100 ms timer with the event loop. Every path from the start-up
 * attempt onward leaves through endRun, which stops the engine's threads before the state is
 * freed.
 */
#include "engine/KiovaAppProgram.h"

#include "engine/EngineApplication.h"
#include "engine/EngineRun.h"
#include "engine/OwnRoutes.h"
#include "engine/SharedObject.h"
#include "engine/Startup.h"
#include "engine/receipts/Receipt.h"
#include "engine/state/EngineState.h"
#include "support/EventThread.h"
#include "support/Locations.h"
#include "support/ProgramArguments.h"
#include "support/ProgramLock.h"
#include "support/SettingsStore.h"
#include "support/StopSignal.h"
#include "support/TovyUtils.h"
#include "support/TraceStuff.h"

#include <QApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <exception>
#include <vector>

namespace {

const TProgramUsage kUsage{
    "kiovaapp",
    "Runs the kiosk's engine for the devices that need the desktop, and its alerts, until\n"
    "\"TERMINATE!\", SIGTERM or SIGINT.",
    {}};

} // namespace

int KiovaAppProgram(int argc, char** argv) {
    // A write to a host that has closed its end then fails with an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> positional;
    // A value means the arguments were answered or refused, and it is the exit code to return.
    if (std::optional<int> code = ReadProgramArguments(kUsage, ArgumentsOf(argc, argv), positional))
        return *code;

    // Before anything of the kiosk is touched: the store, the trace, the database, the devices.
    TProgramLock lock("kiovaapp");
    // This goes to stderr because the trace has not started yet.
    if (!lock.Held()) {
        std::fprintf(stderr, "kiovaapp did not start: %s.\n", lock.Refusal().c_str());
        return 1;
    }

    TEngineApplication<QApplication> app(argc, argv);
    TEngineState& engine = Engine();
    engine.Terminate = false;
    // Set up before the start-up, so that a stop requested meanwhile waits for the event loop.
    TStopSignal stopSignal;
    if (!stopSignal.Installed())
        std::fprintf(stderr,
                     "kiovaapp: cannot catch SIGTERM and SIGINT; a stop will not end the run cleanly.\n");

    try {
        TSettingsStore seed;
        CopyToRegistry("kiovahub.INI", "kiovahub", seed, false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kiovaapp did not start: cannot open the settings store: %s\n", e.what());
        return 1;
    }

    engine.ProgramPath = Locations::ProgramPath();
    engine.GivenRoutes = std::make_shared<TOwnRoutes>(engine);
    try {
        StartTrace(Locations::TraceFile("Kiovaapp.txt"), engine.ProgramPath);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kiovaapp: cannot start the trace: %s\n", e.what());
    }

    // A stop that comes while the start-up still runs ends the run once it has returned.
    QObject::connect(&stopSignal, &TStopSignal::Received, &app, [&engine, &stopSignal]() {
        // Any signal after the first is ignored, so the stop is requested and announced only once.
        if (engine.Terminate)
            return;
        TraceAndTell("kiovaapp terminating...");
        RequestTerminate(engine, stopSignal.Cause());
    });

    // The engine is freed once its workers have ended (else the process ends there).
    auto endRun = [&engine](int Code) {
        const int code = EndEngineRun(engine, Code);
        // This is reached only when EndEngineRun returned. When workers outlived the bound, it has
        // already ended the process without freeing the state.
        ResetEngine();
        return code;
    };
    bool started = false;
    try {
        started = Startup(engine, false);
    } catch (const std::exception& e) {
        TraceDev(std::string("***Exception in Startup: ") + e.what());
        TraceAndTell(std::string("kiovaapp did not start: ") + e.what());
        // Even a failed start-up goes through endRun, so whatever it built is stopped before exit
        // code 1.
        return endRun(1);
    }

    if (!started) {
        TraceAndTell("No devices; exiting.");
        return endRun(0);
    }
    TraceAndTell("kiovaapp started.");
    TellMachineKeyTrouble(engine.Settings.get(), "kiovaapp");

    QTimer timer;
    timer.setInterval(100);
    // Each tick runs TimerProc in the event thread; it does the heartbeat, the database refresh
    // and retry, and the serial line reopen.
    QObject::connect(&timer, &QTimer::timeout, engine.Shared.get(), &TSharedObject::TimerProc);
    timer.start();
    HoldTraceBetweenWaits();
    // A stop received during the start-up has already set Terminate, so the loop is skipped and
    // the run ends at once.
    if (!engine.Terminate)
        app.exec();
    timer.stop();
    const int ended = endRun(0);
    TraceAndTell("kiovaapp stopped.");
    return ended;
}
