#pragma once
// The one place where the two site-database backends differ: the embedded SQLite file and a site's
// PostgreSQL server. Statements elsewhere are written once with "?" placeholders; only the column
// types, the identity column, index and date-time handling, and the money encoding live here.
//
// Money on PostgreSQL is numeric, bound and read as decimal text; on SQLite it is an INTEGER of
// 1/10000 units. Date-times are bound as local wall-clock text "yyyy-MM-dd hh:mm:ss" on both, and
// read back as that text, so no time-zone conversion happens between the kiosk and the server.
#include <QDateTime>
#include <QString>
#include <QVariant>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Money.h"

// A failed database statement or connection; the message is the database's own text.
class EDBError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TSqlBackend { SQLite, PostgreSQL };

struct TTableDef {
    QString Name;
    std::vector<QString> Statements; // the create statement, then its indexes
};

class TSqlDialect {
public:
    explicit TSqlDialect(TSqlBackend Backend) : backend(Backend) {}
    TSqlBackend Backend() const { return backend; }
    bool IsPostgres() const { return backend == TSqlBackend::PostgreSQL; }
    QString DriverName() const;

    // The cards table and its three indexes, in the order they are created; the first fails on a
    // database that already has the table.
    std::vector<QString> CreateCards() const;
    // The unique index on card_nbr, under its own name.
    QString CreateCardsPrimaryIndex() const;
    // One row, one column: how many valid unique indexes of cards cover exactly card_nbr (no other key
    // column, no expression, no condition).
    QString CountCardNumberKeys() const;
    // Adds a text column to cards.
    QString AddCardsTextColumn(const QString& Column, int Length) const;
    // Adds card_seq, numbered for the rows that exist and for every later insert.
    std::vector<QString> AddCardSeq() const;
    // The other tables the engine uses, created when missing.
    std::vector<TTableDef> OtherTables() const;

    // Appended to the cards insert so the new row's card_seq comes back as a result row
    // (PostgreSQL); empty where the driver reports it as the last insert id (SQLite).
    QString ReturningCardSeq() const;

    // A date-time column in a select list, read back as local wall-clock text.
    QString DateTimeColumn(const QString& Column) const;
    QVariant DateTimeParam(const QDateTime& When) const;
    // Null gives an invalid date-time; text that is not a date-time raises EDBError.
    QDateTime DateTimeValue(const QVariant& V) const;

    QVariant MoneyParam(TMoney Value) const;
    // Null gives 0; anything that is not an exact amount raises EDBError.
    TMoney MoneyValue(const QVariant& V) const;

private:
    QString MoneyType() const;
    QString DateTimeType() const;

    TSqlBackend backend;
};
