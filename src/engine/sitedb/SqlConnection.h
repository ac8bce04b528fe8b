#pragma once
// One Qt Sql connection of the site database and the statements it keeps prepared. A statement with
// values is prepared the first time its text runs on the connection and run again, with new values,
// for every later request: SQLite does not parse it again, and PostgreSQL runs it with one EXECUTE
// (one round trip) instead of PREPARE, EXECUTE and DEALLOCATE. A prepared statement belongs to the
// connection that prepared it: every statement is dropped when the connection closes, whatever made it
// close (a reconnect after an error, a cut connection, another server taking over), and prepared anew
// on the next one.
#include <QHashFunctions>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// The database's text of an error on one line ("database error" when it has none).
std::string SqlErrorText(const QSqlError& Error);

// A statement that has run: its rows are read through it, and it lets go of them (and, on the embedded
// database, of its read of the file) when it goes or is finished.
class TSqlRun {
public:
    TSqlRun(TSqlRun&& other) noexcept;
    TSqlRun& operator=(TSqlRun&&) = delete;
    TSqlRun(const TSqlRun&) = delete;
    ~TSqlRun();

    bool next() { return query->next(); }
    QVariant value(int Index) const { return query->value(Index); }
    QSqlError lastError() const { return query->lastError(); }
    QSqlRecord record() const { return query->record(); }
    int numRowsAffected() const { return query->numRowsAffected(); }
    QVariant lastInsertId() const { return query->lastInsertId(); }
    void finish() { query->finish(); }

private:
    friend class TSqlConnection;
    TSqlRun(QSqlQuery* Kept, std::unique_ptr<QSqlQuery> Own);
    QSqlQuery* query;
    std::unique_ptr<QSqlQuery> own; // a statement run once, not kept
};

class TSqlConnection {
public:
    TSqlConnection() = default;
    ~TSqlConnection();
    TSqlConnection(const TSqlConnection&) = delete;
    TSqlConnection& operator=(const TSqlConnection&) = delete;

    // The Qt Sql connection by its name (added before); invalid before Use.
    void Use(const QString& ConnectionName);
    // Close, then lets go of the connection, which can then be removed.
    void Release();
    QSqlDatabase& Database() { return db; }
    const QSqlDatabase& Database() const { return db; }

    // Runs Sql with Params bound to its "?" markers, in order. A statement with values is kept prepared
    // (see above); one without runs as it stands (schema statements, which PostgreSQL cannot prepare).
    // Raises EDBError with the database's text when the statement fails; a kept statement that failed
    // is prepared again at its next run.
    TSqlRun Run(const QString& Sql, const std::vector<QVariant>& Params = {});
    // The same, kept prepared although it has no values: a statement that every request runs.
    TSqlRun RunKept(const QString& Sql);

    // Closes the connection and drops every kept statement, without a word to the server.
    void Close();

    // The statements kept now, and how many this object has prepared over its life (what the tests
    // and the load benchmark read to see that requests reuse them).
    std::size_t KeptStatements() const { return kept.size(); }
    std::uint64_t Prepares() const { return prepares; }

    // Statements kept at most: past that every statement is dropped and prepared again when it runs.
    static constexpr std::size_t MaxKept = 256;

private:
    TSqlRun runKept(const QString& Sql, const std::vector<QVariant>& Params);

    QSqlDatabase db;
    struct THash {
        std::size_t operator()(const QString& s) const { return qHash(s); }
    };
    std::unordered_map<QString, std::unique_ptr<QSqlQuery>, THash> kept;
    std::uint64_t prepares = 0;
};
