/*
 * Runs a throwaway PostgreSQL server for tests in its own temporary folder. Start finds the server
 * programs, runs initdb, appends settings, starts the server on a loopback port, creates a role
 * and database with a random password, and writes a service file and a password file under the
 * folder's client directory. StartStandbyOf instead makes this cluster a synchronous standby of
 * another one, and Use points PGSERVICEFILE and PGPASSFILE at the client files. Sql and Shell
 * throw unless the server runs. SharedPgCluster hands out one cluster per test program, started on
 * the first call and destroyed after all tests.
 */
#include "PgCluster.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <pwd.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// An effective uid of 0 decides whether the server tools run through runuser as the postgres user
// and whether the folder is handed to that user.
bool IsRoot() {
    return ::geteuid() == 0;
}

// A loopback port that was free a moment ago.
int FreePort() {
    // Binding port 0 lets the kernel choose a port, and getsockname reads it back. The socket is
    // then closed, so another process may take the port before the server binds it, which is why
    // Start retries.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    // The port stays 0 when bind or getsockname failed.
    if (port == 0)
        throw std::runtime_error("no free port");
    return port;
}

std::string RandomPassword() {
    // sizeof chars - 1 leaves out the terminating NUL, so the index runs 0..56 over the 57
    // characters. None of them is a quote, so the password fits inside an SQL string literal as it
    // is.
    static const char chars[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 24; ++i)
        s += chars[rd() % (sizeof chars - 1)];
    return s;
}

// The permissions are set after the content is written; the client files use owner read and write
// only, since libpq ignores a password file that others can read.
void WriteFile(const std::string& path, const std::string& content, fs::perms perms) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << content;
    out.close();
    fs::permissions(path, perms);
}

// PostgreSQL takes the last setting of a name in postgresql.conf, so a retry or a standby can
// override a value by appending another line.
void AppendFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << content;
}

// A missing file reads as empty. A 5000-byte log yields its last 2000 bytes, starting at offset
// 3000.
std::string ReadTail(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

// Standard output and error are merged into out. The result is -1 when the program cannot start
// within 30 s or does not end normally; otherwise it is the exit code.
int RunProcess(const QString& program, const QStringList& args, const std::string& workDir,
               const std::string& input, std::string& out,
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setWorkingDirectory(QString::fromStdString(workDir));
    p.start(program, args);
    if (!p.waitForStarted(30000)) {
        out = "cannot start " + program.toStdString();
        return -1;
    }
    if (!input.empty())
        p.write(input.data(), static_cast<qint64>(input.size()));
    // Closing the write channel gives psql the end of its input, so it exits after the statement.
    p.closeWriteChannel();
    p.waitForFinished(180000);
    out = p.readAll().toStdString();
    if (p.exitStatus() != QProcess::NormalExit)
        return -1;
    return p.exitCode();
}

} // namespace

// A KIOVAHUB_PG_BIN that is set but lacks initdb or pg_ctl yields "" rather than falling back.
// Otherwise version 15 is preferred, then the highest numeric directory compared as a number: with
// 9 and 13 present, 13 wins.
std::string PgCluster::BinDir() {
    auto ok = [](const fs::path& d) { return fs::exists(d / "initdb") && fs::exists(d / "pg_ctl"); };
    if (const char* env = std::getenv("KIOVAHUB_PG_BIN"); env && *env)
        return ok(env) ? std::string(env) : std::string();
    if (ok("/usr/lib/postgresql/15/bin"))
        return "/usr/lib/postgresql/15/bin";
    std::vector<int> versions;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = e.path().filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit) && ok(e.path() / "bin"))
            versions.push_back(std::stoi(name));
    }
    if (versions.empty())
        return "";
    return "/usr/lib/postgresql/" + std::to_string(*std::max_element(versions.begin(), versions.end())) +
           "/bin";
}

// Errors are ignored here. The server is stopped immediately, the environment guards are dropped,
// and the folder is removed.
PgCluster::~PgCluster() {
    if (running) {
        std::string out;
        RunServerTool("pg_ctl", {"-D", folder + "/data", "-m", "immediate", "-w", "stop"}, out);
    }
    Unuse();
    if (!folder.empty()) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
}

// As root, tools go through runuser -u postgres, because PostgreSQL's server programs refuse to
// run as root. The working directory is the cluster's folder.
int PgCluster::RunServerTool(const std::string& tool, const std::vector<std::string>& args,
                             std::string& out) const {
    QStringList a;
    QString program;
    if (IsRoot()) {
        program = QStringLiteral("runuser");
        a << "-u"
          << "postgres"
          << "--";
        a << QString::fromStdString(bin + "/" + tool);
    } else {
        program = QString::fromStdString(bin + "/" + tool);
    }
    for (const std::string& s : args)
        a << QString::fromStdString(s);
    return RunProcess(program, a, folder, "", out);
}

void PgCluster::Start() {
    if (running)
        return;
    bin = BinDir();
    if (bin.empty())
        throw std::runtime_error(
            "PostgreSQL server programs (initdb, pg_ctl) not found under /usr/lib/postgresql; "
            "scripts/install-deps installs the postgresql package");
    // uid and gid matter only when root, as the owner the folder is handed to.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (IsRoot()) {
        const passwd* pw = ::getpwnam("postgres");
        if (!pw)
            throw std::runtime_error("running as root but there is no \"postgres\" user to run the server");
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }

    // mkdtemp fills in the XXXXXX in place, hence the writable tmpl.data().
    std::string tmpl = (fs::temp_directory_path() / "kiova-pg-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    folder = tmpl;
    ::chmod(folder.c_str(), 0755);
    if (IsRoot() && ::chown(folder.c_str(), uid, gid) != 0)
        throw std::runtime_error("cannot hand " + folder + " to the postgres user");

    std::string out;
    // Trust on the local socket lets Sql connect as postgres without a password. TCP connections
    // need the scram password that the client files carry.
    if (RunServerTool("initdb",
                      {"-D", folder + "/data", "-U", "postgres", "--auth-local=trust",
                       "--auth-host=scram-sha-256", "-E", "UTF8", "--no-locale", "--no-sync"},
                      out) != 0)
        throw std::runtime_error("initdb failed: " + out);
    // The socket lives in the folder, TCP is bound to loopback only, and durability is off for
    // speed.
    AppendFile(folder + "/data/postgresql.conf",
               "\nlisten_addresses = '127.0.0.1'\n"
               "unix_socket_directories = '" +
                   folder +
                   "'\n"
                   "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
                   "max_connections = 30\npassword_encryption = 'scram-sha-256'\n");

    std::string why;
    bool started = false;
    // There are up to five attempts, each with a fresh port appended to the config, because the
    // port FreePort found may have been taken meanwhile.
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        port = FreePort();
        AppendFile(folder + "/data/postgresql.conf", "port = " + std::to_string(port) + "\n");
        started = StartServer(why);
    }
    if (!started)
        throw std::runtime_error("the PostgreSQL server did not start: " + why);

    // The role and database are created over the socket as the superuser.
    password = RandomPassword();
    Sql("create role " + User() + " login password '" + password + "'", "postgres");
    Sql("create database " + Database() + " owner " + User(), "postgres");

    // A single host has no comma, so the service file gets no host line and only the password file
    // names Host().
    WriteClientFiles(Host(), std::to_string(port), "",
                     Host() + ":" + std::to_string(port) + ":" + Database() + ":" + User() + ":" + password +
                         "\n");
}

// Writes the service named paylonix; extra is appended verbatim, and both files are readable by
// the owner only.
void PgCluster::WriteClientFiles(const std::string& hosts, const std::string& ports, const std::string& extra,
                                 const std::string& passLines) {
    fs::create_directories(folder + "/client");
    WriteFile(ServiceFile(),
              "[paylonix]\ndbname=" + Database() + "\nuser=" + User() +
                  (hosts.find(',') != std::string::npos ? "\nhost=" + hosts : "") + "\nport=" + ports +
                  "\nsslmode=disable\nconnect_timeout=5\n" + extra,
              fs::perms::owner_read | fs::perms::owner_write);
    WriteFile(PassFile(), passLines, fs::perms::owner_read | fs::perms::owner_write);
}

// The base backup copies the primary's role and database, so only bin and password are taken over.
// The call does nothing when this cluster already runs.
void PgCluster::StartStandbyOf(PgCluster& Primary) {
    if (running)
        return;
    bin = Primary.bin;
    password = Primary.password;
    std::string tmpl = (fs::temp_directory_path() / "kiova-pg-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    folder = tmpl;
    ::chmod(folder.c_str(), 0755);
    if (IsRoot()) {
        const passwd* pw = ::getpwnam("postgres");
        if (!pw || ::chown(folder.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("cannot hand " + folder + " to the postgres user");
    }
    // The primary names this one as its synchronous standby both ways a site may, taking effect at
    // the reload below; the base backup copies both files.
    AppendFile(Primary.folder + "/data/postgresql.conf",
               "synchronous_standby_names = 'standby'\nsynchronous_commit = on\n");
    // ALTER SYSTEM writes postgresql.auto.conf, the second way a site may set the name.
    Primary.Sql("alter system set synchronous_standby_names = 'standby'", "postgres");
    // Over the primary's socket, where the superuser is trusted for replication too.
    std::string out;
    // -R writes the standby's connection settings. application_name=standby matches
    // synchronous_standby_names, which is what makes this server the synchronous one.
    if (RunServerTool("pg_basebackup",
                      {"-D", folder + "/data", "-h", Primary.folder, "-p", std::to_string(Primary.port), "-U",
                       "postgres", "-X", "stream", "-R", "-c", "fast", "-d", "application_name=standby"},
                      out) != 0)
        throw std::runtime_error("pg_basebackup failed: " + out);
    ::chmod((folder + "/data").c_str(), 0700);
    std::string why;
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        port = FreePort();
        // These appended lines override the socket directory and port copied from the primary.
        AppendFile(folder + "/data/postgresql.conf",
                   "unix_socket_directories = '" + folder + "'\nport = " + std::to_string(port) + "\n");
        started = StartServer(why);
    }
    if (!started)
        throw std::runtime_error("the standby did not start: " + why);
    // Only now that the standby runs: no commit on the primary waits for a standby that is not there.
    Primary.Sql("select pg_reload_conf()", "postgres");
    bool synchronous = false;
    // Polls for up to 300 × 100 ms = 30 s. With -A -t, psql prints the bare count, so output
    // starting with "1" means one synchronous standby.
    for (int i = 0; i < 300 && !synchronous; ++i) {
        synchronous =
            Primary.Sql("select count(*) from pg_stat_replication where sync_state = 'sync'", "postgres")
                .rfind("1", 0) == 0;
        if (!synchronous)
            ::usleep(100000); // polls the primary's view, bounded
    }
    if (!synchronous)
        throw std::runtime_error("the standby did not become the primary's synchronous standby");
    // Both servers are listed with target_session_attrs=read-write, so a client reaches whichever
    // one currently accepts writes, for example this one after Promote.
    const std::string ports = std::to_string(Primary.port) + "," + std::to_string(port);
    const auto passLine = [&](int p) {
        return Host() + ":" + std::to_string(p) + ":" + Database() + ":" + User() + ":" + password + "\n";
    };
    WriteClientFiles(Host() + "," + Host(), ports, "target_session_attrs=read-write\n",
                     passLine(Primary.port) + passLine(port));
}

void PgCluster::Promote() {
    std::string out;
    if (RunServerTool("pg_ctl", {"-D", folder + "/data", "-w", "-t", "60", "promote"}, out) != 0)
        throw std::runtime_error("pg_ctl promote failed: " + out);
}

// An immediate stop, unlike Stop's fast one. The data directory stays, so Resume can start the
// server again.
void PgCluster::Kill() {
    if (!running)
        return;
    std::string out;
    if (RunServerTool("pg_ctl", {"-D", folder + "/data", "-m", "immediate", "-w", "stop"}, out) != 0)
        throw std::runtime_error("pg_ctl stop failed: " + out);
    running = false;
}

// running follows pg_ctl's exit code. On failure, why gets the tool's output plus the tail of the
// server log.
bool PgCluster::StartServer(std::string& why) {
    std::string out;
    const int rc =
        RunServerTool("pg_ctl", {"-D", folder + "/data", "-l", LogFile(), "-w", "-t", "60", "start"}, out);
    running = rc == 0;
    if (!running)
        why = out + "\n" + ReadTail(LogFile());
    return running;
}

void PgCluster::Stop() {
    if (!running)
        return;
    std::string out;
    if (RunServerTool("pg_ctl", {"-D", folder + "/data", "-m", "fast", "-w", "stop"}, out) != 0)
        throw std::runtime_error("pg_ctl stop failed: " + out);
    running = false;
}

// Restarts on the data directory and the last port written to its config.
void PgCluster::Resume() {
    if (running)
        return;
    std::string why;
    if (!StartServer(why))
        throw std::runtime_error("the PostgreSQL server did not start again: " + why);
}

void PgCluster::Use() {
    // Dropped first so that a second Use() keeps what was there before the first.
    Unuse();
    // Both variables stay set until Unuse or the destructor.
    serviceFileEnv.emplace("PGSERVICEFILE", ServiceFile());
    passFileEnv.emplace("PGPASSFILE", PassFile());
}

void PgCluster::Unuse() {
    serviceFileEnv.reset();
    passFileEnv.reset();
}

// The first field of postmaster.pid is the postmaster's pid. Its direct children are then found by
// scanning /proc. With no pid file, the list is empty.
std::vector<int> PgCluster::ServerProcesses() const {
    std::vector<int> pids;
    std::ifstream pidFile(folder + "/data/postmaster.pid");
    int postmaster = 0;
    if (!(pidFile >> postmaster) || postmaster <= 0)
        return pids;
    pids.push_back(postmaster);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        // "pid (name) state ppid ...": the name may hold anything, the fields follow its last ")".
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(line.substr(close + 1));
        std::string state;
        int parent = 0;
        // After the last ")", the fields are the state and then the parent pid.
        if (fields >> state >> parent && parent == postmaster)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// psql connects over the socket as the superuser, and an empty database means Database(). -X skips
// psqlrc, -A -t print bare rows, and ON_ERROR_STOP turns a failing statement into a nonzero exit,
// which throws with psql's output.
std::string PgCluster::Sql(const std::string& sql, const std::string& database) const {
    if (!running)
        throw std::runtime_error("the PostgreSQL server is not running");
    const QStringList args = {"-h", QString::fromStdString(folder),
                              "-p", QString::number(port),
                              "-U", "postgres",
                              "-d", QString::fromStdString(database.empty() ? Database() : database),
                              "-X", "-q",
                              "-A", "-t",
                              "-v", "ON_ERROR_STOP=1"};
    std::string out;
    const int rc = RunProcess(QString::fromStdString(bin + "/psql"), args, folder, sql + "\n", out);
    if (rc != 0)
        throw std::runtime_error("psql failed: " + out);
    return out;
}

// The command runs under /bin/sh with PG variables aimed at this server's socket and the server's
// bin directory first on PATH. A nonzero exit throws.
std::string PgCluster::Shell(const std::string& commandLine) const {
    if (!running)
        throw std::runtime_error("the PostgreSQL server is not running");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PGHOST", QString::fromStdString(folder));
    env.insert("PGPORT", QString::number(port));
    env.insert("PGUSER", "postgres");
    env.insert("PGDATABASE", "postgres");
    env.insert("PSQLRC", "/dev/null");
    env.insert("PATH", QString::fromStdString(bin) + ":" + env.value("PATH", "/usr/bin:/bin"));
    std::string out;
    const int rc = RunProcess("/bin/sh", {"-c", QString::fromStdString(commandLine)}, folder, "", out, env);
    if (rc != 0)
        throw std::runtime_error(commandLine + " failed: " + out);
    return out;
}

namespace {

// tried allows a single start attempt; a failure's message is kept for every later caller.
struct SharedCluster {
    std::unique_ptr<PgCluster> cluster;
    std::string error;
    bool tried = false;
};
SharedCluster& Shared() {
    static SharedCluster s;
    return s;
}

class SharedClusterEnvironment : public ::testing::Environment {
public:
    void TearDown() override { Shared().cluster.reset(); }
};
// Registered during static initialisation, so gtest calls TearDown after all tests and the server
// stops before static objects are destroyed.
const auto* const sharedClusterEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedClusterEnvironment);

} // namespace

// Gives the same result on every call: the cluster, or null with the error from the one attempt to
// start it.
PgCluster* SharedPgCluster(std::string& error) {
    SharedCluster& s = Shared();
    if (!s.tried) {
        s.tried = true;
        try {
            auto c = std::make_unique<PgCluster>();
            c->Start();
            s.cluster = std::move(c);
        } catch (const std::exception& e) {
            s.error = e.what();
        }
    }
    error = s.error;
    return s.cluster.get();
}
