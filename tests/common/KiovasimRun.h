#pragma once
// kiovasim as a process under a test's root, playing a device or a host on the serial line it links
// as COM<n> (its "--com" argument). The test waits for the link before it starts what opens the line.
// A simulator still running at the end is ended with SIGTERM and must end cleanly; one that ended by
// itself was checked by its test.
#include "PumpUntil.h"
#include "TestRoot.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

class KiovasimRun {
public:
    KiovasimRun(const TestRoot& root, const QStringList& args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KIOVAHUB_ROOT", QString::fromStdString(root.path()));
        process.setProcessEnvironment(env);
        process.start(QString::fromStdString(BinDir() + "/kiovasim"), args);
        process.waitForStarted(10000);
        const int com = args.indexOf("--com");
        if (com < 0 || com + 1 >= args.size())
            return;
        const std::string link = root.at("/dev/kiovahub/COM" + args[com + 1].toStdString());
        linked = PumpUntil([&] { return std::filesystem::exists(link); }, 10000);
    }
    ~KiovasimRun() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            ADD_FAILURE() << "kiovasim did not end on SIGTERM";
            process.kill();
            process.waitForFinished(5000);
            return;
        }
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << "kiovasim crashed";
        EXPECT_EQ(process.exitCode(), 0) << err();
    }
    KiovasimRun(const KiovasimRun&) = delete;
    KiovasimRun& operator=(const KiovasimRun&) = delete;

    // Standard output until it holds `until` or ms pass.
    std::string outUntil(const std::string& until, int ms = 10000) {
        readWhile([&] { return out.find(until) == std::string::npos; }, ms);
        return out;
    }
    // Standard output until it holds n lines or ms pass.
    std::string outLines(long n, int ms = 10000) {
        readWhile([&] { return std::count(out.begin(), out.end(), '\n') < n; }, ms);
        return out;
    }
    // Standard error that came so far, taken.
    std::string err() { return process.readAllStandardError().toStdString(); }
    // Standard error until it holds `until` or ms pass.
    std::string errUntil(const std::string& until, int ms = 5000) {
        QElapsedTimer t;
        t.start();
        while (errText.find(until) == std::string::npos && t.elapsed() < ms) {
            process.waitForReadyRead(100);
            errText += err();
        }
        return errText;
    }

    QProcess process;
    bool linked = false;
    std::string out;
    std::string errText;

private:
    template <class More> void readWhile(More more, int ms) {
        QElapsedTimer t;
        t.start();
        while (more() && t.elapsed() < ms) {
            process.waitForReadyRead(100);
            out += process.readAllStandardOutput().toStdString();
        }
    }
};
