// Ticket cards: looking a card up by number or barcode, storing a new card, updating a found one.
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/DBFuncsShared.h"

#include <initializer_list>

#include "engine/sitedb/EngineClock.h"
#include "support/IntText.h"
#include "support/ThreadRole.h"
#include "support/TovyText.h"

using namespace DBFuncsShared;

namespace {

constexpr int CardWindowDays = 30;

// The system's money format of the trace: "$1,234.56", negative "($1,234.56)".
const char* TrueFalse(bool b) {
    return b ? "True" : "False";
}

bool IsCardNumber(const std::string& s) {
    return s.size() <= 18 && AllDigits(s);
}

// The one look-back window within which a ticket's card is found (and updated) without the
// unique-receipt rule: from the start of the day 30 days before today.
QDateTime CardWindowStart(const QDateTime& Now) {
    return StartOfDayBefore(Now, CardWindowDays);
}

struct TCardRow {
    std::string BankId; // bank_id_nbr in general form
    std::string CardNbr;
    TMoney CardAmt = 0;
    TMoney AvailAmt = 0;
    std::string Status;
    QDateTime Issued;
    std::string BankCode;
    std::int32_t Seq = 0;
};

QString CardColumns(const TSqlDialect& d) {
    return QStringLiteral("bank_id_nbr, card_nbr, card_amt, avail_amt, card_status, %1, bank_code, card_seq")
        .arg(d.DateTimeColumn(QStringLiteral("issued_date")));
}

std::vector<TCardRow> ReadCards(TSqlRun& q, const TSqlDialect& d) {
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

std::vector<TCardRow> SelectCards(TSqlConnection& db, const TSqlDialect& d, const QString& where,
                                  std::initializer_list<QVariant> params) {
    TSqlRun q = Run(db, QStringLiteral("select %1 from cards where %2").arg(CardColumns(d), where), params);
    return ReadCards(q, d);
}

} // namespace

namespace {

// The rows that hold a card number, whatever their issue date: the cards table's unique key, which
// an insert of the same number meets. The newest first, for a site's table that lacks the key and so
// may hold the number more than once.
std::vector<TCardRow> CardHoldingNumber(TSqlConnection& db, const TSqlDialect& d, const std::string& Number) {
    return SelectCards(db, d, QStringLiteral("card_nbr = ? order by issued_date desc"), {Text(Number)});
}

// The newest row of Rows that holds Number; null when none does.
const TCardRow* NewestHolding(const std::vector<TCardRow>& Rows, const std::string& Number) {
    const TCardRow* newest = nullptr;
    for (const TCardRow& r : Rows)
        if (r.CardNbr == Number && (!newest || r.Issued > newest->Issued))
            newest = &r;
    return newest;
}

// What a request takes of the card row it met: the amounts, the issue date, the status and the row.
void TakeCardRow(tTran& T, const TCardRow& r) {
    T.AmountAuth = r.AvailAmt;
    T.AmountReq = r.AvailAmt;
    T.IssuedDate = r.Issued;
    T.CardAmt = r.CardAmt;
    T.CardStatus = Left(r.Status, tTran::CardStatusLen);
    T.CardSeq = r.Seq;
}

void TraceOlderCard(const TCardRow& r) {
    TraceWrite(Fmt("No card within the look-back; card %s, issued %s, status %s, holds the number.",
                   r.CardNbr.c_str(), r.Issued.toString(QStringLiteral("yyyy-MM-dd")).toStdString().c_str(),
                   r.Status.c_str()));
}

} // namespace

// A card is looked for within the look-back; when there is none there, the row that holds the card
// number is the ticket's card however old it is, since the number cannot be stored again. Each lookup
// is one statement that asks for both, so that a new ticket costs no more round trips.
TLookup TCDDB::LoadCard(tTran& T, bool Voiding) {
    ExpectThread(TThreadRole::Database);
    TraceWrite("Entering LoadCard");
    const TReceiptRule::TValue unique = rule->Get();
    if (unique.Unique && !IsCardNumber(T.Cardholder)) {
        // Refused before any statement: retrying cannot turn it into a number.
        TraceWrite("Card number \"" + T.Cardholder + "\" is not a number; no card looked up.");
        return TLookup::Failed;
    }
    return Attempts(
               "LoadCard",
               [&] {
                   TSqlConnection& db = Db();
                   std::vector<TCardRow> rows; // within the look-back
                   const TCardRow* older = nullptr;
                   std::vector<TCardRow> all;
                   bool match = true;
                   if (!unique.Unique) {
                       const QDateTime start = CardWindowStart(clock.Now());
                       all = CardHoldingNumber(db, dialect, T.Cardholder);
                       if (!all.empty() && all[0].Issued > start)
                           rows.push_back(all[0]);
                       else if (!all.empty())
                           older = &all[0];
                   } else {
                       std::int64_t number = 0;
                       ParseInt64(T.Cardholder, number); // IsCardNumber let through up to 18 digits only
                       const long long low = number / 10000 * 10000;
                       const std::string lowText = PadLeft(std::to_string(low), '0', 10);
                       const std::string highText = PadLeft(std::to_string(low + 9999), '0', 10);
                       const QDateTime start = StartOfDayBefore(clock.Now(), unique.LookbackDays);
                       all = SelectCards(
                           db, dialect,
                           QStringLiteral("(card_nbr between ? and ? and issued_date > ?) or card_nbr = ?"),
                           {Text(lowText), Text(highText), dialect.DateTimeParam(start), Text(T.Cardholder)});
                       std::vector<TCardRow> outside;
                       for (TCardRow& r : all) {
                           if (r.Issued > start && r.CardNbr >= lowText && r.CardNbr <= highText)
                               rows.push_back(r);
                           else
                               outside.push_back(r);
                       }
                       all = std::move(outside);
                       if (rows.empty())
                           older = NewestHolding(all, T.Cardholder);
                       TraceWrite("CardCount=" + std::to_string(rows.size()));
                       const std::string dbNumber =
                           PadLeft(rows.empty() ? std::string() : rows[0].CardNbr, '0', 10);
                       const TMoney dbAmount = rows.empty() ? 0 : rows[0].CardAmt;
                       const bool numberMatch = dbNumber == T.Cardholder;
                       const bool amountMatch = dbAmount == T.AmountReq || dbAmount == 0;
                       match =
                           rows.size() == 1 && ((numberMatch && dbAmount == T.AmountReq) || dbAmount == 0);
                       TraceWrite(Fmt("Encode #=%s; DB#=%s; Card # Match=%s", T.Cardholder.c_str(),
                                      dbNumber.c_str(), TrueFalse(numberMatch)));
                       TraceWrite(Fmt("Req$=%s; DB$=%s; Amount Match=%s", FormatCurrency(T.AmountReq).c_str(),
                                      FormatCurrency(dbAmount).c_str(), TrueFalse(amountMatch)));
                   }
                   TLookup found = TLookup::Found;
                   if (rows.empty()) {
                       if (!older)
                           return TLookup::NotFound;
                       TraceOlderCard(*older);
                       rows.push_back(*older);
                       found = TLookup::FoundOutsideLookBack;
                       match = true; // the very number
                   }
                   const TCardRow& r = rows[0];
                   TraceWrite("Avail amt=" + GeneralText(r.AvailAmt));
                   TakeCardRow(T, r);
                   T.SAIBankCode = Left(r.BankCode, tTran::SAIBankCodeLen);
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
                   return found;
               })
        .value_or(TLookup::Failed);
}

// By barcode, the row outside the look-back must hold the hash as well as the number: with secure
// barcodes the number is the ticket's number alone.
TLookup TCDDB::LoadCardbyBarcode(tTran& T) {
    ExpectThread(TThreadRole::Database);
    TraceWrite("Entering LoadCardbyBarcode");
    const TReceiptRule::TValue unique = rule->Get();
    return Attempts("LoadCard",
                    [&] {
                        TSqlConnection& db = Db();
                        std::vector<TCardRow> rows;
                        TLookup found = TLookup::Found;
                        if (unique.Unique) {
                            TraceWrite("Checking for cards matching " + T.Cardholder + "...");
                            rows = SelectCards(
                                db, dialect, QStringLiteral("card_nbr = ? and issued_date > ?"),
                                {Text(T.Cardholder),
                                 dialect.DateTimeParam(StartOfDayBefore(clock.Now(), unique.LookbackDays))});
                        }
                        if (!unique.Unique || rows.empty()) {
                            TraceWrite("Using BarcodeHash: " + T.BarcodeHash);
                            // An empty hash identifies no ticket: it would match every card stored without
                            // one.
                            if (!T.BarcodeHash.empty()) {
                                const QDateTime start = CardWindowStart(clock.Now());
                                rows = SelectCards(
                                    db, dialect,
                                    QStringLiteral("barcodeHash = ? and (issued_date > ? or card_nbr = ?) "
                                                   "order by issued_date desc"),
                                    {Text(T.BarcodeHash), dialect.DateTimeParam(start), Text(T.Cardholder)});
                                if (!rows.empty() && !(rows[0].Issued > start)) {
                                    TraceOlderCard(rows[0]);
                                    found = TLookup::FoundOutsideLookBack;
                                }
                            }
                        }
                        if (rows.empty())
                            return TLookup::NotFound;
                        const TCardRow& r = rows[0];
                        TraceWrite(Fmt("Avail amt=%s; status=%s", FormatCurrency(r.AvailAmt).c_str(),
                                       r.Status.c_str()));
                        TakeCardRow(T, r);
                        T.Bin = Left(r.BankId, tTran::BinLen);
                        T.Cardholder = Left(r.CardNbr, tTran::CardholderLen);
                        return found;
                    })
        .value_or(TLookup::Failed);
}

TCardWrite TCDDB::InsertUpdateCard(tTran& T) {
    ExpectThread(TThreadRole::Database);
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
        bool unknown = false;
        const bool written = Retry("InsertUpdateCard", [&] {
            if (T.TypeCode == TranCompleted && T.AmountReq == T.AmountAuth && T.CardStatus == CardActive)
                T.CardStatus = CardClosed;
            TraceWrite("Using card seq " + std::to_string(T.CardSeq));
            const TMoney avail = RoundToCents(T.AmountReq - T.AmountAuth);
            try {
                RunWrite(
                    Db(),
                    QStringLiteral("update cards set card_status = ?, last_activity_date = ?, avail_amt = ? "
                                   "where card_seq = ?"),
                    {Text(T.CardStatus), dialect.DateTimeParam(clock.Now()), dialect.MoneyParam(avail),
                     QVariant(T.CardSeq)},
                    "card update");
            } catch (const EDBError&) {
                if (!WriteOutcomeUnknown())
                    throw;
                const std::optional<bool> stored = SettleWrite([&](TSqlConnection& db) {
                    TSqlRun q =
                        Run(db, QStringLiteral("select card_status, avail_amt from cards where card_seq = ?"),
                            {QVariant(T.CardSeq)});
                    return q.next() && Left(Str(q.value(0)), tTran::CardStatusLen) == T.CardStatus &&
                           dialect.MoneyValue(q.value(1)) == avail;
                });
                if (!stored) {
                    unknown = true;
                    return false;
                }
                if (!*stored)
                    throw;
            }
            return true;
        });
        if (unknown)
            return TCardWrite::Unknown;
        return written ? TCardWrite::Written : TCardWrite::Failed;
    }

    // A new card. The lookup found none, so a row that holds the number now was stored by another
    // writer since: the insert gives way to it on the unique card number, which is no error (an error
    // would cost the connection, and on the embedded database the commit group), and is never made
    // an update.
    TraceWrite(T.BarcodeHash.empty() ? "Using card number..." : "Using hash...");
    bool unknown = false;
    const std::optional<TCardWrite> result = Attempts("InsertUpdateCard", [&]() -> TCardWrite {
        TSqlConnection& db = Db();
        TraceWrite("  Inserting...");
        const QString sql =
            QStringLiteral(
                "insert into cards (bank_id_nbr, card_nbr, bank_code, card_amt, dev_id, issued_date, "
                "barcodeHash, receipt_nbr, card_status, last_activity_date, avail_amt) "
                "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict do nothing") +
            dialect.ReturningCardSeq();
        TraceWrite("Running sql " + sql.toStdString());
        bool inserted = false;
        QVariant seq;
        try {
            TSqlRun q = Run(
                db, sql,
                {dialect.MoneyParam(bankId), Text(T.Cardholder), Text(T.SAIBankCode),
                 dialect.MoneyParam(T.AmountReq), QVariant(T.DeviceID), dialect.DateTimeParam(T.IssuedDate),
                 Text(T.BarcodeHash), Text(ReceiptNumber(T.Cardholder)), Text(CardActive),
                 dialect.DateTimeParam(clock.Now()), dialect.MoneyParam(T.AmountReq - T.AmountAuth)});
            if (dialect.IsPostgres()) {
                inserted = q.next();
                if (inserted)
                    seq = q.value(0);
                // The row may come before the server has committed it: the statement is done, and its
                // commit confirmed, only once its results have ended without an error.
                while (q.next()) {
                }
                if (q.lastError().isValid())
                    throw EDBError(ErrorText(q.lastError()));
            } else {
                inserted = q.numRowsAffected() > 0;
                if (inserted)
                    seq = q.lastInsertId();
            }
        } catch (const EDBError&) {
            if (!WriteOutcomeUnknown())
                throw;
            // Sent, and no answer: the card is read back where the server that now takes writes has it.
            inserted = false;
            std::vector<TCardRow> rows;
            const std::optional<bool> stored = SettleWrite([&](TSqlConnection& sdb) {
                rows = CardHoldingNumber(sdb, dialect, T.Cardholder);
                return !rows.empty();
            });
            if (!stored) {
                unknown = true;
                return TCardWrite::Failed;
            }
            if (!*stored)
                throw;
            const TCardRow& r = rows[0];
            if (r.Status == CardActive && r.CardAmt == T.AmountReq &&
                r.AvailAmt == T.AmountReq - T.AmountAuth && r.Issued.date() == T.IssuedDate.date()) {
                // This request's card.
                T.CardSeq = r.Seq;
                TraceWrite("Posted.");
                return TCardWrite::Written;
            }
            Db(); // connected again: the row is looked for on it below
        }
        if (inserted) {
            T.CardSeq = static_cast<std::int32_t>(IntValue(seq));
            TraceWrite("Posted.");
            return TCardWrite::Written;
        }
        const std::vector<TCardRow> rows = CardHoldingNumber(db, dialect, T.Cardholder);
        if (rows.empty())
            throw EDBError("no row was written: card insert");
        // The caller tells a repeat from a clash by the row that is there.
        const TCardRow& r = rows[0];
        TakeCardRow(T, r);
        TraceWrite(Fmt("The card was stored first by another writer: status %s, %s available of %s.",
                       T.CardStatus.c_str(), FormatMoney2(r.AvailAmt).c_str(),
                       FormatMoney2(r.CardAmt).c_str()));
        return TCardWrite::Taken;
    });
    if (unknown)
        return TCardWrite::Unknown;
    return result.value_or(TCardWrite::Failed);
}
