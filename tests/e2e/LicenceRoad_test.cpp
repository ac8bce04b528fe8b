// The licence road end to end: a host's READ to the real kiovaapp, which starts the real E-Seek agent,
// which reads kiovasim playing the E-Seek reader. Made-up licences in the shapes real readers deliver,
// each sent only once the agent waits for the reader, a few bytes at a time as a serial line brings
// them; the answer is timed from the reader's last byte.
#include "../agents/LicenceSamples.h"
#include "BusyLoops.h"
#include "Occurrences.h"
#include "ProgramRun.h"
#include "PumpUntil.h"
#include "TestPort.h"
#include "TestRoot.h"
#include "TraceFiles.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace {

const char* kAgentTrace = "/var/log/kiovahub/pelvana.txt";
constexpr int kCom = 31;
// Far below the agent's 30 s limit, far above what an answer takes (well under a second): a machine
// under load does not make this fail, a read that waits for its limit does.
constexpr qint64 kAnswerBoundMs = 10000;

// A read as a line of kiovasim's standard input: every byte that is no printable character, and the
// backslash, as \xHH.
std::string Escaped(const std::string& Bytes) {
    std::string out;
    for (unsigned char c : Bytes) {
        if (c < 32 || c > 126 || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\n";
}

licence::Pairs Lines(const std::string& Reply) {
    licence::Pairs out;
    std::size_t from = 0;
    for (std::size_t end; (end = Reply.find("\r\n", from)) != std::string::npos; from = end + 2) {
        const std::string line = Reply.substr(from, end - from);
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

} // namespace

class EseekRoad : public ::testing::Test {
protected:
    void SetUp() override {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KIOVAHUB_ROOT", QString::fromStdString(root.path()));
        reader.setProcessEnvironment(env);
        // A serial line at 9600 baud brings about a byte a millisecond: 24 bytes every 15 ms.
        reader.start(QString::fromStdString(BinDir() + "/kiovasim"),
                     {"eseek", "--com", QString::number(kCom), "--idle", "--chunk", "24", "--gap", "15"});
        ASSERT_TRUE(reader.waitForStarted(10000));
        const std::string link = root.at("/dev/kiovahub/COM" + std::to_string(kCom));
        ASSERT_TRUE(PumpUntil([&] { return std::filesystem::exists(link); }))
            << reader.readAllStandardError().toStdString();

        held.emplace(TestPort::ForListener());
        port = *held;
        root.writeSeed("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=6\r\nNiceName=Licences\r\n"
                       "[Port1]\r\nType=tcp\r\nPort=" +
                       std::to_string(port) + "\r\nEncPort=" + std::to_string(kCom) +
                       "\r\nEncBaud=9600\r\nEncData=8\r\nEncParity=2\r\nEncStop=1\r\n");
        app = std::make_unique<ProgramRun>("kiovaapp", root.path());
        host = ConnectWhenListening(port, 20000);
        ASSERT_TRUE(host) << app->output();
    }

    void TearDown() override {
        if (app) {
            // The desktop engine ends on the host's word.
            if (host)
                SendText(*host, "TERMINATE!");
            else
                app->stop();
            EXPECT_TRUE(app->waitForExit(20000));
            EXPECT_EQ(app->exitCode(), host ? 0 : -1) << app->output();
            host.reset();
        }
        reader.closeWriteChannel();
        reader.terminate();
        if (!reader.waitForFinished(5000)) {
            reader.kill();
            reader.waitForFinished(5000);
        }
    }

    struct Answer {
        std::string reply;
        qint64 ms = -1; // from the reader's last byte to the end of the answer
    };

    // One READ answered for one licence.
    Answer Read(const licence::Sample& S) {
        Answer a;
        const std::size_t waited = Count(root.read(kAgentTrace), "Waiting for the reader");
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::size_t refused = Count(root.read(kAppTrace), "refused.");
            SendText(*host, "READ\r\n");
            // The agent is started and waits for the reader; or the request came while the one before
            // still let the device go, and is refused at once.
            QElapsedTimer t;
            t.start();
            bool agentWaits = false;
            std::string early;
            while (t.elapsed() < 20000) {
                if (Count(root.read(kAgentTrace), "Waiting for the reader") > waited) {
                    agentWaits = true;
                    break;
                }
                if (host->waitForReadyRead(10))
                    early += host->readAll().toStdString();
                if (early == "EOF\r\n" && Count(root.read(kAppTrace), "refused.") > refused)
                    break;
            }
            if (!agentWaits) {
                if (early == "EOF\r\n")
                    continue;
                ADD_FAILURE() << "the agent never waited for the reader; reply so far: " << early << "\n"
                              << root.read(kAppTrace) << root.read(kAgentTrace);
                return a;
            }
            a.reply = early;
            break;
        }

        // The reader sends the licence; its last byte is out when it says SENT.
        const std::string sent = "SENT " + std::to_string(S.data.size()) + " bytes\n";
        reader.write(Escaped(S.data).c_str());
        reader.waitForBytesWritten(5000);
        QElapsedTimer clock;
        clock.start();
        qint64 lastByte = -1, answered = -1;
        std::string out;
        while (clock.elapsed() < 40000 && (lastByte < 0 || answered < 0)) {
            if (lastByte < 0) {
                reader.waitForReadyRead(5);
                out += reader.readAllStandardOutput().toStdString();
                if (out.find(sent) != std::string::npos)
                    lastByte = clock.elapsed();
            }
            if (answered < 0) {
                if (host->bytesAvailable() > 0 || host->waitForReadyRead(5))
                    a.reply += host->readAll().toStdString();
                if (a.reply.size() >= 5 && a.reply.compare(a.reply.size() - 5, 5, "EOF\r\n") == 0)
                    answered = clock.elapsed();
            }
        }
        if (lastByte >= 0 && answered >= 0)
            a.ms = answered - lastByte;
        return a;
    }

    // Every sample whose name begins with Prefix, end to end; the fields a person would write down
    // come back, each answer well within the agent's limit.
    void ReadAll(const std::string& Prefix, std::size_t AtLeast) {
        std::vector<qint64> times;
        for (const licence::Sample& s : licence::Samples()) {
            if (s.name.rfind(Prefix, 0) != 0)
                continue;
            SCOPED_TRACE(s.name);
            const Answer a = Read(s);
            ASSERT_GE(a.ms, 0) << "no answer; reply so far: " << a.reply << "\n" << root.read(kAgentTrace);
            EXPECT_LE(a.ms, kAnswerBoundMs);
            times.push_back(a.ms);
            std::printf("[ timing ] %-60s %5lld ms from the last byte\n", s.name.c_str(),
                        static_cast<long long>(a.ms));
            const licence::Pairs got = Lines(a.reply);
            for (const auto& [name, value] : s.expected) {
                bool found = false;
                const std::string v = licence::ValueIn(got, name, found);
                if (value.empty()) {
                    EXPECT_EQ(v, "") << name << " in\n" << a.reply;
                } else {
                    EXPECT_TRUE(found && v == value) << name << "=" << value << " expected in\n" << a.reply;
                }
            }
        }
        ASSERT_GE(times.size(), AtLeast);
        std::sort(times.begin(), times.end());
        std::printf("[ timing ] %zu licences: fastest %lld ms, median %lld ms, slowest %lld ms\n",
                    times.size(), static_cast<long long>(times.front()),
                    static_cast<long long>(times[times.size() / 2]), static_cast<long long>(times.back()));
        RecordProperty("median_ms", std::to_string(times[times.size() / 2]));
        RecordProperty("slowest_ms", std::to_string(times.back()));
        // No licence data in the engine's trace.
        const std::string trace = root.read(kAppTrace) + root.read(kAgentTrace);
        for (const char* secret : {"PUBLIC", "CITIZEN", "1985-03-15", "CONGRESS"})
            EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " traced";
    }

    TestRoot root;
    QProcess reader;
    std::optional<TestPort> held;
    int port = 0;
    std::unique_ptr<ProgramRun> app;
    std::unique_ptr<QTcpSocket> host;
};

TEST_F(EseekRoad, BarcodesOfVersions01To05) {
    for (const char* v : {"V01", "V02", "V03", "V04", "V05"})
        ReadAll(v, 3);
}

TEST_F(EseekRoad, BarcodesOfVersions06To10AndBeforeTheStandard) {
    for (const char* v : {"V06", "V07", "V08", "V09", "V10"})
        ReadAll(v, 3);
    ReadAll("Pre", 1);
}

// Reads that hold no licence: a swipe of track 1 alone (the reader paused after it), barcode data
// without a licence number, a bank card, a card of an issuer that issues no licences, and data that
// is neither a licence's barcode nor a whole swipe (a header without its issuer number, a misspelt file
// type, tracks without the start sentinel). Each is answered as a failed read once the reader has
// paused, long before the agent's limit; nothing of the card reaches the host or a trace.
TEST_F(EseekRoad, WhatIsNoLicenceIsAFailedRead) {
    licence::Barcode noNumber = licence::Dl("08", "636015", {"DCSDOE", "DACJOHN", "DBB01011980", "DAJTX"});
    // A licence whose header lost its issuer number and version ("ANSI 01DL..."), or whose file type
    // is misspelt, is no licence.
    const std::string whole =
        licence::Build(licence::Dl("08", "636015", {"DAQ12345678", "DCSDOE", "DACJOHN", "DBB01011980"}));
    const std::vector<licence::Sample> reads = {
        {"TrackOneAlone", "%TXAUSTIN^DOE$JOHN$Q^123 MAIN ST$APT 4^?", {}},
        {"BarcodeWithoutALicenceNumber", licence::Build(noNumber), {}},
        {"BankCard",
         "%B4000123456789010^CARDHOLDER/"
         "PAT^28121010000000000000000123000000?;4000123456789010=2812101000001230"
         "0000?",
         {}},
        {"OtherIssuersTrackTwo", ";5012349876543210=2912101000000?", {}},
        {"HeaderWithoutItsIssuerNumber", "@\n\x1e\rANSI " + whole.substr(19), {}},
        {"FileTypeMisspelt", "@\n\x1e\rANZI " + whole.substr(9), {}},
        {"TracksWithoutTheStartSentinel",
         "TXAUSTIN^DOE$JOHN$Q^123 MAIN ST^?;63601512345678=250419800101?",
         {}},
    };
    for (const licence::Sample& s : reads) {
        SCOPED_TRACE(s.name);
        const Answer a = Read(s);
        ASSERT_GE(a.ms, 0) << "no answer; reply so far: " << a.reply << "\n" << root.read(kAgentTrace);
        EXPECT_LE(a.ms, kAnswerBoundMs);
        EXPECT_EQ(a.reply, "EOF\r\n");
    }
    const std::string trace = root.read(kAppTrace) + root.read(kAgentTrace);
    for (const char* secret : {"4000123456789010", "5012349876543210", "CARDHOLDER", "DOE"})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " traced";
}

TEST_F(EseekRoad, MagneticStripes) {
    ReadAll("Stripe", 10);
}

// A busy machine: the road beside twice as many spinning threads as the machine has cores. The
// agent's pause can fall due when it has the processor again, before it has read the bytes that came
// meanwhile: they are read first, and every licence comes back whole.
TEST_F(EseekRoad, BesideBusyLoops) {
    BusyLoops load;
    ReadAll("V08", 3);
    ReadAll("V01", 3);
    ReadAll("Stripe", 10);
}
