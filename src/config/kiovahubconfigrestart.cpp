// After a save: KiovaApp is told to exit and started again from the tool's folder, and the service is
// offered for installation, restart or start.
#include "config/kiovahubconfigmain.h"

#include "config/DialogPrompts.h"
#include "fetch/FetchThread.h"
#include "service/control/ServiceInstall.h"
#include "service/control/ServiceManager.h"
#include "support/Locations.h"
#include "support/Processlist.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

namespace {

// The name looked up among running processes and also the file name appended to ProgramFolder,
// which therefore has to end with a path separator for the result to be a path inside that folder.
const char* const kKiovaApp = "kiovaapp";
const char* const kServiceProgram = "kiovahub";

bool IsFile(const std::string& Path) {
    return QFileInfo(QString::fromStdString(Path)).isFile();
}

// Starts a program by its full path, on its own; false when it could not be started.
bool StartProgram(const std::string& Path, const QStringList& Args) {
    return QProcess::startDetached(QString::fromStdString(Path), Args);
}

// The hourglass over the application while a wait runs, put back whatever happens.
struct TAppWaitCursor {
    // Qt keeps override cursors on a stack, so each constructor's push is matched by the
    // destructor's pop, even when the wait is left by an exception.
    TAppWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TAppWaitCursor() { QApplication::restoreOverrideCursor(); }
};

} // namespace

void TfrmKiovaConfig::RestartKiovaApp() {
    TDialogPrompts& ask = DialogPrompts();
    const QString caption = windowTitle();

    const std::string program = ProgramFolder + kKiovaApp;
    TProcessList processes;
    if (processes.FindByName(kKiovaApp)) {
        if (!ask.AskYesNo(this, caption, QStringLiteral("OK to restart kiovaapp?")))
            return;
        // When KiovaAppPort is 0 no TERMINATE! message is sent, so the wait below ends early only
        // if the process exits on its own.
        if (KiovaAppPort != 0)
            TFetchThread::Create("127.0.0.1", KiovaAppPort, "TERMINATE!", nullptr, nullptr, 0, nullptr, "",
                                 nullptr, false, "!", "");
    } else {
        // A kiosk may run without the desktop engine on purpose: it is started only when wanted.
        if (!ask.AskYesNo(this, caption,
                          QStringLiteral("Did not detect kiovaapp running. Start it now (") +
                              QString::fromStdString(program) + QStringLiteral(")?")))
            return;
    }

    // Wait for it to end, keeping the window alive.
    QElapsedTimer waited;
    waited.start();
    // The list has not been refreshed since the check above, so this repeats its answer; when
    // kiovaapp was not running, the loop is skipped and it is started at once.
    bool found = processes.FindByName(kKiovaApp) != nullptr;
    while (found && waited.elapsed() < KiovaAppWaitMs) {
        // Polls every 200 ms; a KiovaAppWaitMs of 5000, for example, gives about 25 looks at the
        // process list.
        QThread::msleep(200);
        processes.Refresh();
        found = processes.FindByName(kKiovaApp) != nullptr;
        QCoreApplication::processEvents();
    }

    if (found) {
        ask.Show(
            this, caption,
            QStringLiteral("Could not terminate kiovaapp. Please end its process (with the system monitor, "
                           "or kill and its process id) and start it again as ") +
                QString::fromStdString(program) + QLatin1Char('.'),
            TPromptIcon::Warning);
        return;
    }
    if (!StartProgram(program, {}))
        ask.Show(this, caption,
                 QStringLiteral("Could not start ") + QString::fromStdString(program) + QLatin1Char('.'),
                 TPromptIcon::Warning);
}

// Copies the service program from ProgramFolder into the install folder only when no copy is there
// yet, then runs the installed copy with /INSTALL; each failed step returns without a message.
void TfrmKiovaConfig::InstallService() {
    const std::string installed = Locations::InstallDir() + kServiceProgram;
    if (!IsFile(installed)) {
        const std::string own = ProgramFolder + kServiceProgram;
        if (!IsFile(own))
            return;
        if (!Locations::MakePath(Locations::InstallDir()))
            return;
        const QString from = QString::fromStdString(own), to = QString::fromStdString(installed);
        // QFile::copy does not overwrite an existing file, so the destination is removed first.
        QFile::remove(to);
        if (!QFile::copy(from, to))
            return;
        // The copy takes the source's permissions so that it stays executable.
        QFile::setPermissions(to, QFile::permissions(from));
    }
    StartProgram(installed, {QStringLiteral("/INSTALL")});
}

void TfrmKiovaConfig::ServiceSteps() {
    TDialogPrompts& ask = DialogPrompts();
    const QString caption = windowTitle();

    TServiceManager service;
    service.SetServiceName(kServiceName);
    bool installed = false;
    bool running = false;
    try {
        // State throws when the service cannot be queried, which is taken as not installed;
        // installed is set only once the call returns.
        running = service.State() == svcRunning;
        installed = true;
    } catch (const std::exception&) {
        installed = false;
    }
    // Under a private root the machine's service is none of this tool's business.
    if (!service.Refusal().empty()) {
        ask.Show(this, caption, QString::fromStdString(service.Refusal()), TPromptIcon::Warning);
        return;
    }

    if (!installed) {
        if (ask.AskYesNo(this, caption,
                         QStringLiteral("Service is not installed. Would you like to install it now?"))) {
            InstallService();
            // Set whatever InstallService managed, so the start offer below follows the install;
            // running stays false.
            installed = true;
        }
    } else if (running) {
        if (ask.AskYesNo(this, caption,
                         QStringLiteral("Service is already running. Would you like to restart it?"))) {
            service.StopService();
            bool stopped = false;
            {
                // The hourglass covers only the stop wait, which polls every 100 ms for up to
                // ServiceStopWaitMs with no event processing.
                TAppWaitCursor hourglass;
                QElapsedTimer since;
                since.start();
                stopped = service.State() == svcStopped;
                while (!stopped && since.elapsed() < ServiceStopWaitMs) {
                    QThread::msleep(100);
                    stopped = service.State() == svcStopped;
                }
            }
            if (!stopped)
                ask.Show(this, caption, QStringLiteral("Could not stop the service."), TPromptIcon::Warning);
            else
                service.StartService();
        }
    }

    // Reached after an install or for a stopped service; after a restart running is still true, so
    // this question is not asked.
    if (installed && !running) {
        if (ask.AskYesNo(this, caption,
                         QStringLiteral("Service is not running. Would you like to start it now?"))) {
            // The service name is cleared and set again before State is read; StartService runs
            // only when that read gives svcStopped, not for any other state.
            service.SetServiceName("");
            service.SetServiceName(kServiceName);
            if (service.State() == svcStopped)
                service.StartService();
        }
    }
}
