#pragma once
// Inside the site database layer: the statement helpers and retry loop its files share.
#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/DatabaseBatch.h"
#include "engine/sitedb/DatabaseJob.h"
#include "engine/sitedb/SqlConnection.h"
#include "engine/sitedb/SqlDialect.h"
#include "support/TraceStuff.h"

namespace DBFuncsShared {

constexpr int AttemptCount = 3;

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text is UTF-8 inside the programs and characters in the database.
QString Text(const std::string& s);
std::string Str(const QVariant& v);
std::int64_t IntValue(const QVariant& v);
std::string ErrorText(const QSqlError& e);
std::string Left(const std::string& s, std::size_t n);

QDateTime StartOfDayBefore(const QDateTime& Now, int days);

// A statement with values is kept prepared on the connection (SqlConnection.h).
TSqlRun Run(TSqlConnection& db, const QString& sql, const std::vector<QVariant>& params = {});
// A write that must change at least one row.
void RunWrite(TSqlConnection& db, const QString& sql, const std::vector<QVariant>& params, const char* what);

// Statements of several writes that land together or not at all.
class TTransaction {
public:
    explicit TTransaction(TSqlConnection& c) : db(c.Database()) {
        if (!db.transaction())
            throw EDBError(ErrorText(db.lastError()));
    }
    ~TTransaction() {
        if (!done)
            db.rollback();
    }
    void Commit() {
        if (!db.commit())
            throw EDBError(ErrorText(db.lastError()));
        done = true;
    }

private:
    QSqlDatabase& db;
    bool done = false;
};

} // namespace DBFuncsShared

template <class Attempt>
auto TCDDB::Attempts(const char* TraceName, Attempt&& attempt) -> std::optional<decltype(attempt())> {
    for (int i = 0; i < DBFuncsShared::AttemptCount; ++i) {
        if (i > 0 && JobTimeUp()) {
            TraceWrite(std::string("No further attempt in ") + TraceName + ": the request's time is up.");
            break;
        }
        try {
            return attempt();
        } catch (const ENoTimeToConnect& e) {
            // The time left only shrinks: no later attempt would have more of it to connect in.
            TraceWrite(std::string("Exception in ") + TraceName + ": " + e.what());
            break;
        } catch (const std::exception& e) {
            TraceWrite(std::string("Exception in ") + TraceName + ": " + e.what());
            // A reconnect would roll the whole commit group back: the request runs again alone.
            RunAloneIfInGroup();
            Reconnect();
        }
    }
    return std::nullopt;
}

template <class Attempt> bool TCDDB::Retry(const char* TraceName, Attempt&& attempt) {
    return Attempts(TraceName, std::forward<Attempt>(attempt)).value_or(false);
}
