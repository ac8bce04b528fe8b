#pragma once
// The site database: ticket cards, transactions, device keys and the coin dispenser's counts.
//
// Each TCDDB of the engine is made and used on one of its database threads or lanes only, and the
// methods that reach the connection check that they run on one (ThreadRole.h); the configuration tool
// makes one on its own thread only for the connection it sets up. An empty host name means the
// embedded SQLite file (Locations::SiteDb()), kept in write-ahead-log mode with every commit synced
// before it returns; a host name means PostgreSQL on that host, with everything else (database, user,
// port, TLS) from the libpq service "paylonix" and the password from .pgpass -- the password is never
// held or traced here. Every value travels as a bound parameter of a statement that the connection
// keeps prepared (SqlConnection.h); on PostgreSQL the driver quotes the values into the EXECUTE of the
// prepared statement. The driver learns how the server reads a backslash once, when it connects: every
// connection pins that reading in its start-up options (PgConnectOptions), so a server setting changed
// later cannot alter a value.
//
// Statement routines make up to 3 attempts; a failed attempt is traced "Exception in <name>: <msg>"
// and the connection is rebuilt before the next. A statement that is rejected, or writes no row where
// one was expected, is a failed attempt.
#include "engine/sitedb/EngineClock.h"

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/sitedb/SqlConnection.h"
#include "engine/sitedb/SqlDialect.h"
#include "engine/sitedb/TranRecord.h"

// What a card lookup came to: a row within the look-back, no row, or no answer from the database
// after every attempt. FoundOutsideLookBack: no card within the look-back, but the row that holds the
// card number (the unique key of the cards table), issued before it.
enum class TLookup { Found, NotFound, Failed, FoundOutsideLookBack };
// What a card write came to. Taken: a new card was not stored because another writer (another kiosk
// on the same database, or an earlier request) stored the same card first. Unknown: the connection
// broke after the write was sent, and by the end of the request's time no server told whether it was
// stored (it may still be).
enum class TCardWrite { Written, Failed, Taken, Unknown };

// Raised instead of a connect to the server that the time the job has left could not see to its end.
class ENoTimeToConnect : public EDBError {
public:
    using EDBError::EDBError;
};

class TSettingsStore;
class TDispenser;
class TPgInterrupt;

// The counts of a dispenser's cannisters as the database stores them: a copy taken where the dispenser
// is driven, for the database thread.
struct TDispenserCounts {
    struct TCan {
        std::int32_t ID = 0, HostStartCount = 0, HostCycleCount = 0, TermCycleCount = 0, TermDivertCount = 0,
                     AddCount = 0, State = 0;
        TMoney Denom = 0;
    };
    std::int32_t DeviceID = 0;
    std::vector<TCan> Cans; // in position order

    static TDispenserCounts Of(const TDispenser& D);
    // The first cannister in position order with this ID; nullptr when there is none.
    const TCan* ByID(std::int32_t ID) const;
};

// One device's alert group, from the devices table.
struct TATMInfo {
    std::int32_t DevID = 0;
    std::string Group;
};
using TATMList = std::vector<TATMInfo>;

// The unique-receipt rule, read when the database opens. The connections of one engine share it, so
// that the rule read by one applies to the lookups of all.
class TReceiptRule {
public:
    struct TValue {
        bool Unique = false;
        std::int32_t LookbackDays = 0;
    };
    TValue Get() const {
        std::lock_guard<std::mutex> hold(lock);
        return value;
    }
    void Set(TValue V) {
        std::lock_guard<std::mutex> hold(lock);
        value = V;
    }

private:
    mutable std::mutex lock;
    TValue value;
};

class TCDDB {
public:
    // Sets up the connection for Address; does not connect. Rule: the rule shared with the engine's
    // other connections; without one the connection keeps its own. Clock dates what is written and
    // the look-back windows.
    explicit TCDDB(const std::string& Address, std::shared_ptr<TReceiptRule> Rule = nullptr,
                   TEngineClock Clock = {});
    ~TCDDB();
    TCDDB(const TCDDB&) = delete;
    TCDDB& operator=(const TCDDB&) = delete;

    void Close();
    // Drops the connection and sets it up again for the same host; does not connect.
    void Reconnect();
    // Connects at once, creates the tables that are missing and reads the unique-receipt rule.
    // False (traced "Exception opening db: <msg>") when the connection cannot be made; Why, when
    // given, then gets the message.
    bool OpenDatabase(TSettingsStore& MyIni, std::string* Why = nullptr);

    // A commit group on the embedded database (DatabaseBatch.h): one transaction taken with the write
    // lock, a savepoint per request. Each is one statement, without retries; false when it failed.
    bool BeginGroup();
    bool Savepoint(int N);
    bool ReleaseSavepoint(int N);
    bool RollbackToSavepoint(int N);
    bool CommitGroup();
    void RollbackGroup();
    bool Connected() const;

    // Creates the cards table when missing, adds the columns an older table lacks, and makes the unique
    // index on card_nbr when the table has none (traced when it cannot). Never throws.
    void CheckCardsTable();
    void ReadUniqueReceiptRule();

    // Finds the ticket's card within the look-back; when there is none there, the row that holds the
    // card number whatever its issue date (by barcode: the row that holds both the number and the
    // hash), so that an encode and a void always find the same card. Found or FoundOutsideLookBack
    // when a row was copied into T, Failed when the database did not answer (T is then unchanged).
    TLookup LoadCard(tTran& T, bool Voiding);
    TLookup LoadCardbyBarcode(tTran& T);
    // Updates the row the lookup found (T.CardSeq), or inserts a new card when the lookup found none.
    // An insert that meets the row that holds the card number (stored meanwhile by another writer) is
    // Taken, never an error and never turned into an update; that row is then copied into T as a
    // lookup copies it (status, card and available amounts, issue date, sequence).
    TCardWrite InsertUpdateCard(tTran& T);
    bool InsertUpdateTran(const tTran& T);

    bool ReadATMKey(TDispenser& D);
    void SetOnline(TDispenser& D, bool online);
    bool LoadCashSat(TDispenser& D);
    bool UpdateAllTotals(TDispenser& D);
    bool UpdateHostTotals(TDispenser& D);
    bool UpdateDenoms(TDispenser& D);
    bool UpdateAllTotals(const TDispenserCounts& D);
    bool UpdateHostTotals(const TDispenserCounts& D);
    bool UpdateDenoms(const TDispenserCounts& D);

    // After each open: adds cards.card_seq when the table lacks it. Raises EDBError.
    void EnsureCardSeq();
    // After each open: fills List (cleared first) from the devices table in dev_id order. Raises EDBError.
    void LoadGroups(TATMList& List);

    TReceiptRule::TValue ReceiptRule() const { return rule->Get(); }

    // The embedded database's journal mode and sync level on this connection, read back when it
    // connected ("journal_mode=wal synchronous=full"); empty on PostgreSQL and before it connects.
    const std::string& JournalSettings() const { return journal; }

    // Reaches this object's PostgreSQL connection from other threads (a request past its bound); the
    // same object for the life of this one, whatever connection it holds at the time.
    const std::shared_ptr<TPgInterrupt>& Interrupt() const { return interrupt; }

    const std::string& Address() const { return address; }
    const TSqlDialect& Dialect() const { return dialect; }
    // The Qt Sql connection name of this object.
    const QString& ConnectionName() const { return connection; }
    // The connection and the statements it keeps prepared (for the tests and the load client).
    const TSqlConnection& Connection() const { return conn; }

    // The receipt number stored with a card number: the 6 characters before the last 4 of
    // "0000000000" + CardNumber.
    static std::string ReceiptNumber(const std::string& CardNumber);

private:
    void Setup();
    void Teardown();
    // The connection, opened when it is not. Raises EDBError. Every wait it leaves to the database (a
    // connect, another writer of the embedded file) ends by the run bound of the job that runs, or by
    // the end of a read-back (SettleWrite); a connect that could not is not started (ENoTimeToConnect).
    TSqlConnection& Db();
    // The embedded database: sets the busy timeout of the next statements for a job that may wait
    // until By (max: BusyWaitMs). Raises EDBError.
    void BoundBusyWait(std::chrono::steady_clock::time_point By);
    // The busy timeout set for Wait ms of waiting.
    static int BusyWaitSetting(int Wait);
    // The connect_timeout of a connect that must end by By (0: no bound); raises ENoTimeToConnect.
    int ConnectTimeoutUntil(std::chrono::steady_clock::time_point By) const;
    void CreateMissingTables();
    void CheckCardNumberKey();

    // Up to 3 attempts; no value when every attempt raised.
    template <class Attempt>
    auto Attempts(const char* TraceName, Attempt&& attempt) -> std::optional<decltype(attempt())>;
    template <class Attempt> bool Retry(const char* TraceName, Attempt&& attempt);
    bool GroupStatement(const QString& Sql);

    bool UpdateTotals(const TDispenserCounts& D, bool All);

    // After a write statement failed: true when it may have been carried out all the same (PostgreSQL,
    // the connection was lost after the statement was sent).
    bool WriteOutcomeUnknown();
    // A write whose outcome is unknown: reads the stored state again (Stored: the write is there) on a
    // read-write server until it is known, within the request's time (SettleTimeMs without a bound).
    // True: stored; false: known not stored (not there, and the connection that sent it is gone, or
    // the server is another one or was restarted); no value: still unknown.
    std::optional<bool> SettleWrite(const std::function<bool(TSqlConnection&)>& Stored);

    std::string address;
    TSqlDialect dialect;
    QString connection;
    TSqlConnection conn;
    std::shared_ptr<TReceiptRule> rule;
    TEngineClock clock;
    std::string journal;
    std::shared_ptr<TPgInterrupt> interrupt;
    std::string hostName;  // the host list the PostgreSQL connection names ("": the service's)
    int busyMs = 0;        // the embedded database's busy timeout on this connection
    bool settling = false; // SettleWrite runs: its reads go on past the request's bound, until
    std::chrono::steady_clock::time_point settleUntil;
    std::int64_t backendPid = 0; // the server process of this PostgreSQL connection
    std::string serverStart;     // and when its server started: which server, which run of it
};

// How long a writer of the embedded database waits for another at most, in a job without a bound; in a
// request, until its bound, less up to 2 * BusySlackMs.
constexpr int BusyWaitMs = 5000;
constexpr int BusySlackMs = 100;
// How long a job without a bound reads back a write whose outcome is unknown.
constexpr int SettleTimeMs = 10000;
// How long past its run bound a request whose write has an unknown outcome reads it back: until its
// connection is cut, when a cancel has not ended it.
constexpr int CutAfterBoundMs = 500;
