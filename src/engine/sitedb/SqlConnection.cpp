#include "engine/sitedb/SqlConnection.h"

#include "engine/sitedb/SqlDialect.h"

#include <QtGlobal>
#include <atomic>
#include <mutex>

namespace {

std::string OneLine(QString s) {
    s.replace(QLatin1Char('\n'), QLatin1Char(' '));
    s.replace(QLatin1Char('\r'), QLatin1Char(' '));
    s.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return s.simplified().toStdString();
}

std::string ErrorOf(const QSqlQuery& q) {
    return SqlErrorText(q.lastError());
}

// Dropping a PostgreSQL statement whose connection is closed or lost makes the driver complain that it
// could not free it on the server, which drops it with the session anyway. Only that complaint, and
// only from a thread that is dropping its statements, is kept out of the program's output.
thread_local bool dropping = false;
std::atomic<QtMessageHandler> passOn{nullptr};

void QuietDrops(QtMsgType Type, const QMessageLogContext& Context, const QString& Msg) {
    if (dropping && Type == QtWarningMsg && Msg.startsWith(QLatin1String("Unable to free statement")))
        return;
    passOn.load()(Type, Context, Msg);
}

// Runs Drop with that complaint kept quiet.
template <class Drop> void Quietly(Drop&& drop) {
    static std::once_flag installed;
    std::call_once(installed, [] { passOn = qInstallMessageHandler(QuietDrops); });
    dropping = true;
    struct TEnd {
        ~TEnd() { dropping = false; }
    } end;
    drop();
}

std::unique_ptr<QSqlQuery> NewQuery(const QSqlDatabase& db) {
    auto q = std::make_unique<QSqlQuery>(db);
    q->setForwardOnly(true);
    q->setNumericalPrecisionPolicy(QSql::HighPrecision);
    return q;
}

} // namespace

std::string SqlErrorText(const QSqlError& Error) {
    std::string s = OneLine(Error.text());
    return s.empty() ? std::string("database error") : s;
}

TSqlRun::TSqlRun(QSqlQuery* Kept, std::unique_ptr<QSqlQuery> Own)
    : query(Own ? Own.get() : Kept), own(std::move(Own)) {}

TSqlRun::TSqlRun(TSqlRun&& other) noexcept : query(other.query), own(std::move(other.own)) {
    other.query = nullptr;
}

TSqlRun::~TSqlRun() {
    // A kept statement lets go of its rows at once: on the embedded database an unfinished read would
    // hold its view of the file until the statement ran again.
    if (query && !own)
        query->finish();
}

TSqlConnection::~TSqlConnection() {
    Release();
}

void TSqlConnection::Use(const QString& ConnectionName) {
    Release();
    db = QSqlDatabase::database(ConnectionName, false);
}

void TSqlConnection::Release() {
    Close();
    db = QSqlDatabase();
}

void TSqlConnection::Close() {
    // Closed first: a PostgreSQL statement dropped then has no connection to send its DEALLOCATE on,
    // which would wait on a server that does not answer; the server drops them with the session. The
    // embedded database's driver finalizes its statements as it closes.
    if (db.isValid() && db.isOpen())
        db.close();
    if (!kept.empty())
        Quietly([&] { kept.clear(); });
}

TSqlRun TSqlConnection::Run(const QString& Sql, const std::vector<QVariant>& Params) {
    if (!Params.empty())
        return runKept(Sql, Params);
    std::unique_ptr<QSqlQuery> q = NewQuery(db);
    if (!q->exec(Sql))
        throw EDBError(ErrorOf(*q));
    return TSqlRun(nullptr, std::move(q));
}

TSqlRun TSqlConnection::RunKept(const QString& Sql) {
    return runKept(Sql, {});
}

TSqlRun TSqlConnection::runKept(const QString& Sql, const std::vector<QVariant>& Params) {
    auto it = kept.find(Sql);
    if (it == kept.end()) {
        if (kept.size() >= MaxKept)
            Quietly([&] { kept.clear(); });
        std::unique_ptr<QSqlQuery> q = NewQuery(db);
        ++prepares;
        if (!q->prepare(Sql))
            throw EDBError(ErrorOf(*q));
        it = kept.emplace(Sql, std::move(q)).first;
    }
    QSqlQuery& q = *it->second;
    for (std::size_t i = 0; i < Params.size(); ++i)
        q.bindValue(static_cast<int>(i), Params[i]);
    if (!q.exec()) {
        const std::string error = ErrorOf(q);
        // An embedded statement whose step failed reports that failure again when it is next reset,
        // which the driver takes for a statement that cannot run: it is prepared again instead. A
        // server's statement stays valid; a connection that broke is closed, and its statements with it.
        if (db.driverName() == QLatin1String("QSQLITE"))
            kept.erase(it);
        else
            q.finish();
        throw EDBError(error);
    }
    return TSqlRun(&q, nullptr);
}
