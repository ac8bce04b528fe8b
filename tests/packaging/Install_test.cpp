// The install rules, run as a site integrator runs them: `cmake --install` of this build into a
// scratch folder, checked file by file; the man pages as man shows them; then a kiosk installed under a root
// of its own and prepared by the installed kiovahub-setup, on which the service engine and the desktop engine
// run as two users of the test's own and share the settings store, the site database, the key and the trace.
#include "EnvGuard.h"
#include "HostRequests.h"
#include "ProgramRun.h"
#include "TestPort.h"
#include "TestRoot.h"
#include "service/control/ServiceInstall.h"
#include "support/Locations.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kPrograms = {"kiovahub", "kiovaapp", "kiovahubconfig", "quillet",
                                            "tessaro",  "ondrel",   "pelvana",        "dactyra"};
// The programs a technician runs, linked on the PATH.
const std::vector<std::string> kLinked = {"kiovahub", "kiovaapp", "kiovahubconfig"};
// The man pages the install rules install, by their section's folder.
const std::vector<std::string> kManPages = {
    "/usr/share/man/man8/kiovahub.8.gz", "/usr/share/man/man1/kiovaapp.1.gz",
    "/usr/share/man/man1/kiovahubconfig.1.gz", "/usr/share/man/man7/kiovahub-protocol.7.gz"};

using Outcome = ProgramOutcome;

Outcome run(const std::string& program, const QStringList& args, const std::map<QString, QString>& env = {}) {
    return RunToItsEnd(program, args, env, 300000);
}

Outcome install(const std::string& prefix, const std::string& destdir = "") {
    std::map<QString, QString> env;
    if (!destdir.empty())
        env[QStringLiteral("DESTDIR")] = QString::fromStdString(destdir);
    return run("cmake", {"--install", KIOVAHUB_BUILD_DIR, "--prefix", QString::fromStdString(prefix)}, env);
}

struct Stat {
    bool ok = false;
    unsigned mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    off_t size = 0;
};

Stat statOf(const std::string& path) {
    struct stat st;
    Stat s;
    if (::lstat(path.c_str(), &st) != 0)
        return s;
    return {true, static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid, st.st_size};
}

// Every file and link below dir, as paths from dir ("/opt/kiovahub/kiovahub").
std::set<std::string> filesBelow(const std::string& dir) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (!entry.is_directory())
            files.insert(entry.path().string().substr(dir.size()));
    return files;
}

// The unit the machine's own root gets.
std::string machineUnit() {
    const EnvGuard noRoot("KIOVAHUB_ROOT", std::nullopt);
    return ServiceUnitText("/opt/kiovahub/kiovahub");
}

} // namespace

TEST(CmakeInstall, LaysOutTheProgramsTheUnitAndNothingOfTheSite) {
    TestRoot scratch;
    const std::string stage = scratch.at("/stage");
    Outcome r = install("/", stage);
    ASSERT_EQ(r.code, 0) << r.output;

    std::set<std::string> expected = {"/opt/kiovahub/receipt.txt",
                                      "/opt/kiovahub/blank.bmp",
                                      "/opt/kiovahub/kiovahub-setup",
                                      "/opt/kiovahub/examples/60-kiovahub-serial.rules",
                                      "/lib/systemd/system/svcKiovaHub.service",
                                      "/lib/tmpfiles.d/kiovahub.conf",
                                      "/usr/share/polkit-1/rules.d/60-kiovahub.rules",
                                      "/usr/share/doc/kiovahub/copyright",
                                      "/usr/share/doc/kiovahub/changelog.gz"};
    for (const std::string& p : kPrograms)
        expected.insert("/opt/kiovahub/" + p);
    for (const std::string& p : kLinked)
        expected.insert("/usr/bin/" + p);
    expected.insert(kManPages.begin(), kManPages.end());
    // No simulator (the option is off), and nothing of the site's: its settings, database, trace and
    // key are made on the kiosk.
    EXPECT_EQ(filesBelow(stage), expected);

    for (const std::string& p : kPrograms) {
        Stat s = statOf(stage + "/opt/kiovahub/" + p);
        EXPECT_EQ(s.mode, 0755u) << p;
    }
    EXPECT_EQ(statOf(stage + "/opt/kiovahub/kiovahub-setup").mode, 0755u);
    // The links name the installed programs, as links from /usr into /opt do: absolutely.
    for (const std::string& p : kLinked) {
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(stage + "/usr/bin/" + p, ec).string(), "/opt/kiovahub/" + p) << p;
    }
    for (const std::string& page : kManPages) {
        EXPECT_EQ(statOf(stage + page).mode, 0644u) << page;
        const std::string name = fs::path(page).filename().string();
        EXPECT_EQ(ReadWholeFile(stage + page),
                  ReadWholeFile(std::string(KIOVAHUB_BUILD_DIR) + "/man/" + name))
            << page;
    }
    EXPECT_EQ(ReadWholeFile(stage + "/opt/kiovahub/receipt.txt"),
              ReadWholeFile(SourceDir() + "/src/engine/receipt.txt"));
    EXPECT_EQ(ReadWholeFile(stage + "/opt/kiovahub/blank.bmp"),
              ReadWholeFile(SourceDir() + "/src/agents/quillet/blank.bmp"));

    // The package's unit is the one "/INSTALL" writes on the machine.
    EXPECT_EQ(ReadWholeFile(stage + "/lib/systemd/system/svcKiovaHub.service"), machineUnit());
    EXPECT_EQ(statOf(stage + "/lib/systemd/system/svcKiovaHub.service").mode, 0644u);
    EXPECT_EQ(ReadWholeFile(stage + "/lib/tmpfiles.d/kiovahub.conf"),
              "d /run/kiovahub 2770 kiovahub kiovahub -\n");
}

TEST(CmakeInstall, UnderAPrefixTheKioskRootIsThePrefix) {
    TestRoot root;
    Outcome r = install(root.path());
    ASSERT_EQ(r.code, 0) << r.output;
    const std::string unit = root.read("/lib/systemd/system/svcKiovaHub.service");
    EXPECT_EQ(unit, ServiceUnitText(root.at("/opt/kiovahub/kiovahub")));
    EXPECT_THAT(unit, HasSubstr("\nExecStart=" + root.at("/opt/kiovahub/kiovahub") + "\n"));
    EXPECT_THAT(unit, HasSubstr("\nEnvironment=KIOVAHUB_ROOT=" + root.path() + "\n"));
    EXPECT_EQ(root.read("/lib/tmpfiles.d/kiovahub.conf"),
              "d " + root.at("/run/kiovahub") + " 2770 kiovahub kiovahub -\n");
    // The programs on the kiosk's PATH are its own: the links lead into the prefix and run.
    for (const std::string& p : kLinked) {
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(root.at("/usr/bin/" + p), ec).string(), root.at("/opt/kiovahub/" + p))
            << p;
    }
    Outcome version = run(root.at("/usr/bin/kiovahub"), {"--version"});
    EXPECT_EQ(version.code, 0) << version.output;
    EXPECT_THAT(version.output, HasSubstr("kiovahub "));

    if (QStandardPaths::findExecutable("systemd-analyze").isEmpty())
        GTEST_SKIP() << "no systemd-analyze on this machine (Debian package systemd)";
    Outcome verify =
        run("systemd-analyze", {"verify", "--man=no",
                                QString::fromStdString(root.at("/lib/systemd/system/svcKiovaHub.service"))});
    EXPECT_EQ(verify.code, 0) << verify.output;
    EXPECT_EQ(verify.output, "");
}

namespace {

// A user or group id that names nobody on this machine.
uid_t freeUid(uid_t from) {
    while (::getpwuid(from) || ::getgrgid(from))
        ++from;
    return from;
}

// A program of the installed kiosk as another user: setpriv sets its ids and groups and runs it in place.
QStringList asUser(uid_t uid, gid_t gid, const std::string& groups, const std::string& program) {
    return {QString("--reuid=%1").arg(uid),
            QString("--regid=%1").arg(gid),
            QString::fromStdString("--groups=" + groups),
            "--",
            "/usr/bin/env",
            "-u",
            "XDG_RUNTIME_DIR",
            "HOME=/nonexistent",
            QString::fromStdString(program)};
}

} // namespace

TEST(KioskUsers, TheServiceAndADesktopUserShareOneKiosk) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the test runs the two engines as two users of its own (setpriv)";
    const std::string setpriv = QStandardPaths::findExecutable("setpriv").toStdString();
    ASSERT_FALSE(setpriv.empty()) << "setpriv (util-linux) is missing";

    TestRoot root;
    // The root as a kiosk's "/": open to be walked through.
    ::chmod(root.path().c_str(), 0755);
    ::chmod(root.at("/run").c_str(), 0755);
    Outcome r = install(root.path());
    ASSERT_EQ(r.code, 0) << r.output;

    const uid_t service = freeUid(64000);
    const gid_t kiosk = freeUid(service + 1);
    const uid_t desktop = freeUid(kiosk + 1); // and the desktop user's own group
    const TestPort hubPort = TestPort::ForListener();
    const TestPort appPort = TestPort::ForListener();

    // Device 1 (a ticket device that does not print) is the service's, device 2 (one that prints) the
    // desktop engine's; both keys are stored protected under the machine key.
    root.writeSeed("[Settings]\r\nDevices=2\r\nDatabase Type=1\r\n"
                   "[Device1]\r\nModel=10\r\nPrintFlag=0\r\nATMKey=4929117703815562\r\n"
                   "[Port1]\r\nType=tcp\r\nPort=" +
                   std::to_string(hubPort) +
                   "\r\n"
                   "[Device2]\r\nModel=10\r\nPrintFlag=1\r\nPrinterName=PDF\r\nATMKey=4929117703815562\r\n"
                   "[Port2]\r\nType=tcp\r\nPort=" +
                   std::to_string(appPort) + "\r\n");
    r = run(root.at("/opt/kiovahub/kiovahub-setup"),
            {"--root", QString::fromStdString(root.path()), "--user", QString::number(service), "--group",
             QString::number(kiosk)});
    ASSERT_EQ(r.code, 0) << r.output;

    struct Expect {
        const char* path;
        unsigned mode;
        uid_t uid;
    } prepared[] = {
        {"/etc/kiovahub", 0750, 0},
        {"/etc/kiovahub/machine.key", 0640, 0},
        {"/etc/kiovahub/kiovahub.INI", 0640, 0},
        {"/var/lib/kiovahub", 02770, service},
        {"/var/log/kiovahub", 02770, service},
        {"/var/spool/kiovahub", 02770, service},
        {"/var/spool/kiovahub/receipts", 02770, service},
        {"/run/kiovahub", 02770, service},
    };
    for (const Expect& e : prepared) {
        Stat s = statOf(root.at(e.path));
        EXPECT_TRUE(s.ok) << e.path;
        EXPECT_EQ(s.mode, e.mode) << e.path;
        EXPECT_EQ(s.uid, e.uid) << e.path;
        EXPECT_EQ(s.gid, kiosk) << e.path;
    }
    // Every folder the engines write, and the service's unit lists as writable, is prepared.
    for (const std::string& dir : Locations::SharedDirs()) {
        Stat s = statOf(dir);
        EXPECT_EQ(s.mode, 02770u) << dir;
        EXPECT_EQ(s.uid, service) << dir;
        EXPECT_EQ(s.gid, kiosk) << dir;
    }
    EXPECT_EQ(statOf(root.at("/etc/kiovahub/machine.key")).size, 32);
    const std::string key = root.read("/etc/kiovahub/machine.key");

    // The service engine first: it seeds the store and makes the site database.
    ProgramRun hub(setpriv, root.path(),
                   asUser(service, kiosk, std::to_string(kiosk), root.at("/opt/kiovahub/kiovahub")));
    auto hubHost = ConnectWhenListening(hubPort, 30000);
    ASSERT_TRUE(hubHost) << hub.output();
    ASSERT_TRUE(WaitForFileText(root.at("/var/log/kiovahub/kiovahub.txt"), "Database open.", 30000))
        << hub.output();
    EXPECT_THAT(AskForReply(*hubHost, EncodeOfToday(111111), 20000), testing::StartsWith("SUCCESS "));

    // The desktop user, in the kiosk's group, writes the same store, database and trace folder.
    ProgramRun app(setpriv, root.path(),
                   asUser(desktop, desktop, std::to_string(desktop) + "," + std::to_string(kiosk),
                          root.at("/opt/kiovahub/kiovaapp")));
    auto appHost = ConnectWhenListening(appPort, 30000);
    ASSERT_TRUE(appHost) << app.output();
    ASSERT_TRUE(WaitForFileText(root.at("/var/log/kiovahub/Kiovaapp.txt"), "Database open.", 30000))
        << app.output();
    EXPECT_THAT(AskForReply(*appHost, EncodeOfToday(222222), 20000), testing::StartsWith("SUCCESS "));
    EXPECT_THAT(AskForReply(*hubHost, EncodeOfToday(333333), 20000), testing::StartsWith("SUCCESS "));
    // The receipt of the desktop's ticket, in the shared spool.
    bool printed = false;
    for (int i = 0; i < 300 && !printed; ++i) {
        for (const auto& entry : fs::directory_iterator(root.at("/var/spool/kiovahub/receipts")))
            printed = printed || entry.path().extension() == ".pdf";
        if (!printed)
            QThread::msleep(100);
    }
    EXPECT_TRUE(printed);

    SendText(*appHost, "TERMINATE!");
    ASSERT_TRUE(app.waitForExit(20000));
    EXPECT_EQ(app.exitCode(), 0) << app.output();
    hub.stop();
    ASSERT_TRUE(hub.waitForExit(20000));
    EXPECT_EQ(hub.exitCode(), 0) << hub.output();

    // Whoever made a shared file, it is the group's to write and nobody else's.
    struct Made {
        const char* path;
        uid_t uid;
    } made[] = {{"/var/lib/kiovahub/settings.db", service},
                {"/var/lib/kiovahub/site.db", service},
                {"/var/log/kiovahub/kiovahub.txt", service},
                {"/var/log/kiovahub/Kiovaapp.txt", desktop}};
    for (const Made& m : made) {
        Stat s = statOf(root.at(m.path));
        EXPECT_EQ(s.mode, 0660u) << m.path;
        EXPECT_EQ(s.uid, m.uid) << m.path;
        EXPECT_EQ(s.gid, kiosk) << m.path;
    }
    EXPECT_EQ(root.read("/etc/kiovahub/machine.key"), key);
    for (const char* trace : {"/var/log/kiovahub/kiovahub.txt", "/var/log/kiovahub/Kiovaapp.txt"}) {
        const std::string text = root.read(trace);
        EXPECT_THAT(text, Not(HasSubstr("cannot be unprotected"))) << trace;
        EXPECT_THAT(text, Not(HasSubstr("has no key"))) << trace;
    }
}

namespace {

struct Rendered {
    int code = -1;
    std::string text, errors;
};

// A man page as man shows it, in plain text on wide lines; groff's warnings apart.
Rendered manPage(const std::string& file) {
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("LANG", "C");
    e.insert("LC_ALL", "C");
    e.insert("MANWIDTH", "200");
    e.remove("MAN_KEEP_FORMATTING");
    p.setProcessEnvironment(e);
    p.start("man", {"-l", QString::fromStdString(file)});
    Rendered r;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.text = p.readAllStandardOutput().toStdString();
    r.errors = p.readAllStandardError().toStdString();
    return r;
}

// What a program's --help names: its options ("-h", "--help"), its slash switches ("/INSTALL") and, for
// kiovasim, its modes.
std::vector<std::string> helpNames(const std::string& program) {
    Outcome help = run(BinDir() + "/" + program, {"--help"}, {{"QT_QPA_PLATFORM", "offscreen"}});
    std::vector<std::string> names;
    bool modes = false;
    for (const QString& line : QString::fromStdString(help.output).split('\n')) {
        const QString trimmed = line.trimmed();
        if (trimmed == "modes:") {
            modes = true;
            continue;
        }
        const QStringList words = trimmed.split(QRegularExpression("[\\s,;]+"), Qt::SkipEmptyParts);
        if (modes && line.startsWith("  ") && !words.isEmpty())
            names.push_back(words[0].toStdString());
        for (const QString& w : words)
            if ((w.startsWith("-") && w.size() > 1 && line.startsWith("  -")) ||
                (w.size() > 2 && w.startsWith("/") && w.mid(1) == w.mid(1).toUpper() && w[1].isLetter()))
                names.push_back(w.toStdString());
    }
    return names;
}

} // namespace

// Each man page as built renders without a warning, under its name; a program's page names every
// option, switch and mode its --help names; the protocol's page is the host programmer's page.
TEST(ManPages, RenderAndAgreeWithEachProgramsHelp) {
    const std::string dir = std::string(KIOVAHUB_BUILD_DIR) + "/man/";
    for (const auto& [page, program] :
         std::vector<std::pair<std::string, std::string>>{{"kiovahub.8.gz", "kiovahub"},
                                                          {"kiovaapp.1.gz", "kiovaapp"},
                                                          {"kiovahubconfig.1.gz", "kiovahubconfig"},
                                                          {"kiovasim.1.gz", "kiovasim"},
                                                          {"kiovahub-protocol.7.gz", ""}}) {
        SCOPED_TRACE(page);
        const Rendered r = manPage(dir + page);
        ASSERT_EQ(r.code, 0) << r.errors;
        EXPECT_EQ(r.errors, "");
        const std::string name = page.substr(0, page.find('.'));
        EXPECT_THAT(r.text, HasSubstr("NAME\n       " + name + " - "));
        if (program.empty())
            continue;
        const std::vector<std::string> names = helpNames(program);
        EXPECT_FALSE(names.empty());
        for (const std::string& n : names)
            EXPECT_THAT(r.text, HasSubstr(n)) << program << " --help names " << n;
    }

    // The protocol's page is docs/protocol.md: each of its sections, and its sample sessions.
    const Rendered protocol = manPage(dir + "kiovahub-protocol.7.gz");
    const std::string source = ReadWholeFile(SourceDir() + "/docs/protocol.md");
    int sections = 0;
    for (const QString& line : QString::fromStdString(source).split('\n'))
        if (line.startsWith("## ") || line.startsWith("### ")) {
            ++sections;
            EXPECT_THAT(protocol.text, HasSubstr(line.section(' ', 1).toStdString()));
        }
    EXPECT_GT(sections, 10);
    EXPECT_THAT(protocol.text, HasSubstr("FAILED Could not read key from DB."));
    EXPECT_THAT(protocol.text, HasSubstr("> ENCODE PAYMENT_NBR=<123456>AMOUNT=<12.34>DATE=<{today}>!"));
}

// A desktop user outside the kiosk's group is refused the kiosk's files: each program says which group
// that is and how to join it (an engine on stderr as it ends; the configuration tool in its error box
// and on stderr).
TEST(KioskUsers, AUserOutsideTheGroupIsToldHowToJoinIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the test runs the programs as a user of its own (setpriv)";
    const std::string setpriv = QStandardPaths::findExecutable("setpriv").toStdString();
    ASSERT_FALSE(setpriv.empty()) << "setpriv (util-linux) is missing";

    TestRoot root;
    ::chmod(root.path().c_str(), 0755);
    ::chmod(root.at("/run").c_str(), 0755);
    Outcome r = install(root.path());
    ASSERT_EQ(r.code, 0) << r.output;
    const uid_t service = freeUid(64000);
    const gid_t kiosk = freeUid(service + 1);
    const uid_t outsider = freeUid(kiosk + 1);
    root.writeSeed("[Settings]\r\nDevices=0\r\n");
    r = run(root.at("/opt/kiovahub/kiovahub-setup"),
            {"--root", QString::fromStdString(root.path()), "--user", QString::number(service), "--group",
             QString::number(kiosk)});
    ASSERT_EQ(r.code, 0) << r.output;

    const std::string name = std::to_string(outsider);
    const std::string advice = "the kiosk's files are open to the group kiovahub only, and the user " + name +
                               " is not in it: add the user with \"sudo adduser " + name +
                               " kiovahub\", then log in again";
    for (const std::string program : {"kiovaapp", "kiovahub"}) {
        ProgramRun engine(setpriv, root.path(),
                          asUser(outsider, outsider, name, root.at("/opt/kiovahub/" + program)));
        ASSERT_TRUE(engine.waitForExit(30000)) << program;
        EXPECT_EQ(engine.exitCode(), 1) << program;
        const std::string out = engine.output();
        EXPECT_THAT(out, HasSubstr(program + " did not start: cannot open the lock file " +
                                   root.at("/run/kiovahub/") + program + ".lock: Permission denied; " +
                                   advice + "."));
    }

    // The configuration tool shows the store's refusal in a box, which waits for its OK.
    ProgramRun config(setpriv, root.path(),
                      asUser(outsider, outsider, name, root.at("/opt/kiovahub/kiovahubconfig")));
    EXPECT_TRUE(config.waitForOutput("log in again", 30000));
    config.stop();
    ASSERT_TRUE(config.waitForExit(20000));
    config.exitCode();
    const std::string told = config.output();
    EXPECT_THAT(told, HasSubstr("kiovahubconfig: Settings store " + root.at("/var/lib/kiovahub/settings.db") +
                                ": cannot open: "));
    EXPECT_THAT(told, HasSubstr(". The kiosk's files are open to the group kiovahub only, and the user " +
                                name + " is not in it: add the user with \"sudo adduser " + name +
                                " kiovahub\", then log in again."));
}
