#pragma once
// The real kiovahub program as a process on a private root, stopped the way systemd stops it.
#include "ProgramRun.h"
#include "TestRoot.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <csignal>
#include <map>
#include <string>

class ServiceRun {
public:
    ServiceRun(const std::string& root, const QStringList& args = {},
               const std::map<std::string, std::string>& env = {}) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("KIOVAHUB_ROOT", QString::fromStdString(root));
        e.insert("XDG_RUNTIME_DIR", QString::fromStdString(root + "/run"));
        for (const auto& [k, v] : env)
            e.insert(QString::fromStdString(k), QString::fromStdString(v));
        process.setProcessEnvironment(e);
        process.start(QString::fromStdString(BinDir() + "/kiovahub"), args);
        process.waitForStarted(10000);
    }
    // A test ends the service it started and checks how it ended, as with ProgramRun.
    ~ServiceRun() { CheckProgramEnded(process, "kiovahub", endChecked); }
    ServiceRun(const ServiceRun&) = delete;
    ServiceRun& operator=(const ServiceRun&) = delete;

    // systemd's stop: SIGTERM.
    void stop() { process.terminate(); }
    // A crash: SIGKILL.
    void kill() { process.kill(); }
    // Another signal (SIGINT: Ctrl-C at a terminal).
    void signal(int Signal) {
        if (process.processId() > 0)
            ::kill(static_cast<pid_t>(process.processId()), Signal);
    }
    bool waitForExit(int ms) {
        return process.state() == QProcess::NotRunning || process.waitForFinished(ms);
    }
    bool running() const { return process.state() != QProcess::NotRunning; }
    // The exit code; -1 when the process died of a signal.
    int exitCode() {
        endChecked = process.state() == QProcess::NotRunning;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    std::string out() { return process.readAllStandardOutput().toStdString(); }
    std::string err() { return process.readAllStandardError().toStdString(); }

private:
    QProcess process;
    bool endChecked = false;
};
