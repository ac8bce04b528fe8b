#include "engine/sitedb/DBFuncs.h"

#include "engine/sitedb/DatabaseBatch.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QTimeZone>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <initializer_list>

#include "devices/Dispenser.h"
#include "engine/sitedb/EngineClock.h"
#include "support/IntText.h"
#include "support/Locations.h"
#include "engine/sitedb/PgService.h"
#include "support/SettingsStore.h"
#include "support/TovyText.h"
#include "support/TraceStuff.h"

namespace {

constexpr int AttemptCount = 3;
constexpr int CardWindowDays = 30;

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// Text is UTF-8 inside the programs and characters in the database.
QString Text(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string Str(const QVariant& v) { return v.isNull() ? std::string() : v.toString().toStdString(); }

std::int64_t IntValue(const QVariant& v) {
    if (v.isNull())
        return 0;
    bool ok = false;
    const qlonglong n = v.toLongLong(&ok);
    if (!ok)
        throw EDBError("not an integer: \"" + Str(v) + "\"");
    return n;
}

std::string OneLine(QString s) {
    s.replace(QLatin1Char('\n'), QLatin1Char(' '));
    s.replace(QLatin1Char('\r'), QLatin1Char(' '));
    s.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return s.simplified().toStdString();
}

std::string ErrorText(const QSqlError& e) {
    std::string s = OneLine(e.text());
    return s.empty() ? std::string("database error") : s;
}

std::string Left(const std::string& s, std::size_t n) { return s.substr(0, std::min(n, s.size())); }

// The system's money format of the trace: "$1,234.56", negative "($1,234.56)".
const char* TrueFalse(bool b) { return b ? "True" : "False"; }

bool IsCardNumber(const std::string& s) { return s.size() <= 18 && AllDigits(s); }

QDateTime StartOfDayBefore(int days) { return QDateTime(EngineNow().date().addDays(-days), QTime(0, 0)); }

// The one look-back window within which a ticket's card is found (and updated) without the
// unique-receipt rule: from the start of the day 30 days before today.
QDateTime CardWindowStart() { return StartOfDayBefore(CardWindowDays); }

// The statement with each marker replaced by its value in the driver's own quoting, the form in which
// the PostgreSQL driver sends the values of a prepared statement too. A marker inside quotes is text.
QString WithValuesInline(const QSqlDriver& driver, const QString& sql, const std::vector<QVariant>& params) {
    QString out;
    out.reserve(sql.size() + 16 * static_cast<qsizetype>(params.size()));
    std::size_t next = 0;
    QChar quote;
    for (const QChar c : sql) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c;
        } else if (c == QLatin1Char('?')) {
            if (next == params.size())
                throw EDBError("a statement has more markers than values");
            QSqlField field(QString(), params[next].metaType());
            field.setValue(params[next++]);
            out += driver.formatValue(field);
            continue;
        }
        out += c;
    }
    if (next != params.size())
        throw EDBError("a statement has fewer markers than values");
    return out;
}

QSqlQuery Run(const QSqlDatabase& db, const QString& sql, const std::vector<QVariant>& params = {}) {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.setNumericalPrecisionPolicy(QSql::HighPrecision);
    // Without values the statement runs as it stands (PostgreSQL cannot prepare schema statements). On
    // PostgreSQL a prepared statement costs three round trips (PREPARE, EXECUTE, DEALLOCATE): it goes
    // out once, with its values as the driver would have quoted them for EXECUTE. The quoting holds
    // because the session's reading of backslashes is pinned when it starts (PgConnectOptions).
    const bool inlineValues = db.driver()->dbmsType() == QSqlDriver::PostgreSQL;
    if (params.size() == 0 || inlineValues) {
        if (!q.exec(params.size() == 0 ? sql : WithValuesInline(*db.driver(), sql, params)))
            throw EDBError(ErrorText(q.lastError()));
        return q;
    }
    if (!q.prepare(sql))
        throw EDBError(ErrorText(q.lastError()));
    for (const QVariant& p : params)
        q.addBindValue(p);
    if (!q.exec())
        throw EDBError(ErrorText(q.lastError()));
    return q;
}

// A write that must change at least one row.
void RunWrite(const QSqlDatabase& db, const QString& sql, const std::vector<QVariant>& params, const char* what) {
    QSqlQuery q = Run(db, sql, params);
    if (q.numRowsAffected() < 1)
        throw EDBError(std::string("no row was written: ") + what);
}

bool TryRun(const QSqlDatabase& db, const QString& sql) {
    try {
        Run(db, sql);
        return true;
    } catch (const EDBError&) {
        return false;
    }
}

// The embedded database keeps a write-ahead log: a commit appends its pages to the log and syncs it
// once, and readers (the configuration tool, another engine) do not wait for a writer. synchronous=full
// syncs the log at every commit, so a reply still follows its record onto the disk. The mode stays with
// the file; SQLite makes the -wal and -shm files with the database file's mode and, run as root, its
// owner. A file that cannot change mode now (another connection in a transaction past the busy
// timeout) keeps its rollback journal, as durable, and changes at the next connection.
// Returns the settings in force, as "journal_mode=wal synchronous=full".
std::string UseWriteAheadLog(const QSqlDatabase& db) {
    std::string refused;
    try {
        Run(db, QStringLiteral("pragma journal_mode = wal"));
    } catch (const EDBError& e) {
        refused = e.what();
    }
    Run(db, QStringLiteral("pragma synchronous = full"));
    auto read = [&](const char* pragma) {
        QSqlQuery q = Run(db, QStringLiteral("pragma ") + QLatin1String(pragma));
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

QSqlRecord CardsColumns(const QSqlDatabase& db) {
    QSqlQuery q = Run(db, QStringLiteral("select * from cards where 0=1"));
    return q.record();
}

// Statements of several writes that land together or not at all.
class TTransaction {
public:
    explicit TTransaction(QSqlDatabase& d) : db(d) {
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

struct TCardRow {
    std::string BankId;  // bank_id_nbr in general form
    std::string CardNbr;
    TMoney CardAmt = 0;
    TMoney AvailAmt = 0;
    std::string Status;
    QDateTime Issued;
    std::string BankCode;
    std::int32_t Seq = 0;
};

std::atomic<unsigned> connectionCounter{0};

}  // namespace

TCDDB::TCDDB(const std::string& Address, std::shared_ptr<TReceiptRule> Rule)
    : address(Address),
      dialect(Address.empty() ? TSqlBackend::SQLite : TSqlBackend::PostgreSQL),
      connection(QStringLiteral("kiova_cddb_%1").arg(++connectionCounter)),
      rule(Rule ? std::move(Rule) : std::make_shared<TReceiptRule>()) {
    Setup();
}

TCDDB::~TCDDB() { Teardown(); }

void TCDDB::Setup() {
    QSqlDatabase db = QSqlDatabase::addDatabase(dialect.DriverName(), connection);
    if (dialect.IsPostgres()) {
        // Database, user, port and TLS come from the libpq service; the password from .pgpass. Waits
        // are bounded, so a server that accepts and never answers fails as one that refuses.
        db.setHostName(Text(address));
        db.setConnectOptions(PgConnectOptions("paylonix"));
    } else {
        db.setDatabaseName(QString::fromStdString(Locations::SiteDb()));
        // Writers still take turns with the write-ahead log: one that finds another writing waits.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    }
    db.setNumericalPrecisionPolicy(QSql::HighPrecision);
}

void TCDDB::Teardown() {
    journal.clear();
    {
        QSqlDatabase db = QSqlDatabase::database(connection, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(connection);
}

void TCDDB::Close() {
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    if (db.isValid())
        db.close();
}

void TCDDB::Reconnect() {
    Teardown();
    Setup();
}

bool TCDDB::Connected() const {
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    return db.isValid() && db.isOpen();
}

QSqlDatabase TCDDB::Db() {
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    if (!db.isValid())
        throw EDBError("the " + dialect.DriverName().toStdString() + " database driver is not available");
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
        }
        if (!db.open())
            throw EDBError(ErrorText(db.lastError()));
        if (!dialect.IsPostgres()) {
            journal = UseWriteAheadLog(db);
            TraceWrite("Site database: " + journal);
        } else {
            // Date-times travel as local wall-clock text: let the server read a zoned column the same way.
            // A zone the server does not know leaves its own setting.
            try {
                Run(db, QStringLiteral("select set_config('TimeZone', ?, false)"),
                    {QString::fromUtf8(QTimeZone::systemTimeZoneId())});
            } catch (const EDBError&) {
            }
        }
    }
    return db;
}

template <class Attempt>
auto TCDDB::Attempts(const char* TraceName, Attempt&& attempt) -> std::optional<decltype(attempt())> {
    for (int i = 0; i < AttemptCount; ++i) {
        try {
            return attempt();
        } catch (const std::exception& e) {
            TraceWrite(std::string("Exception in ") + TraceName + ": " + e.what());
            // A reconnect would roll the whole commit group back: the request runs again alone.
            RunAloneIfInGroup();
            Reconnect();
        }
    }
    return std::nullopt;
}

template <class Attempt>
bool TCDDB::Retry(const char* TraceName, Attempt&& attempt) {
    return Attempts(TraceName, std::forward<Attempt>(attempt)).value_or(false);
}

std::string TCDDB::ReceiptNumber(const std::string& CardNumber) {
    const std::string s = "0000000000" + CardNumber;
    return s.substr(s.size() - 10, 6);
}

bool TCDDB::OpenDatabase(TSettingsStore& /*MyIni*/) {
    TraceWrite("Connecting to middle tier on " + (address.empty() ? Locations::SiteDb() : address));
    try {
        Db();
        CreateMissingTables();
    } catch (const std::exception& e) {
        TraceWrite(std::string("Exception opening db: ") + e.what());
        return false;
    }
    ReadUniqueReceiptRule();
    return true;
}

void TCDDB::CreateMissingTables() {
    QSqlDatabase db = Db();
    QStringList have = db.tables();
    for (QString& t : have)
        t = t.toLower();
    for (const TTableDef& def : dialect.OtherTables()) {
        if (have.contains(def.Name))
            continue;
        try {
            TTransaction tx(db);
            for (const QString& sql : def.Statements)
                Run(db, sql);
            tx.Commit();
            TraceWrite("Created table " + def.Name.toStdString());
        } catch (const std::exception& e) {
            TraceWrite("Could not create table " + def.Name.toStdString() + ": " + e.what());
        }
    }
}

void TCDDB::CheckCardsTable() {
    TraceWrite("Entering CheckCardsTable");
    try {
        QSqlDatabase db = Db();
        // On a database that has the table the first statement fails and nothing here happens.
        for (const QString& sql : dialect.CreateCards())
            if (!TryRun(db, sql))
                break;
    } catch (const std::exception&) {
    }
    CheckCardNumberKey();
    try {
        QSqlRecord rec = CardsColumns(Db());
        struct {
            const char* name;
            int length;
        } const columns[] = {{"receipt_nbr", 10}, {"bank_code", 10}, {"barcodeHash", 32}};
        for (const auto& c : columns)
            if (rec.indexOf(QLatin1String(c.name)) < 0)
                TryRun(Db(), dialect.AddCardsTextColumn(QLatin1String(c.name), c.length));
    } catch (const std::exception& e) {
        TraceWrite(std::string("Exception in CheckCardsTable: ") + e.what());
    }
}

void TCDDB::CheckCardNumberKey() {
    // Without it, one ticket sent to two kiosks at once is stored, and paid, twice.
    auto keyed = [&](const QSqlDatabase& db) {
        QSqlQuery q = Run(db, dialect.CountCardNumberKeys());
        return q.next() && IntValue(q.value(0)) > 0;
    };
    try {
        QSqlDatabase db = Db();
        if (keyed(db))
            return;
        try {
            Run(db, dialect.CreateCardsPrimaryIndex());
        } catch (const EDBError&) {
            if (keyed(db))
                return;  // another engine opening the same database made it meanwhile
            throw;
        }
        TraceWrite("Created the unique index cards_pri on cards (card_nbr).");
    } catch (const std::exception& e) {
        TraceWrite(std::string("***The cards table has no unique index on card_nbr and none could be made (") +
                   e.what() + "): a ticket sent to two kiosks at once can be stored twice.");
    }
}

void TCDDB::ReadUniqueReceiptRule() {
    TraceWrite("Reading Unique Receipt Rule...");
    Retry("ReadUniqueReceiptRule", [&] {
        QSqlQuery q = Run(Db(), QStringLiteral("select val1 from auth_params where param_name='unique_receipt' "
                                               "and active_flag=1"));
        if (q.next()) {
            const std::int64_t days = IntValue(q.value(0));
            rule->Set({true, static_cast<std::int32_t>(days)});
            TraceWrite("Found Unique Receipt Rule");
        } else {
            rule->Set({false, 0});
            TraceWrite("Did not find Unique Receipt Rule");
        }
        return true;
    });
}

namespace {

QString CardColumns(const TSqlDialect& d) {
    return QStringLiteral("bank_id_nbr, card_nbr, card_amt, avail_amt, card_status, %1, bank_code, card_seq")
        .arg(d.DateTimeColumn(QStringLiteral("issued_date")));
}

std::vector<TCardRow> ReadCards(QSqlQuery& q, const TSqlDialect& d) {
    std::vector<TCardRow> rows;
    while (q.next()) {
        TCardRow r;
        r.BankId = GeneralText(d.MoneyValue(q.value(0)));
        r.CardNbr = Str(q.value(1));
        r.CardAmt = d.MoneyValue(q.value(2));
        r.AvailAmt = d.MoneyValue(q.value(3));
        r.Status = Str(q.value(4));
        r.Issued = d.DateTimeValue(q.value(5));
        r.BankCode = Str(q.value(6));
        r.Seq = static_cast<std::int32_t>(IntValue(q.value(7)));
        rows.push_back(std::move(r));
    }
    if (q.lastError().isValid())
        throw EDBError(ErrorText(q.lastError()));
    return rows;
}

std::vector<TCardRow> SelectCards(const QSqlDatabase& db, const TSqlDialect& d, const QString& where,
                                  std::initializer_list<QVariant> params) {
    QSqlQuery q = Run(db, QStringLiteral("select %1 from cards where %2").arg(CardColumns(d), where), params);
    return ReadCards(q, d);
}

}  // namespace

namespace {

TLookup LookupResult(const std::optional<bool>& found) {
    if (!found)
        return TLookup::Failed;
    return *found ? TLookup::Found : TLookup::NotFound;
}

}  // namespace

TLookup TCDDB::LoadCard(tTran& T, bool Voiding) {
    TraceWrite("Entering LoadCard");
    const TReceiptRule::TValue unique = rule->Get();
    if (unique.Unique && !IsCardNumber(T.Cardholder)) {
        // Refused before any statement: retrying cannot turn it into a number.
        TraceWrite("Card number \"" + T.Cardholder + "\" is not a number; no card looked up.");
        return TLookup::Failed;
    }
    return LookupResult(Attempts("LoadCard", [&] {
        QSqlDatabase db = Db();
        std::vector<TCardRow> rows;
        bool match = true;
        if (!unique.Unique) {
            rows = SelectCards(db, dialect, QStringLiteral("card_nbr = ? and issued_date > ?"),
                               {Text(T.Cardholder), dialect.DateTimeParam(CardWindowStart())});
        } else {
            std::int64_t number = 0;
            ParseInt64(T.Cardholder, number);  // IsCardNumber let through up to 18 digits only
            const long long low = number / 10000 * 10000;
            const std::string lowText = PadLeft(std::to_string(low), '0', 10);
            const std::string highText = PadLeft(std::to_string(low + 9999), '0', 10);
            rows = SelectCards(db, dialect, QStringLiteral("card_nbr between ? and ? and issued_date > ?"),
                               {Text(lowText), Text(highText), dialect.DateTimeParam(StartOfDayBefore(unique.LookbackDays))});
            TraceWrite("CardCount=" + std::to_string(rows.size()));
            const std::string dbNumber = PadLeft(rows.empty() ? std::string() : rows[0].CardNbr, '0', 10);
            const TMoney dbAmount = rows.empty() ? 0 : rows[0].CardAmt;
            const bool numberMatch = dbNumber == T.Cardholder;
            const bool amountMatch = dbAmount == T.AmountReq || dbAmount == 0;
            match = rows.size() == 1 && ((numberMatch && dbAmount == T.AmountReq) || dbAmount == 0);
            TraceWrite(Fmt("Encode #=%s; DB#=%s; Card # Match=%s", T.Cardholder.c_str(), dbNumber.c_str(),
                           TrueFalse(numberMatch)));
            TraceWrite(Fmt("Req$=%s; DB$=%s; Amount Match=%s", FormatCurrency(T.AmountReq).c_str(),
                           FormatCurrency(dbAmount).c_str(), TrueFalse(amountMatch)));
        }
        if (rows.empty())
            return false;
        const TCardRow& r = rows[0];
        TraceWrite("Avail amt=" + GeneralText(r.AvailAmt));
        T.AmountAuth = r.AvailAmt;
        T.AmountReq = r.AvailAmt;
        T.IssuedDate = r.Issued;
        T.CardAmt = r.CardAmt;
        T.CardStatus = Left(r.Status, tTran::CardStatusLen);
        T.SAIBankCode = Left(r.BankCode, tTran::SAIBankCodeLen);
        T.CardSeq = r.Seq;
        if (!match) {
            if (!Voiding) {
                T.CardStatus = CardDuplicate;
                TraceWrite("Duplicate cards; setting card status to DP");
            } else if (rows.size() == 1) {
                T.Cardholder = Left(r.CardNbr, tTran::CardholderLen);
            } else {
                T.CardStatus = CardDuplicate;
            }
        }
        return true;
    }));
}

TLookup TCDDB::LoadCardbyBarcode(tTran& T) {
    TraceWrite("Entering LoadCardbyBarcode");
    const TReceiptRule::TValue unique = rule->Get();
    return LookupResult(Attempts("LoadCard", [&] {
        QSqlDatabase db = Db();
        std::vector<TCardRow> rows;
        if (unique.Unique) {
            TraceWrite("Checking for cards matching " + T.Cardholder + "...");
            rows = SelectCards(db, dialect, QStringLiteral("card_nbr = ? and issued_date > ?"),
                               {Text(T.Cardholder), dialect.DateTimeParam(StartOfDayBefore(unique.LookbackDays))});
        }
        if (!unique.Unique || rows.empty()) {
            TraceWrite("Using BarcodeHash: " + T.BarcodeHash);
            // An empty hash identifies no ticket: it would match every card stored without one.
            if (!T.BarcodeHash.empty())
                rows = SelectCards(db, dialect, QStringLiteral("barcodeHash = ? and issued_date > ?"),
                                   {Text(T.BarcodeHash), dialect.DateTimeParam(CardWindowStart())});
        }
        if (rows.empty())
            return false;
        const TCardRow& r = rows[0];
        TraceWrite(Fmt("Avail amt=%s; status=%s", FormatCurrency(r.AvailAmt).c_str(), r.Status.c_str()));
        T.AmountAuth = r.AvailAmt;
        T.AmountReq = r.AvailAmt;
        T.IssuedDate = r.Issued;
        T.CardAmt = r.CardAmt;
        T.CardStatus = Left(r.Status, tTran::CardStatusLen);
        T.Bin = Left(r.BankId, tTran::BinLen);
        T.Cardholder = Left(r.CardNbr, tTran::CardholderLen);
        T.CardSeq = r.Seq;
        return true;
    }));
}

TCardWrite TCDDB::InsertUpdateCard(tTran& T) {
    TraceWrite(Fmt("InsertUpdateCard: Amount req=%s, auth=%s", FormatMoney2(T.AmountReq).c_str(),
                   FormatMoney2(T.AmountAuth).c_str()));
    TraceWrite("Hash=" + T.BarcodeHash);
    TMoney bankId = 0;
    if (T.Bin.empty() || T.Cardholder.empty() || !ParseMoney(T.Bin, bankId, TMoneySign::Signed)) {
        TraceWrite("Invalid card; exiting InsertUpdateCard.");
        return TCardWrite::Failed;
    }
    if (T.CardSeq != 0) {
        // The row the lookup found.
        const bool written = Retry("InsertUpdateCard", [&] {
            if (T.TypeCode == TranCompleted && T.AmountReq == T.AmountAuth && T.CardStatus == CardActive)
                T.CardStatus = CardClosed;
            TraceWrite("Using card seq " + std::to_string(T.CardSeq));
            RunWrite(Db(), QStringLiteral("update cards set card_status = ?, last_activity_date = ?, avail_amt = ? "
                                          "where card_seq = ?"),
                     {Text(T.CardStatus), dialect.DateTimeParam(EngineNow()),
                      dialect.MoneyParam(RoundToCents(T.AmountReq - T.AmountAuth)), QVariant(T.CardSeq)},
                     "card update");
            return true;
        });
        return written ? TCardWrite::Written : TCardWrite::Failed;
    }

    // A new card. The lookup found none, so a row of this card that is there now was stored by another
    // writer since: the insert loses to it (on the unique card number) and is never made an update.
    QString where;
    std::vector<QVariant> keys;
    if (!T.BarcodeHash.empty()) {
        TraceWrite("Using hash...");
        where = QStringLiteral("barcodeHash = ? and issued_date > ?");
        keys = {Text(T.BarcodeHash), dialect.DateTimeParam(CardWindowStart())};
    } else {
        TraceWrite("Using card number...");
        where = QStringLiteral("bank_id_nbr = ? and card_nbr = ? and issued_date > ?");
        keys = {dialect.MoneyParam(bankId), Text(T.Cardholder), dialect.DateTimeParam(CardWindowStart())};
    }
    const std::optional<bool> inserted = Attempts("InsertUpdateCard", [&] {
        QSqlDatabase db = Db();
        TraceWrite("  Inserting...");
        const QString sql =
            QStringLiteral("insert into cards (bank_id_nbr, card_nbr, bank_code, card_amt, dev_id, issued_date, "
                           "barcodeHash, receipt_nbr, card_status, last_activity_date, avail_amt) "
                           "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)") +
            dialect.ReturningCardSeq();
        TraceWrite("Running sql " + sql.toStdString());
        QVariant seq;
        try {
            QSqlQuery q = Run(db, sql,
                              {dialect.MoneyParam(bankId), Text(T.Cardholder), Text(T.SAIBankCode),
                               dialect.MoneyParam(T.AmountReq), QVariant(T.DeviceID),
                               dialect.DateTimeParam(T.IssuedDate), Text(T.BarcodeHash),
                               Text(ReceiptNumber(T.Cardholder)), Text(CardActive), dialect.DateTimeParam(EngineNow()),
                               dialect.MoneyParam(T.AmountReq - T.AmountAuth)});
            if (dialect.IsPostgres()) {
                if (!q.next())
                    throw EDBError("no row was written: card insert");
                seq = q.value(0);
            } else {
                if (q.numRowsAffected() < 1)
                    throw EDBError("no row was written: card insert");
                seq = q.lastInsertId();
            }
        } catch (const EDBError&) {
            QSqlQuery found = Run(db, QStringLiteral("select %1 from cards where ").arg(CardColumns(dialect)) + where,
                                  keys);
            const std::vector<TCardRow> rows = ReadCards(found, dialect);
            if (!rows.empty()) {
                // The caller tells a repeat from a clash by the row that is there.
                const TCardRow& r = rows[0];
                T.CardSeq = r.Seq;
                T.CardStatus = Left(r.Status, tTran::CardStatusLen);
                T.CardAmt = r.CardAmt;
                T.AmountReq = r.AvailAmt;
                T.AmountAuth = r.AvailAmt;
                T.IssuedDate = r.Issued;
                TraceWrite(Fmt("The card was stored first by another writer or outside the look-back: status %s, "
                               "%s available of %s.",
                               T.CardStatus.c_str(), FormatMoney2(r.AvailAmt).c_str(), FormatMoney2(r.CardAmt).c_str()));
                return false;
            }
            throw;
        }
        T.CardSeq = static_cast<std::int32_t>(IntValue(seq));
        TraceWrite("Posted.");
        return true;
    });
    if (!inserted)
        return TCardWrite::Failed;
    return *inserted ? TCardWrite::Written : TCardWrite::Taken;
}

bool TCDDB::InsertUpdateTran(const tTran& T) {
    TraceWrite("Entering InsertUpdateTran");
    TraceWrite(Fmt("  Cassette disp=%d %d %d %d %d %d", T.CannDisp[1], T.CannDisp[2], T.CannDisp[3], T.CannDisp[4],
                   T.CannDisp[5], T.CannDisp[6]));
    return Retry("UpdateTran", [&] {
        QSqlDatabase db = Db();
        const QVariant when = dialect.DateTimeParam(T.TranDT);
        // The same transaction: same second, device, transaction code and card.
        const QString key = QStringLiteral("date_time = ? and dev_id = ? and tran_code = ? and card_nbr = ?");
        const std::vector<QVariant> keys = {when, QVariant(T.DeviceID), Text(T.PriTranCode),
                                                      Text(T.Cardholder)};
        QSqlQuery found = Run(db, QStringLiteral("select tran_code from transactions where ") + key, keys);
        const bool exists = found.next();
        found.finish();
        TraceWrite(Fmt("Date/Time=%s, dev=%d", FormatDbDateTime(T.TranDT).c_str(), T.DeviceID));

        std::vector<QVariant> values = {QVariant(T.TypeCode), QVariant(T.VoidCode), dialect.MoneyParam(T.AmountReq),
                                        dialect.MoneyParam(T.AmountAuth), QVariant(T.DeviceID)};
        QStringList columns = {"tran_status", "error_code", "amt_req", "amt_auth", "dev_id"};
        for (int i = 1; i <= 6; ++i) {
            columns << QStringLiteral("cassette_%1_disp").arg(i) << QStringLiteral("coin_%1_disp").arg(i);
            values.push_back(QVariant(T.CannDisp[i]));
            values.push_back(QVariant(T.CoinBin[i]));
        }
        columns << "tran_code";
        values.push_back(Text(T.PriTranCode));
        if (!exists) {
            columns << "date_time";
            values.push_back(when);
        }
        columns << "track2" << "bank_id_nbr" << "card_nbr" << "coin_disp" << "receipt_nbr";
        values.push_back(Text(T.Track2Data));
        values.push_back(Text(T.Bin));
        values.push_back(Text(T.Cardholder));
        values.push_back(dialect.MoneyParam(T.CoinDisp));
        values.push_back(Text(ReceiptNumber(T.Cardholder)));

        QString sql;
        if (!exists) {
            TraceWrite("Inserting record");
            QStringList marks;
            for (int i = 0; i < columns.size(); ++i)
                marks << QStringLiteral("?");
            sql = QStringLiteral("insert into transactions (%1) values (%2)").arg(columns.join(", "), marks.join(", "));
        } else {
            TraceWrite("Editing record");
            sql = QStringLiteral("update transactions set %1 = ? where ").arg(columns.join(" = ?, ")) + key;
            values.insert(values.end(), keys.begin(), keys.end());
        }
        RunWrite(db, sql, values, "transaction");
        TraceWrite("Posted.");
        return true;
    });
}

bool TCDDB::ReadATMKey(TDispenser& D) {
    TraceWrite("Entering ReadATMKey");
    return Retry("ReadATMKey", [&] {
        QSqlQuery q = Run(Db(), QStringLiteral("select encryption_key, jpg_bank_code from devices where dev_id = ?"),
                          {QVariant(D.DeviceID)});
        if (!q.next())
            return false;
        D.Key = Str(q.value(0));
        D.BankCode = Str(q.value(1));
        return true;
    });
}

void TCDDB::SetOnline(TDispenser& D, bool online) {
    try {
        RunWrite(Db(), QStringLiteral("update devices set online = ? where dev_id = ?"),
                 {QVariant(online ? 1 : 0), QVariant(D.DeviceID)}, "devices row");
    } catch (const std::exception& e) {
        TraceWrite(std::string("Exception in SetOnline: ") + e.what());
        Reconnect();
    }
}

bool TCDDB::LoadCashSat(TDispenser& D) {
    TraceWrite("Entering LoadCashSat for device " + std::to_string(D.DeviceID));
    return Retry("LoadCashSat", [&] {
        QSqlQuery q = Run(Db(),
                          QStringLiteral("select d.cassette_id, d.denomination, b.host_start_count, b.host_cycle_count, "
                                         "b.dev_divert_count, b.added_count, b.status from denoms d "
                                         "left join bill_counts b on b.dev_id = d.dev_id and b.cassette_id = d.cassette_id "
                                         "where d.dev_id = ? order by d.cassette_id"),
                          {QVariant(D.DeviceID)});
        struct TRow {
            std::int64_t id, start, cycle, divert, added, status;
            TMoney denom;
        };
        std::vector<TRow> rows;
        while (q.next())
            rows.push_back({IntValue(q.value(0)), IntValue(q.value(2)), IntValue(q.value(3)), IntValue(q.value(4)),
                            IntValue(q.value(5)), IntValue(q.value(6)), dialect.MoneyValue(q.value(1))});
        if (q.lastError().isValid())
            throw EDBError(ErrorText(q.lastError()));
        for (const TRow& r : rows) {
            TCannister* c = D.CanByID(static_cast<std::int32_t>(r.id));
            if (!c)
                continue;
            c->HostStartCount = static_cast<std::int32_t>(r.start);
            c->SetHostCycleCount(static_cast<std::int32_t>(r.cycle));
            c->TermDivertCount = static_cast<std::int32_t>(r.divert);
            c->AddCount = static_cast<std::int32_t>(r.added);
            c->Denom = r.denom;
            c->SetStateFromStored(r.status);
            TraceWrite(Fmt("  Can in pos %d (id %d) has denom %s and status \"%s\"", c->Position, c->ID,
                           FormatMoney2(c->Denom).c_str(), CannisterStatusName(c->State()).c_str()));
        }
        return true;
    });
}

TDispenserCounts TDispenserCounts::Of(const TDispenser& D) {
    TDispenserCounts counts;
    counts.DeviceID = D.DeviceID;
    for (const auto& c : D.CannisterList)
        counts.Cans.push_back({c->ID, c->HostStartCount, c->HostCycleCount(), c->TermCycleCount, c->TermDivertCount,
                               c->AddCount, static_cast<std::int32_t>(c->State()), c->Denom});
    return counts;
}

const TDispenserCounts::TCan* TDispenserCounts::ByID(std::int32_t ID) const {
    for (const TCan& c : Cans)
        if (c.ID == ID)
            return &c;
    return nullptr;
}

bool TCDDB::UpdateAllTotals(TDispenser& D) { return UpdateTotals(TDispenserCounts::Of(D), true); }

bool TCDDB::UpdateHostTotals(TDispenser& D) { return UpdateTotals(TDispenserCounts::Of(D), false); }

bool TCDDB::UpdateAllTotals(const TDispenserCounts& D) { return UpdateTotals(D, true); }

bool TCDDB::UpdateHostTotals(const TDispenserCounts& D) { return UpdateTotals(D, false); }

bool TCDDB::UpdateDenoms(TDispenser& D) { return UpdateDenoms(TDispenserCounts::Of(D)); }

bool TCDDB::UpdateTotals(const TDispenserCounts& D, bool All) {
    return Retry("UpdateHostTotals", [&] {
        TraceWrite("Entering UpdateHostTotals.");
        QSqlDatabase db = Db();
        std::vector<std::int64_t> ids;
        {
            QSqlQuery q = Run(db, QStringLiteral("select cassette_id from bill_counts where dev_id = ? order by cassette_id"),
                              {QVariant(D.DeviceID)});
            while (q.next())
                ids.push_back(IntValue(q.value(0)));
            if (q.lastError().isValid())
                throw EDBError(ErrorText(q.lastError()));
        }
        const QString sql =
            All ? QStringLiteral("update bill_counts set host_start_count = ?, host_cycle_count = ?, dev_cycle_count = ?, "
                                 "dev_divert_count = ?, added_count = ?, status = ? where dev_id = ? and cassette_id = ?")
                : QStringLiteral("update bill_counts set host_start_count = ?, host_cycle_count = ?, "
                                 "dev_divert_count = ?, added_count = ?, status = ? where dev_id = ? and cassette_id = ?");
        TTransaction tx(db);
        for (std::int64_t id : ids) {
            const TDispenserCounts::TCan* c = D.ByID(static_cast<std::int32_t>(id));
            if (!c)
                continue;
            if (All)
                RunWrite(db, sql,
                         {QVariant(c->HostStartCount), QVariant(c->HostCycleCount), QVariant(c->TermCycleCount),
                          QVariant(c->TermDivertCount), QVariant(c->AddCount), QVariant(c->State),
                          QVariant(D.DeviceID), QVariant(static_cast<qlonglong>(id))},
                         "bill_counts row");
            else
                RunWrite(db, sql,
                         {QVariant(c->HostStartCount), QVariant(c->HostCycleCount), QVariant(c->TermDivertCount),
                          QVariant(c->AddCount), QVariant(c->State), QVariant(D.DeviceID),
                          QVariant(static_cast<qlonglong>(id))},
                         "bill_counts row");
        }
        tx.Commit();
        return true;
    });
}

bool TCDDB::UpdateDenoms(const TDispenserCounts& D) {
    return Retry("UpdateDenoms", [&] {
        TraceWrite("Entering UpdateDenoms.");
        QSqlDatabase db = Db();
        std::vector<std::int64_t> ids;
        {
            QSqlQuery q = Run(db, QStringLiteral("select cassette_id from denoms where dev_id = ? order by cassette_id"),
                              {QVariant(D.DeviceID)});
            while (q.next())
                ids.push_back(IntValue(q.value(0)));
            if (q.lastError().isValid())
                throw EDBError(ErrorText(q.lastError()));
        }
        TTransaction tx(db);
        for (std::int64_t id : ids) {
            const TDispenserCounts::TCan* c = D.ByID(static_cast<std::int32_t>(id));
            if (!c || c->Denom <= 0)
                continue;
            RunWrite(db, QStringLiteral("update denoms set denomination = ? where dev_id = ? and cassette_id = ?"),
                     {dialect.MoneyParam(c->Denom), QVariant(D.DeviceID), QVariant(static_cast<qlonglong>(id))},
                     "denoms row");
        }
        tx.Commit();
        return true;
    });
}

void TCDDB::EnsureCardSeq() {
    QSqlDatabase db = Db();
    QSqlRecord rec = CardsColumns(db);
    if (rec.indexOf(QStringLiteral("card_seq")) >= 0)
        return;
    TTransaction tx(db);
    for (const QString& sql : dialect.AddCardSeq())
        Run(db, sql);
    tx.Commit();
}

void TCDDB::LoadGroups(TATMList& List) {
    List.clear();
    QSqlQuery q = Run(Db(), QStringLiteral("select dev_id, dev_group from devices order by 1"));
    while (q.next())
        List.push_back({static_cast<std::int32_t>(IntValue(q.value(0))), Str(q.value(1))});
    if (q.lastError().isValid())
        throw EDBError(ErrorText(q.lastError()));
}

bool TCDDB::GroupStatement(const QString& Sql) {
    try {
        QSqlDatabase db = Db();
        Run(db, Sql);
        return true;
    } catch (const std::exception& e) {
        TraceWrite("Exception in a commit group (" + Sql.toStdString() + "): " + e.what());
        return false;
    }
}

bool TCDDB::BeginGroup() { return GroupStatement(QStringLiteral("begin immediate")); }

bool TCDDB::Savepoint(int N) { return GroupStatement(QStringLiteral("savepoint r%1").arg(N)); }

bool TCDDB::ReleaseSavepoint(int N) { return GroupStatement(QStringLiteral("release r%1").arg(N)); }

bool TCDDB::RollbackToSavepoint(int N) {
    return GroupStatement(QStringLiteral("rollback to r%1").arg(N)) && ReleaseSavepoint(N);
}

bool TCDDB::CommitGroup() { return GroupStatement(QStringLiteral("commit")); }

void TCDDB::RollbackGroup() { GroupStatement(QStringLiteral("rollback")); }
