#include "KiovaAppProgram.h"

#include "EngineApplication.h"
#include "EngineRun.h"
#include "EngineState.h"
#include "Locations.h"
#include "SettingsStore.h"
#include "SharedObject.h"
#include "Startup.h"
#include "TovyUtils.h"
#include "TraceStuff.h"

#include <QApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <exception>

int KiovaAppProgram(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    TEngineApplication<QApplication> app(argc, argv);
    TEngineState& engine = Engine();
    engine.Terminate = false;

    try {
        TSettingsStore seed;
        CopyToRegistry("kiovahub.INI", "kiovahub", seed, false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kiovaapp: cannot open the settings store: %s\n", e.what());
        return 1;
    }

    engine.ProgramPath = Locations::ProgramPath();
    try {
        StartTrace(Locations::TraceFile("Kiovaapp.txt"), engine.ProgramPath);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kiovaapp: cannot start the trace: %s\n", e.what());
    }

    bool started = false;
    try {
        started = Startup(false);
    } catch (const std::exception& e) {
        TraceDev(std::string("***Exception in Startup: ") + e.what());
        return EndEngineRun(1);
    }

    if (!started) {
        TraceDev("No devices; exiting.");
        return EndEngineRun(0);
    }

    QTimer timer;
    timer.setInterval(100);
    QObject::connect(&timer, &QTimer::timeout, engine.Shared.get(), &TSharedObject::TimerProc);
    timer.start();
    if (!engine.Terminate)
        app.exec();
    timer.stop();
    return EndEngineRun(0);
}
