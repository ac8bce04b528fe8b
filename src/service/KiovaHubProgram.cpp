#include "service/KiovaHubProgram.h"

#include "support/EventThread.h"

#include "engine/EngineApplication.h"
#include "engine/EngineRun.h"
#include "engine/Startup.h"
#include "engine/state/EngineState.h"
#include "service/control/ServiceInstall.h"
#include "service/svcKiovaHub.h"
#include "support/Locations.h"
#include "support/ProgramArguments.h"
#include "support/ProgramLock.h"
#include "support/SettingsStore.h"
#include "support/StopSignal.h"
#include "support/TovyText.h"
#include "support/TraceStuff.h"

#include <QEvent>
#include <QGuiApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

// Only the service's stop ends the service: "TERMINATE!" sets the terminate flag and asks the
// application to quit, which the service ignores.
class TServiceApplication : public TEngineApplication<QGuiApplication> {
public:
    using TEngineApplication<QGuiApplication>::TEngineApplication;
    bool event(QEvent* e) override {
        if (e->type() == QEvent::Quit) {
            TraceWrite("The service goes on: it stops on SIGTERM or SIGINT alone.");
            return true;
        }
        return TEngineApplication<QGuiApplication>::event(e);
    }
};

// The service switches, as "/NAME" or "-NAME", in any case.
bool isSwitch(const std::string& a, const char* name) {
    return a.size() > 1 && (a[0] == '/' || a[0] == '-') && UpperAscii(a.substr(1)) == name;
}

const TProgramUsage kUsage{
    "kiovahub",
    "Runs the kiosk's engine for the devices that need no desktop, in the foreground, until SIGTERM or\n"
    "SIGINT.\n"
    "/INSTALL registers and enables the systemd service svcKiovaHub, /UNINSTALL removes it; /SILENT\n"
    "leaves out the message on success. With the package installed both are refused: the service is\n"
    "the package's.",
    {}};

void reportFailedStart(const std::string& why) {
    TraceAndTell("kiovahub did not start: " + why);
}

// Why a start made no device object: settings that name only the desktop engine's devices are told
// apart, since starting kiovahub again will never serve them.
std::string whyNoDevice(const TEngineState& engine) {
    std::vector<std::string> names;
    if (TSettingsStore* store = engine.Settings.get()) {
        try {
            names = OnlyDesktopDevices(*store);
        } catch (const std::exception&) {
        }
    }
    if (names.empty())
        return "no device object was created.";
    std::string list;
    for (const std::string& name : names)
        list += (list.empty() ? "" : ", ") + name;
    return "no device object was created: every device of the settings (" + list +
           ") is served by kiovaapp, the desktop engine, which runs in the desktop session of a member of "
           "the group kiovahub. kiovahub serves the card reader/encoders, the relay, the LED sign, a "
           "ticket device that does not print, and the coin dispenser.";
}

} // namespace

int KiovaHubProgram(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    bool install = false, uninstall = false, silent = false;
    std::vector<std::string> others, positional;
    for (const std::string& a : ArgumentsOf(argc, argv)) {
        if (isSwitch(a, "INSTALL"))
            install = true;
        else if (isSwitch(a, "UNINSTALL"))
            uninstall = true;
        else if (isSwitch(a, "SILENT"))
            silent = true;
        else
            others.push_back(a);
    }
    if (std::optional<int> code = ReadProgramArguments(kUsage, others, positional))
        return *code;

    // It prints, but has no desktop.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TServiceApplication app(argc, argv);

    if (install)
        return InstallService(Locations::ProgramPath(), silent);
    if (uninstall)
        return UninstallService(silent);

    // Before anything of the kiosk is touched: the trace, the store, the database, the devices.
    TProgramLock lock("kiovahub");
    if (!lock.Held()) {
        std::fprintf(stderr, "kiovahub did not start: %s.\n", lock.Refusal().c_str());
        return 1;
    }

    TEngineState& engine = Engine();
    engine.Terminate = false;
    // Set up first, so that a stop requested during the start-up waits for the event loop.
    TStopSignal stopSignal;
    if (!stopSignal.Installed())
        std::fprintf(stderr, "kiovahub: cannot catch SIGTERM and SIGINT; a stop will skip the stop step.\n");
    TsvcKiovaHub service(engine);

    // A stop that comes while the start-up still runs is carried out once it has returned.
    bool running = false, stopRequested = false, stopping = false;
    auto stop = [&]() {
        if (stopping)
            return;
        stopping = true;
        TraceWrite("Stop requested: " + stopSignal.Cause() + ".");
        std::fprintf(stderr, "kiovahub terminating...\n");
        bool stopped = true;
        service.ServiceStop(stopped);
        if (stopped)
            QCoreApplication::exit(0);
    };
    QObject::connect(&stopSignal, &TStopSignal::Received, &service, [&]() {
        if (running)
            stop();
        else
            stopRequested = true;
    });

    // The engine is freed once its workers have ended (else the process ends there).
    auto endRun = [&engine](int Code) {
        const int code = EndEngineRun(engine, Code);
        ResetEngine();
        return code;
    };
    bool started = false;
    try {
        service.ServiceStart(started);
    } catch (const std::exception& e) {
        service.Timer1.stop();
        reportFailedStart(e.what());
        return endRun(1);
    }
    if (!started) {
        service.Timer1.stop();
        reportFailedStart(whyNoDevice(engine));
        return endRun(1);
    }
    TraceAndTell("kiovahub started.");
    TellMachineKeyTrouble(engine.Settings.get(), "kiovahub");
    running = true;
    if (stopRequested)
        QMetaObject::invokeMethod(&service, stop, Qt::QueuedConnection);

    HoldTraceBetweenWaits();
    int code = app.exec();
    service.Timer1.stop();
    const int ended = endRun(code);
    TraceAndTell("kiovahub stopped.");
    return ended;
}
