#include "KiovaHubProgram.h"

#include "EngineApplication.h"
#include "EngineRun.h"
#include "EngineState.h"
#include "Locations.h"
#include "ServiceInstall.h"
#include "StopSignal.h"
#include "TovyText.h"
#include "svcKiovaHub.h"

#include <QEvent>
#include <QGuiApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

// Only the service's stop ends the service: "TERMINATE!" sets the terminate flag and asks the
// application to quit, which the service ignores.
class TServiceApplication : public TEngineApplication<QGuiApplication> {
public:
    using TEngineApplication<QGuiApplication>::TEngineApplication;
    bool event(QEvent* e) override {
        if (e->type() == QEvent::Quit)
            return true;
        return TEngineApplication<QGuiApplication>::event(e);
    }
};

// A switch as "/NAME" or "-NAME", in any case.
bool hasSwitch(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() > 1 && (a[0] == '/' || a[0] == '-') && UpperAscii(a.substr(1)) == name)
            return true;
    }
    return false;
}

void reportFailedStart(const std::string& why) {
    TraceDev("kiovahub did not start: " + why);
    std::fprintf(stderr, "kiovahub did not start: %s\n", why.c_str());
}

} // namespace

int KiovaHubProgram(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // It prints, but has no desktop.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TServiceApplication app(argc, argv);

    bool silent = hasSwitch(argc, argv, "SILENT");
    if (hasSwitch(argc, argv, "INSTALL"))
        return InstallService(Locations::ProgramPath(), silent);
    if (hasSwitch(argc, argv, "UNINSTALL"))
        return UninstallService(silent);

    Engine().Terminate = false;
    // Set up first, so that a stop requested during the start-up waits for the event loop.
    TStopSignal stopSignal;
    if (!stopSignal.Installed())
        std::fprintf(stderr, "kiovahub: cannot catch SIGTERM; a stop will skip the stop step.\n");
    TsvcKiovaHub service;

    bool started = false;
    try {
        service.ServiceStart(started);
    } catch (const std::exception& e) {
        service.Timer1.stop();
        reportFailedStart(e.what());
        return EndEngineRun(1);
    }
    if (!started) {
        service.Timer1.stop();
        reportFailedStart("no device object was created.");
        return EndEngineRun(1);
    }

    bool stopping = false;
    QObject::connect(&stopSignal, &TStopSignal::Received, &service, [&]() {
        if (stopping)
            return;
        stopping = true;
        bool stopped = true;
        service.ServiceStop(stopped);
        if (stopped)
            QCoreApplication::exit(0);
    });
    int code = app.exec();
    service.Timer1.stop();
    return EndEngineRun(code);
}
