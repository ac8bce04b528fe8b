// Receipts handed to a real print system: a private cupsd (its own folders and socket, one queue that
// takes jobs and one that refuses them), a print system that is not running, and one that takes the
// connection and never answers. The engine reaches each through CUPS_SERVER, as any CUPS client does.
#include "EngineFixture.h"
#include "EnvGuard.h"
#include "TestRoutes.h"
#include "engine/EngineRun.h"
#include "engine/receipts/Receipt.h"
#include "engine/state/EngineRoutes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace {

TReceiptValues receipt(const std::string& printer, const std::string& number = "123456") {
    return {{"BARCODE", "1234567890"}, {"RECEIPT_NBR", number}, {"AMT_REQ", "12.34"}, {"PRINTER", printer}};
}

// A cupsd of the test's own, on a socket in Folder. Started() is false, with Why(), where cupsd is not
// installed or does not come up.
class PrivateCupsd {
public:
    explicit PrivateCupsd(const std::string& Folder) : folder(Folder) {
        const QString cupsd =
            QStandardPaths::findExecutable("cupsd", {"/usr/sbin", "/sbin", "/usr/local/sbin"});
        if (cupsd.isEmpty()) {
            why = "cupsd is not installed (Debian package cups)";
            return;
        }
        for (const char* sub : {"spool", "cache", "state", "log", "tmp"})
            std::filesystem::create_directories(folder + "/" + sub);
        write("cupsd.conf", "Listen " + Socket() +
                                "\nLogLevel warn\nBrowsing No\nDefaultAuthType None\n"
                                "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n");
        write("cups-files.conf", "ServerRoot " + folder + "\nCacheDir " + folder + "/cache\nStateDir " +
                                     folder + "/state\nRequestRoot " + folder + "/spool\nTempDir " + folder +
                                     "/tmp\nAccessLog " + folder + "/log/access_log\nErrorLog " + folder +
                                     "/log/error_log\nPageLog " + folder + "/log/page_log\nFileDevice Yes\n");
        // Raw queues on /dev/null: "Receipts" takes jobs, "Refusing" is set to reject them.
        write("printers.conf",
              "<Printer Receipts>\nState Idle\nAccepting Yes\nDeviceURI file:///dev/null\n</Printer>\n"
              "<Printer Refusing>\nState Idle\nAccepting No\nDeviceURI file:///dev/null\n</Printer>\n");
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(cupsd, {"-f", "-c", QString::fromStdString(folder + "/cupsd.conf"), "-s",
                              QString::fromStdString(folder + "/cups-files.conf")});
        if (!process.waitForStarted(10000)) {
            why = "cupsd did not start: " + process.errorString().toStdString();
            return;
        }
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20000 && process.state() == QProcess::Running) {
            QLocalSocket probe;
            probe.connectToServer(QString::fromStdString(Socket()));
            if (probe.waitForConnected(500)) {
                started = true;
                return;
            }
            QThread::msleep(50);
        }
        process.waitForFinished(100);
        why = "cupsd did not come up: " + process.readAll().toStdString() +
              ReadWholeFile(folder + "/log/error_log");
    }
    ~PrivateCupsd() {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(10000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
    }
    bool Started() const { return started; }
    const std::string& Why() const { return why; }
    std::string Socket() const { return folder + "/cups.sock"; }

private:
    void write(const std::string& name, const std::string& text) {
        std::ofstream(folder + "/" + name) << text;
    }
    std::string folder, why;
    QProcess process;
    bool started = false;
};

class ReceiptPrintSystemTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        seed("[Settings]\r\nDevices=0\r\n");
        engine().ProgramPath = root.at("/opt/kiovahub/kiovaapp");
        root.write("/opt/kiovahub/receipt.txt", "Receipt %receipt%\r\n");
    }
    void TearDown() override {
        cupsServer.reset();
        EngineFixture::TearDown();
    }
    // A CUPS client reads CUPS_SERVER once per thread: the receipt goes through the engine's route,
    // whose worker is a thread of its own, as at a kiosk.
    void useServer(const std::string& server) {
        cupsServer.reset();
        cupsServer.emplace("CUPS_SERVER", server);
    }
    void print(const TReceiptValues& values) {
        engine().Routes().PrintReceipt(values);
        ASSERT_TRUE(Workers::WaitForAll(60000, "receipt printer"));
    }
    QStringList spooled() const {
        return QDir(QString::fromStdString(root.at("/var/spool/kiovahub/receipts")))
            .entryList(QDir::Files, QDir::Name);
    }
    std::optional<EnvGuard> cupsServer;
};

} // namespace

struct PrintCase {
    const char* printer;
    const char* traced; // the line the receipt leaves
    bool error;         // traced as an error
    bool spooledAsPdf;  // the receipt went to the kiosk's own "PDF" printer instead
};
void PrintTo(const PrintCase& c, std::ostream* os) {
    *os << c.printer;
}

class ReceiptOnCupsd : public ReceiptPrintSystemTest, public ::testing::WithParamInterface<PrintCase> {};

TEST_P(ReceiptOnCupsd, TheQueuesAnswerIsTraced) {
    const PrintCase c = GetParam();
    PrivateCupsd cupsd(root.at("/cups"));
    if (!cupsd.Started())
        GTEST_SKIP() << "no private print server: " << cupsd.Why();
    useServer(cupsd.Socket());

    print(receipt(c.printer));
    const std::string t = trace();
    EXPECT_NE(t.find(c.traced), std::string::npos) << t;
    EXPECT_EQ(t.find("Error: ") != std::string::npos, c.error) << t;
    EXPECT_EQ(spooled().size(), c.spooledAsPdf ? 1u : 0u) << t;
    EXPECT_TRUE(QDir(QString::fromStdString(Locations::ExchangeDir())).entryList(QDir::Files).isEmpty())
        << "the page handed to the print system is not left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Queues, ReceiptOnCupsd,
    ::testing::Values(
        PrintCase{"Receipts", "Receipt sent to printer Receipts as job ", false, false},
        PrintCase{
            "Refusing",
            "Error: printer Refusing did not take receipt 123456: Destination \"Refusing\" is not accepting "
            "jobs.",
            true, false},
        PrintCase{"Gone", "Error: printer Gone is not there; receipt 123456 goes to PDF.", true, true}),
    [](const auto& info) { return std::string(info.param.printer); });

// The print system is down when the first receipt comes: the site's printer is named in an error, and
// the receipt is kept by the kiosk's own printer.
TEST_F(ReceiptPrintSystemTest, APrintSystemThatIsDownLeavesTheConfiguredPrinterMissing) {
    useServer(root.at("/nothing-listens.sock"));
    print(receipt("Receipts"));
    EXPECT_TRUE(traced("Error: printer Receipts is not there; receipt 123456 goes to PDF.")) << trace();
    EXPECT_EQ(spooled().size(), 1u) << trace();
}

// A print system that takes the connection and never answers holds the receipt printer's worker past
// the stop's bound: the stop names the receipts that were not printed.
TEST_F(ReceiptPrintSystemTest, AStopThatAStuckPrintSystemOutlivesNamesTheReceiptsNotPrinted) {
    auto stuck = std::make_unique<QLocalServer>();
    const QString name = QString::fromStdString(root.at("/stuck.sock"));
    ASSERT_TRUE(stuck->listen(name)) << stuck->errorString().toStdString();
    useServer(name.toStdString());

    engine().Routes().PrintReceipt(receipt("Receipts", "000101"));
    engine().Routes().PrintReceipt(receipt("Receipts", "000102"));
    // The worker has reached the print system.
    QElapsedTimer t;
    t.start();
    while (!stuck->hasPendingConnections() && t.elapsed() < 20000)
        stuck->waitForNewConnection(100);
    ASSERT_TRUE(stuck->hasPendingConnections()) << trace();

    EXPECT_FALSE(StopEngine(engine(), 300));
    EXPECT_TRUE(
        traced("Error: the print system did not answer before the stop; receipt(s) not printed: 000101, "
               "000102."))
        << trace();

    // The print system goes away; the worker gives up on it and ends.
    while (QLocalSocket* c = stuck->nextPendingConnection())
        c->abort();
    stuck.reset();
    std::filesystem::remove(name.toStdString());
    EXPECT_TRUE(Workers::WaitForAll(60000, "receipt printer")) << trace();
}
