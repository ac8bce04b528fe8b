// The real kiovaapp serving a device whose host sits on a serial line, played by kiovasim in host mode.
#include "ProgramRun.h"
#include "TestRoot.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

// kiovasim's standard output until it holds `until`.
std::string readUntil(QProcess& p, const std::string& until, int ms = 10000) {
    std::string got;
    QElapsedTimer t;
    t.start();
    while (got.find(until) == std::string::npos && t.elapsed() < ms) {
        p.waitForReadyRead(100);
        got += p.readAllStandardOutput().toStdString();
    }
    return got;
}

} // namespace

TEST(SerialHost, HostOnKiovasimIsAnsweredOnTheLineAndEndsTheEngine) {
    TestRoot root;
    QProcess sim;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KIOVAHUB_ROOT", QString::fromStdString(root.path()));
    sim.setProcessEnvironment(env);
    sim.start(QString::fromStdString(BinDir() + "/kiovasim"), {"host", "--com", "7", "--linger", "-1"});
    ASSERT_TRUE(sim.waitForStarted(10000));
    QElapsedTimer t;
    t.start();
    while (!std::filesystem::exists(root.at("/dev/kiovahub/COM7")) && t.elapsed() < 10000)
        QThread::msleep(20);
    ASSERT_TRUE(std::filesystem::exists(root.at("/dev/kiovahub/COM7")))
        << sim.readAllStandardError().toStdString();

    root.writeSeed("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=10\r\nPrintFlag=1\r\n"
                   "[Port1]\r\nType=comm\r\nPort=7\r\nBaud=9600\r\nData=8\r\nParity=2\r\n");
    ProgramRun app("kiovaapp", root.path());

    sim.write("ENCODE PAYMENT_NBR=<1>!\n");
    sim.waitForBytesWritten(5000);
    EXPECT_EQ(readUntil(sim, "\r\n"), "FAILED\r\n") << app.output();

    sim.write("TERMINATE!\n");
    sim.waitForBytesWritten(5000);
    ASSERT_TRUE(app.waitForExit(10000)) << app.output() << root.read("/var/log/kiovahub/Kiovaapp.txt");
    EXPECT_EQ(app.exitCode(), 0);
    std::string trace = root.read("/var/log/kiovahub/Kiovaapp.txt");
    EXPECT_NE(trace.find("Opening port COM7"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Could not open COM7"), std::string::npos) << trace;

    // kiovasim ends on SIGTERM and takes its link away.
    sim.terminate();
    ASSERT_TRUE(sim.waitForFinished(5000));
    EXPECT_EQ(sim.exitCode(), 0);
    EXPECT_FALSE(std::filesystem::exists(root.at("/dev/kiovahub/COM7")));
}
