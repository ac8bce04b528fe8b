// Every sample session of the host protocol page (docs/protocol.md), run against the real engine it
// names, with the simulators it names: a reply that differs from the page fails its session.
#include "../agents/QuilletFakes.h"
#include "EnvGuard.h"
#include "KiovasimRun.h"
#include "ProgramRun.h"
#include "ProtocolSessions.h"
#include "PumpUntil.h"
#include "TestPort.h"
#include "TestRoot.h"

#include <QDate>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <set>

namespace {

using namespace protocolpage;

// Bounds on waits, never the time a reply takes: an agent's request takes seconds at most.
constexpr int ReplyBoundMs = 40000;
// Bounds the waits for "@ ready" texts and "! trace" lines in the engine's trace file. A wait ends
// as soon as its text shows, so a passing session does not spend the bound.
constexpr int ReadyBoundMs = 40000;
// How long "! silent" listens for a reply that must not come.
constexpr int SilenceMs = 1000;

// Read from the source tree at run time, so the sessions always come from the page itself.
std::string pagePath() {
    return SourceDir() + "/docs/protocol.md";
}

// Runs the session's statements on the embedded site database, which the engine then opens as it
// finds it. An empty Error means all of them ran.
void runSiteSql(const TestRoot& root, const std::vector<std::string>& statements, std::string& Error) {
    // With no statements, nothing is created, not even the directory.
    if (statements.empty())
        return;
    // The directory may not exist yet in a fresh root, and SQLite creates a database file but not
    // its directories.
    std::filesystem::create_directories(root.at("/var/lib/kiovahub"));
    // A named connection stays apart from Qt's default one. The inner block makes sure db and
    // every query are destroyed before the name is removed.
    const QString name = QStringLiteral("protocol-page-site");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(QString::fromStdString(root.at("/var/lib/kiovahub/site.db")));
        // After a failed open, Error is set, and the loop below runs no statement because each
        // exec is guarded by an empty Error.
        if (!db.open())
            Error = db.lastError().text().toStdString();
        // The first failing statement stops the rest, and its own text prefixes the message so
        // that the page line can be found.
        for (const std::string& statement : statements) {
            QSqlQuery q(db);
            if (Error.empty() && !q.exec(QString::fromStdString(statement)))
                Error = statement + ": " + q.lastError().text().toStdString();
        }
        db.close();
    }
    // Removed only after db and its queries have left the block, as Qt requires for
    // removeDatabase.
    QSqlDatabase::removeDatabase(name);
}

// Parses the page afresh on each call. Sessions throws std::runtime_error on a malformed page,
// which callers either let fail the test or catch.
std::vector<Session> pageSessions() {
    return Sessions(ReadWholeFile(pagePath()));
}

// Control bytes shown escaped, long data cut.
std::string shown(const std::string& bytes) {
    std::string out;
    // Only the first 2000 bytes are rendered; every byte below 32 or above 126 other than CR and
    // LF becomes \xHH, so a binary tail or a stray NUL prints readably. For example, "OK\r\n"
    // shows as OK\r\n.
    for (unsigned char c : bytes.substr(0, 2000)) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 32 || c > 126) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    // Past 2000 bytes, the full size is appended, so a 5000-byte reply ends with "...(5000
    // bytes)".
    return bytes.size() > 2000 ? out + "...(" + std::to_string(bytes.size()) + " bytes)" : out;
}

// Renders the page's side of a failed Expect the way shown() renders the engine's side. Every
// barcode placeholder prints as {barcode}, whatever its name.
std::string expectedText(const std::vector<Piece>& pieces) {
    std::string out;
    for (const Piece& p : pieces)
        out += p.kind == Piece::Literal ? shown(p.text) : p.kind == Piece::Barcode ? "{barcode}" : "{jpeg}";
    return out;
}

// Replaces every occurrence, resuming after the inserted text so that a replacement containing
// From is not replaced again. For example, "Port={port}" with 5123 gives "Port=5123".
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Counts non-overlapping occurrences: "aaa" holds "aa" once.
int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The host's side of one connection of a session.
class SessionHost {
public:
    // A null socket means no connection was made within 20 s; callers check connected() before
    // using any other member.
    explicit SessionHost(int port) : socket(ConnectWhenListening(port, 20000)) {}
    bool connected() const { return socket != nullptr; }
    void send(const std::string& bytes) { SendText(*socket, bytes); }
    // Reads until Want bytes are buffered (0: until the engine closes), the engine closes, or the bound.
    void fill(std::size_t want, int ms) {
        QElapsedTimer t;
        t.start();
        // A want of 0 reads until the close or the bound, which an open-ended JPEG reply needs.
        // Each pass waits at most 50 ms, so the bound is checked often.
        while ((want == 0 || buffer.size() < want) && t.elapsed() < ms) {
            // Stops early once the engine has closed and nothing is left unread, so a closed
            // connection does not cost the whole bound.
            if (socket->state() != QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0)
                break;
            socket->waitForReadyRead(50);
            buffer += socket->readAll().toStdString();
        }
        // A last read picks up bytes that arrived after the loop's final wait.
        buffer += socket->readAll().toStdString();
    }
    bool closedWithin(int ms) {
        QElapsedTimer t;
        t.start();
        // Whatever arrives while waiting is kept in buffer, so the caller can check that nothing
        // came before the close.
        while (socket->state() == QAbstractSocket::ConnectedState && t.elapsed() < ms) {
            socket->waitForReadyRead(50);
            buffer += socket->readAll().toStdString();
        }
        return socket->state() != QAbstractSocket::ConnectedState;
    }
    // Bytes received and not yet consumed. An Expect erases only what it matched, so the rest
    // carries over to the next step.
    std::string buffer;

private:
    std::unique_ptr<QTcpSocket> socket;
};

// Sets up everything the session names, starts its engine, then plays the steps in page order. The
// database, scenario files, environment, serial peers and ini are all in place before the engine
// starts.
void runSession(const Session& s) {
    TestRoot root;
    const TestPort port = TestPort::ForListener();
    const std::string where = "session \"" + s.title + "\" at line " + std::to_string(s.line);
    std::string sqlError;
    runSiteSql(root, s.sql, sqlError);
    // A failing statement stops the session before any engine starts.
    ASSERT_EQ(sqlError, "") << where;

    // The simulated vendor libraries and their scenarios, for the engine and the agents it starts.
    std::vector<std::unique_ptr<EnvGuard>> env;
    // Each EnvGuard is held until the engine has started and is dropped right after.
    auto setEnv = [&env](const std::string& name, const std::string& value) {
        env.push_back(std::make_unique<EnvGuard>(name.c_str(), value));
    };
    if (s.drivers)
        setEnv("KIOVAHUB_DRIVERS", SimDir());
    // Each scenario is written to a file under the root, and its path is exported under the
    // library name in upper case: a library "abc" gives KIOVAHUB_ABC_SCENARIO.
    for (const auto& [library, lines] : s.scenarios) {
        std::string text;
        for (const std::string& l : lines)
            text += l + "\n";
        root.write("/" + library + ".txt", text);
        std::string upper;
        for (char c : library)
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        setEnv("KIOVAHUB_" + upper + "_SCENARIO", root.at("/" + library + ".txt"));
    }
    std::vector<std::unique_ptr<KiovasimRun>> peers;
    // One kiovasim per "@ serial" line, each of which must report its line before the engine
    // starts.
    for (const auto& args : s.serial) {
        QStringList list;
        for (const std::string& a : args)
            list << QString::fromStdString(a);
        peers.push_back(std::make_unique<KiovasimRun>(root, list));
        ASSERT_TRUE(peers.back()->linked) << where << ": kiovasim made no line";
    }

    // The camera server the signature agent stores its records with.
    std::unique_ptr<FakeSnapora> cameraServer;
    // Created before the ini is built, because its port fills {camera-server}.
    if (s.cameraServer)
        cameraServer = std::make_unique<FakeSnapora>(s.contractReply);

    std::string ini;
    for (const auto& [section, lines] : s.ini) {
        ini += "[" + section + "]\r\n";
        for (const std::string& l : lines) {
            // Ini lines end in CRLF, and {port} becomes the listener port chosen for this run,
            // which is the port the host then connects to.
            std::string line = replaced(l, "{port}", std::to_string(port));
            // Without a camera server, {camera-server} stays as written.
            if (cameraServer)
                line = replaced(line, "{camera-server}", std::to_string(cameraServer->Port()));
            ini += line + "\r\n";
        }
    }
    root.writeSeed(ini);
    ProgramRun engine(s.engine, root.path());
    env.clear();

    // The two engines trace to different files, and the parser admits only these two engine names.
    const std::string trace =
        root.at(s.engine == "kiovahub" ? "/var/log/kiovahub/kiovahub.txt" : "/var/log/kiovahub/Kiovaapp.txt");
    auto host = std::make_unique<SessionHost>(port);
    ASSERT_TRUE(host->connected()) << where << ": no listener\n" << engine.output() << ReadWholeFile(trace);
    // Every "@ ready" text must appear in the trace before the first step runs.
    for (const std::string& text : s.ready)
        ASSERT_TRUE(WaitForFileText(trace, text, ReadyBoundMs))
            << where << ": the engine never traced \"" << text << "\"\n"
            << ReadWholeFile(trace);

    // {today} in the sent text becomes the local date as yyyy-MM-dd.
    const std::string today = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    // Shared by every Expect of the session, so a {barcode} bound by one reply must recur
    // unchanged in later replies.
    std::map<std::string, std::string> barcodes;
    std::map<std::string, int> traced; // how often each "! trace" line has been waited for
    // True after a Closed or Ended step, until a later Connect opens a new connection.
    bool closed = false;
    for (const Step& step : s.steps) {
        const std::string at = where + ", page line " + std::to_string(step.line);
        switch (step.kind) {
        case Step::Connect:
            // The new host replaces the old one, and the old socket is destroyed with it.
            host = std::make_unique<SessionHost>(port);
            ASSERT_TRUE(host->connected()) << at;
            closed = false;
            break;
        case Step::Send:
            host->send(replaced(step.text, "{today}", today));
            break;
        case Step::Expect: {
            // With a fixed length, exactly that many bytes are compared and the rest stays
            // buffered. With 0 (a JPEG), everything up to the close is compared.
            const std::size_t want = FixedLength(step.pieces);
            host->fill(want, ReplyBoundMs);
            const std::string got = want == 0 ? host->buffer : host->buffer.substr(0, want);
            std::string why;
            if (!Matches(step.pieces, got, barcodes, why)) {
                // What else comes, so that the message shows the whole reply.
                host->fill(host->buffer.size() + 65536, 2000);
                FAIL() << at << ": " << why << "\n  page:   " << expectedText(step.pieces)
                       << "\n  engine: " << shown(host->buffer) << "\n"
                       << ReadWholeFile(trace);
            }
            // Only the matched bytes are consumed; anything after them has to be accounted for by
            // a later step or by the final check.
            host->buffer.erase(0, got.size());
            break;
        }
        case Step::Closed:
            ASSERT_TRUE(host->closedWithin(ReplyBoundMs)) << at << ": the connection stayed open";
            ASSERT_EQ(shown(host->buffer), "") << at << ": more came before the close";
            closed = true;
            break;
        case Step::Ended:
            // Ended wants the engine process itself to exit, then the connection closed with
            // nothing left unread.
            ASSERT_TRUE(engine.waitForExit(ReplyBoundMs)) << at << ": the engine still runs";
            ASSERT_TRUE(host->closedWithin(ReplyBoundMs)) << at << ": the connection stayed open";
            ASSERT_EQ(shown(host->buffer), "") << at << ": more came before the end";
            closed = true;
            break;
        case Step::Trace: {
            // The n-th wait for a line wants it n times in the trace.
            const int want = ++traced[step.text];
            // The whole trace file is re-read on each poll. The count is checked again after the
            // wait, so a wait that ended at its bound fails with the trace shown.
            PumpUntil([&] { return occurrences(ReadWholeFile(trace), step.text) >= want; }, ReadyBoundMs);
            ASSERT_GE(occurrences(ReadWholeFile(trace), step.text), want)
                << at << ": the engine never traced \"" << step.text << "\" " << want << " times\n"
                << ReadWholeFile(trace);
            break;
        }
        case Step::Silent:
            // A single byte arriving within SilenceMs fails the step.
            host->fill(1, SilenceMs);
            ASSERT_EQ(shown(host->buffer), "") << at << ": a reply came where the page shows none";
            break;
        }
    }
    // A session that does not end closed gets a short last listen. An unshown reply fails it only
    // as an EXPECT, so the shutdown below still runs.
    if (!closed) {
        host->fill(1, 300);
        EXPECT_EQ(shown(host->buffer), "") << where << ": replies the page does not show";
    }
    // The host disconnects before the engine is stopped, and an engine that has already exited is
    // not stopped again.
    host.reset();
    if (engine.running())
        engine.stop();
    ASSERT_TRUE(engine.waitForExit(30000)) << where;
    // A non-zero exit code fails the session even when every reply matched.
    EXPECT_EQ(engine.exitCode(), 0) << where << "\n" << engine.output() << ReadWholeFile(trace);
}

// The number of sessions, read when the tests are listed; a page that does not parse has none, and
// the format test says why.
int sessionCount() {
    try {
        // Evaluated when the suite is instantiated at program start, so the number of session
        // tests is fixed before any test runs.
        return static_cast<int>(pageSessions().size());
    } catch (const std::exception&) {
        return 0;
    }
}

// The parameter is the session's index in page order.
class ProtocolPage : public ::testing::TestWithParam<int> {};

} // namespace

// The page parses, and its sessions cover every device kind of both engines.
TEST(ProtocolPageSessions, CoverEveryDeviceKindOnItsEngine) {
    std::vector<Session> sessions;
    try {
        sessions = pageSessions();
    } catch (const std::exception& e) {
        FAIL() << pagePath() << ": " << e.what();
    }
    std::set<std::string> covered;
    for (const Session& s : sessions) {
        bool coin = false;
        // PrintFlag counts as "0" when Device1 has none, and it enters the key only for model 10.
        std::string model, print = "0";
        for (const auto& [section, lines] : s.ini)
            for (const std::string& l : lines) {
                if (section == "Device1" && l.rfind("Model=", 0) == 0)
                    model = l.substr(6);
                if (section == "Device1" && l.rfind("PrintFlag=", 0) == 0)
                    print = l.substr(10);
                if (section == "Coin Settings" && l == "Type=2")
                    coin = true;
            }
        // For example, kiovahub with Model=10, no PrintFlag and a Coin Settings line "Type=2"
        // gives "kiovahub 10/0 coin", while kiovaapp with Model=3 gives "kiovaapp 3".
        covered.insert(s.engine + " " + model + (model == "10" ? "/" + print : "") + (coin ? " coin" : ""));
    }
    // Each listed combination needs at least one session; combinations the list does not name are
    // allowed.
    for (const char* want : {"kiovahub 1", "kiovahub 2", "kiovahub 7", "kiovahub 8", "kiovahub 10/0",
                             "kiovahub 10/0 coin", "kiovaapp 3", "kiovaapp 5", "kiovaapp 6", "kiovaapp 10/1",
                             "kiovaapp 11", "kiovaapp 12", "kiovaapp 13"})
        EXPECT_TRUE(covered.count(want)) << "no session for " << want;
}

TEST(ProtocolPageSessions, ReadsTheSessionFormat) {
    // The plain block's "> " line is not read as a step, and the "< " and "<= " lines merge into
    // one Expect.
    const std::string page =
        "# One\n```session\n@ engine kiovahub\n@ ini [Settings] Devices=1; Database Type=1\n"
        "> ENCODE PAYMENT_NBR=<1>AMOUNT=<2>!\n< SUCCESS {barcode}\n<= FAILED x\n"
        "! closed\n```\n```\n> not a session\n```\n";
    const std::vector<Session> s = Sessions(page);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].title, "One");
    ASSERT_EQ(s[0].ini.size(), 1u);
    EXPECT_EQ(s[0].ini[0].second, (std::vector<std::string>{"Devices=1", "Database Type=1"}));
    // Three steps: the Send, the merged Expect and Closed.
    ASSERT_EQ(s[0].steps.size(), 3u);
    EXPECT_EQ(s[0].steps[1].kind, Step::Expect);
    std::map<std::string, std::string> barcodes;
    std::string why;
    // The "< " line ends in CRLF and the "<= " line does not, so the reply ends exactly at "FAILED
    // x".
    EXPECT_TRUE(Matches(s[0].steps[1].pieces, "SUCCESS 0123456789\r\nFAILED x", barcodes, why)) << why;
    EXPECT_EQ(barcodes["barcode"], "0123456789");
    // A trailing CRLF counts as bytes more than expected.
    EXPECT_FALSE(Matches(s[0].steps[1].pieces, "SUCCESS 0123456789\r\nFAILED x\r\n", barcodes, why));
    // {barcode} is already bound to 0123456789 by the first match, so a different valid barcode
    // fails.
    EXPECT_FALSE(Matches(s[0].steps[1].pieces, "SUCCESS 9123456789\r\nFAILED x", barcodes, why));
    // A non-digit inside the ten bytes fails.
    EXPECT_FALSE(Matches(s[0].steps[1].pieces, "SUCCESS 01234567a9\r\nFAILED x", barcodes, why));
    // Another name binds on its own.
    std::map<std::string, std::string> two;
    EXPECT_TRUE(
        Matches(pieces("{barcode} {barcode2} {barcode}", 1), "0123456789 9876543210 0123456789", two, why))
        << why;
    // An unknown line kind throws, and so does a block that closes without naming an engine.
    EXPECT_THROW(Sessions("```session\n@ engine kiovahub\n? what\n```\n"), std::runtime_error);
    EXPECT_THROW(Sessions("```session\n> ENCODE!\n```\n"), std::runtime_error);
}

TEST_P(ProtocolPage, SessionRunsAsThePageShows) {
    const std::vector<Session> sessions = pageSessions();
    // The index must fall inside the sessions read now.
    ASSERT_LT(static_cast<std::size_t>(GetParam()), sessions.size());
    runSession(sessions[static_cast<std::size_t>(GetParam())]);
}

// One test per session, numbered in page order.
INSTANTIATE_TEST_SUITE_P(Sessions, ProtocolPage, ::testing::Range(0, sessionCount()));
