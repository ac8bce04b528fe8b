#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/DBFuncsShared.h"

#include <QTimeZone>
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "engine/sitedb/DatabaseJob.h"
#include "engine/sitedb/EngineClock.h"
#include "engine/sitedb/PgInterrupt.h"
#include "engine/sitedb/PgService.h"
#include "support/BoundedIo.h"
#include "support/EventThread.h"
#include "support/Locations.h"
#include "support/ThreadRole.h"

namespace DBFuncsShared {

std::string Fmt(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

QString Text(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
std::string Str(const QVariant& v) {
    return v.isNull() ? std::string() : v.toString().toStdString();
}

std::int64_t IntValue(const QVariant& v) {
    if (v.isNull())
        return 0;
    bool ok = false;
    const qlonglong n = v.toLongLong(&ok);
    if (!ok)
        throw EDBError("not an integer: \"" + Str(v) + "\"");
    return n;
}

std::string ErrorText(const QSqlError& e) {
    return SqlErrorText(e);
}

std::string Left(const std::string& s, std::size_t n) {
    return s.substr(0, std::min(n, s.size()));
}

QDateTime StartOfDayBefore(const QDateTime& Now, int days) {
    return QDateTime(Now.date().addDays(-days), QTime(0, 0));
}

TSqlRun Run(TSqlConnection& db, const QString& sql, const std::vector<QVariant>& params) {
    return db.Run(sql, params);
}

void RunWrite(TSqlConnection& db, const QString& sql, const std::vector<QVariant>& params, const char* what) {
    TSqlRun q = Run(db, sql, params);
    if (q.numRowsAffected() < 1)
        throw EDBError(std::string("no row was written: ") + what);
}

} // namespace DBFuncsShared

using namespace DBFuncsShared;

namespace {

// The embedded database keeps a write-ahead log: a commit appends its pages to the log and syncs it
// once, and readers (the configuration tool, another engine) do not wait for a writer. synchronous=full
// syncs the log at every commit, so a reply still follows its record onto the disk. The mode stays with
// the file; SQLite makes the -wal and -shm files with the database file's mode and, run as root, its
// owner. A file that cannot change mode now (another connection in a transaction past the busy
// timeout) keeps its rollback journal, as durable, and changes at the next connection.
// Returns the settings in force, as "journal_mode=wal synchronous=full". Before each statement,
// Bound sets how long it may wait for another writer.
std::string UseWriteAheadLog(TSqlConnection& db, const std::function<void()>& Bound) {
    std::string refused;
    try {
        Bound();
        Run(db, QStringLiteral("pragma journal_mode = wal"));
    } catch (const EDBError& e) {
        refused = e.what();
    }
    Bound();
    Run(db, QStringLiteral("pragma synchronous = full"));
    auto read = [&](const char* pragma) {
        Bound();
        TSqlRun q = Run(db, QStringLiteral("pragma ") + QLatin1String(pragma));
        return q.next() ? q.value(0).toString().toLower().toStdString() : std::string();
    };
    const std::string mode = read("journal_mode");
    static const char* const levels[] = {"off", "normal", "full", "extra"};
    std::string sync = read("synchronous");
    if (sync.size() == 1 && sync[0] >= '0' && sync[0] <= '3')
        sync = levels[sync[0] - '0'];
    if (mode != "wal")
        TraceWrite("The site database keeps journal_mode=" + mode + (refused.empty() ? "" : ": " + refused));
    return "journal_mode=" + mode + " synchronous=" + sync;
}

std::atomic<unsigned> connectionCounter{0};

} // namespace

TCDDB::TCDDB(const std::string& Address, std::shared_ptr<TReceiptRule> Rule, TEngineClock Clock)
    : address(Address), dialect(Address.empty() ? TSqlBackend::SQLite : TSqlBackend::PostgreSQL),
      connection(QStringLiteral("kiova_cddb_%1").arg(++connectionCounter)),
      rule(Rule ? std::move(Rule) : std::make_shared<TReceiptRule>()), clock(std::move(Clock)),
      interrupt(std::make_shared<TPgInterrupt>()) {
    Setup();
}

TCDDB::~TCDDB() {
    Teardown();
}

void TCDDB::Setup() {
    QSqlDatabase db = QSqlDatabase::addDatabase(dialect.DriverName(), connection);
    if (dialect.IsPostgres()) {
        // Database, user, port and TLS come from the libpq service; the password from .pgpass. Waits
        // are bounded (the connect's bound is set as it starts, from the time the job has left), so a
        // server that accepts and never answers fails as one that refuses. A service entry that names
        // its hosts (a primary and its standbys) keeps them.
        hostName = PgHostName("paylonix", address);
        db.setHostName(Text(hostName));
        // What opens the connection outside a job (the configuration tool) still goes through the
        // service and its bounded connect; a job replaces these with its own bound at each open.
        db.setConnectOptions(PgConnectOptions("paylonix"));
    } else {
        // Writers still take turns with the write-ahead log: one that finds another writing waits, as
        // long as the job that runs has time left (BusyWaitMs for a job without a bound), at every
        // statement, those that open the connection included.
        db.setDatabaseName(QString::fromStdString(Locations::SiteDb()));
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BusyWaitMs));
    }
    db.setNumericalPrecisionPolicy(QSql::HighPrecision);
    conn.Use(connection);
}

void TCDDB::Teardown() {
    journal.clear();
    interrupt->Detach();
    backendPid = 0;
    serverStart.clear();
    conn.Release();
    QSqlDatabase::removeDatabase(connection);
}

void TCDDB::Close() {
    ExpectThread(TThreadRole::Database);
    interrupt->Detach();
    conn.Close();
}

void TCDDB::Reconnect() {
    ExpectThread(TThreadRole::Database);
    Teardown();
    Setup();
}

bool TCDDB::Connected() const {
    ExpectThread(TThreadRole::Database);
    return conn.Database().isValid() && conn.Database().isOpen();
}

namespace {

using Clock = TJobDeadline::Clock;

// How long a statement of the embedded database may wait for another writer, for a job that may wait
// until By (max: no bound): BusyWaitMs, or the time left, at least 1 ms.
int BusyWaitUntil(Clock::time_point By) {
    if (By == Clock::time_point::max())
        return BusyWaitMs;
    return std::max(1, BoundedIo::MsLeft(By));
}

} // namespace

TSqlConnection& TCDDB::Db() {
    if (!settling && JobTimeUp())
        throw EDBError("the request's time is up");
    QSqlDatabase& db = conn.Database();
    if (!db.isValid())
        throw EDBError("the " + dialect.DriverName().toStdString() + " database driver is not available");
    // Until when the job may wait on the database: its run bound, or the end of a read-back.
    const Clock::time_point by = settling ? settleUntil : JobRunBound();
    if (!db.isOpen()) {
        if (!dialect.IsPostgres()) {
            const std::string file = Locations::SiteDb();
            const std::string dir = file.substr(0, file.rfind('/') + 1);
            if (!Locations::MakePath(dir, Locations::SharedDirMode))
                throw EDBError("cannot create the folder " + dir);
            // Cards and payments are for the kiosk's own users, the service and the desktop users of its
            // group; SQLite gives its log files the mode and owner that the file has.
            if (!Locations::MakeFile(file, Locations::SharedFileMode))
                throw EDBError("cannot create " + file);
            // The statements that open it wait for another writer no longer than the rest.
            busyMs = BusyWaitSetting(BusyWaitUntil(by));
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyMs));
        } else {
            // Neither a cancel nor a cut reaches a connect: it is bounded by its time-out alone. (Qt's
            // driver then runs a few statements of its own before the cut is armed below; a server
            // that stops answering just then holds them.)
            db.setConnectOptions(PgConnectOptions("paylonix", ConnectTimeoutUntil(by)));
        }
        // A server may keep a connect waiting up to its time-out: what led here is in the trace meanwhile,
        // and what was sent before has gone.
        TraceWriteHeldLines();
        FlushEventPosts();
        if (!db.open())
            throw EDBError(ErrorText(db.lastError()));
        if (!dialect.IsPostgres()) {
            try {
                journal = UseWriteAheadLog(conn, [&] { BoundBusyWait(by); });
            } catch (const EDBError&) {
                // Open, but without the sync level every connection must have: opened again next time.
                conn.Close();
                journal.clear();
                throw;
            }
            TraceWrite("Site database: " + journal);
        } else {
            // From here on a statement past the bound is cancelled, and cut.
            interrupt->Attach(db);
            // Date-times travel as local wall-clock text: let the server read a zoned column the same way.
            // A zone the server does not know leaves its own setting.
            try {
                Run(conn, QStringLiteral("select set_config('TimeZone', ?, false)"),
                    {QString::fromUtf8(QTimeZone::systemTimeZoneId())});
            } catch (const EDBError&) {
            }
            // Which server process took this connection, and which run of which server: a write whose
            // outcome is unknown is settled by them (SettleWrite).
            try {
                TSqlRun q =
                    Run(conn, QStringLiteral("select pg_backend_pid(), pg_postmaster_start_time()::text"));
                if (q.next()) {
                    backendPid = IntValue(q.value(0));
                    serverStart = Str(q.value(1));
                }
            } catch (const EDBError&) {
            }
        }
    } else if (dialect.IsPostgres()) {
        // The cut follows the connection's socket: libpq lets go of it when the connection breaks, and
        // a driver may open another under the same connection.
        interrupt->Attach(db);
    }
    if (!dialect.IsPostgres())
        BoundBusyWait(by);
    return conn;
}

void TCDDB::BoundBusyWait(Clock::time_point By) {
    // A request waits for another writer until its bound, and no longer. Set a little short of the
    // time left, the setting holds for the next statements of the same request too: one statement that
    // sets it for a request, not one for each of its statements.
    const int wait = BusyWaitUntil(By);
    if (wait < busyMs || wait > busyMs + 2 * BusySlackMs) {
        const int setting = BusyWaitSetting(wait);
        Run(conn, QStringLiteral("pragma busy_timeout = %1").arg(setting));
        busyMs = setting;
    }
}

int TCDDB::BusyWaitSetting(int Wait) {
    return std::max(1, Wait - BusySlackMs);
}

int TCDDB::ConnectTimeoutUntil(Clock::time_point By) const {
    if (By == Clock::time_point::max())
        return 0; // the service's own, or ours
    // libpq times each address apart (and waits at least PgShortestConnectTimeout for one, counting
    // in whole seconds of the clock): every address the connect may try gets an equal share of the
    // time left, rounded down, so that trying them all ends by By.
    const int addresses = PgAddressCount("paylonix", hostName);
    const long long each = BoundedIo::MsLeft(By) / 1000 / addresses;
    if (each < PgShortestConnectTimeout)
        throw ENoTimeToConnect("too little of the request's time is left to connect");
    return static_cast<int>(std::min<long long>(each, PgConnectTimeout));
}

bool TCDDB::WriteOutcomeUnknown() {
    if (!dialect.IsPostgres())
        return false;
    return PgConnectionLost(conn.Database());
}

std::optional<bool> TCDDB::SettleWrite(const std::function<bool(TSqlConnection&)>& Stored) {
    const std::int64_t pid = backendPid;
    const std::string start = serverStart;
    const Clock::time_point bound = JobRunBound();
    const Clock::time_point until = bound == Clock::time_point::max()
                                        ? Clock::now() + std::chrono::milliseconds(SettleTimeMs)
                                        : bound + std::chrono::milliseconds(CutAfterBoundMs);
    TraceWrite("The connection broke after a write was sent; the write is read back.");
    struct TSettling {
        bool& flag;
        explicit TSettling(bool& f) : flag(f) { flag = true; }
        ~TSettling() { flag = false; }
    } settle(settling);
    // Every connect and read of it ends by then.
    settleUntil = until;
    std::string lastError;
    while (Clock::now() < until) {
        // The broken connection goes first: the server sees it gone, and the cut lets go of its socket.
        Reconnect();
        try {
            TSqlConnection& db = Db();
            if (Stored(db)) {
                TraceWrite("The write is stored.");
                return true;
            }
            if (pid == 0 || start.empty() || serverStart != start) {
                TraceWrite("The write is not stored on the server that answers now.");
                return false;
            }
            TSqlRun q = Run(db, QStringLiteral("select count(*) from pg_stat_activity where pid = ?"),
                            {QVariant(static_cast<qlonglong>(pid))});
            if (q.next() && IntValue(q.value(0)) == 0) {
                TraceWrite("The write is not stored, and the connection that sent it is gone.");
                return false;
            }
            lastError = "the connection that sent it is still open on the server";
        } catch (const ENoTimeToConnect& e) {
            lastError = e.what();
            break;
        } catch (const std::exception& e) {
            lastError = e.what();
        }
        TraceWriteHeldLines();
        FlushEventPosts();
        std::this_thread::sleep_for(std::min<Clock::duration>(
            std::chrono::milliseconds(200), std::max<Clock::duration>(until - Clock::now(), {})));
    }
    // A connection that broke when there was no time left to read back goes all the same.
    interrupt->Detach();
    TraceWrite("***The outcome of a write is unknown: " + lastError);
    return std::nullopt;
}

std::string TCDDB::ReceiptNumber(const std::string& CardNumber) {
    const std::string s = "0000000000" + CardNumber;
    return s.substr(s.size() - 10, 6);
}

bool TCDDB::GroupStatement(const QString& Sql) {
    try {
        // Every request of a group runs these: kept prepared like the requests' own.
        Db().RunKept(Sql);
        return true;
    } catch (const std::exception& e) {
        TraceWrite("Exception in a commit group (" + Sql.toStdString() + "): " + e.what());
        return false;
    }
}

bool TCDDB::BeginGroup() {
    ExpectThread(TThreadRole::Database);
    return GroupStatement(QStringLiteral("begin immediate"));
}

bool TCDDB::Savepoint(int N) {
    ExpectThread(TThreadRole::Database);
    return GroupStatement(QStringLiteral("savepoint r%1").arg(N));
}

bool TCDDB::ReleaseSavepoint(int N) {
    ExpectThread(TThreadRole::Database);
    return GroupStatement(QStringLiteral("release r%1").arg(N));
}

bool TCDDB::RollbackToSavepoint(int N) {
    ExpectThread(TThreadRole::Database);
    return GroupStatement(QStringLiteral("rollback to r%1").arg(N)) && ReleaseSavepoint(N);
}

bool TCDDB::CommitGroup() {
    ExpectThread(TThreadRole::Database);
    return GroupStatement(QStringLiteral("commit"));
}

void TCDDB::RollbackGroup() {
    ExpectThread(TThreadRole::Database);
    GroupStatement(QStringLiteral("rollback"));
}
