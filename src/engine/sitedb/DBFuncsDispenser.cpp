// Devices and the coin dispenser: device keys and online state, alert groups, cannister denominations and
// counts.
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/DBFuncsShared.h"

#include "devices/Dispenser.h"
#include "support/ThreadRole.h"
#include "support/TovyText.h"

using namespace DBFuncsShared;

// Fills D's key and bank code from its devices row, looked up by D.DeviceID. A missing row returns
// false at once, because only an exception makes Retry try again; after up to three failed
// attempts it also returns false.
bool TCDDB::ReadATMKey(TDispenser& D) {
    ExpectThread(TThreadRole::Database);
    TraceWrite("Entering ReadATMKey");
    return Retry("ReadATMKey", [&] {
        TSqlRun q =
            Run(Db(), QStringLiteral("select encryption_key, jpg_bank_code from devices where dev_id = ?"),
                {QVariant(D.DeviceID)});
        if (!q.next())
            return false;
        D.Key = Str(q.value(0));
        D.BankCode = Str(q.value(1));
        return true;
    });
}

// Not run through Retry. Any failure is traced and followed by a reconnect, and nothing is
// reported to the caller. That includes an unknown dev_id, because RunWrite requires a changed
// row.
void TCDDB::SetOnline(TDispenser& D, bool online) {
    ExpectThread(TThreadRole::Database);
    try {
        RunWrite(Db(), QStringLiteral("update devices set online = ? where dev_id = ?"),
                 {QVariant(online ? 1 : 0), QVariant(D.DeviceID)}, "devices row");
    } catch (const std::exception& e) {
        TraceWrite(std::string("Exception in SetOnline: ") + e.what());
        Reconnect();
    }
}

// Gives each of D's cannisters its denomination, host counts and stored status. Rows whose
// cassette_id matches no cannister of D are skipped, and cannisters with no denoms row are left as
// they were.
bool TCDDB::LoadCashSat(TDispenser& D) {
    ExpectThread(TThreadRole::Database);
    TraceWrite("Entering LoadCashSat for device " + std::to_string(D.DeviceID));
    return Retry("LoadCashSat", [&] {
        // With the left join, a cassette that has a denoms row but no bill_counts row still comes
        // back, with null count columns that go through IntValue like the rest.
        TSqlRun q = Run(
            Db(),
            QStringLiteral("select d.cassette_id, d.denomination, b.host_start_count, b.host_cycle_count, "
                           "b.dev_divert_count, b.added_count, b.status from denoms d "
                           "left join bill_counts b on b.dev_id = d.dev_id and b.cassette_id = d.cassette_id "
                           "where d.dev_id = ? order by d.cassette_id"),
            {QVariant(D.DeviceID)});
        struct TRow {
            std::int64_t id, start, cycle, divert, added, status;
            TMoney denom;
        };
        // Every row is read before any cannister changes. A query error found after the loop
        // therefore throws, and Retry tries again, before D has been partly updated.
        std::vector<TRow> rows;
        while (q.next())
            rows.push_back({IntValue(q.value(0)), IntValue(q.value(2)), IntValue(q.value(3)),
                            IntValue(q.value(4)), IntValue(q.value(5)), IntValue(q.value(6)),
                            dialect.MoneyValue(q.value(1))});
        if (q.lastError().isValid())
            throw EDBError(ErrorText(q.lastError()));
        for (const TRow& r : rows) {
            // cassette_id is narrowed to 32 bits to match the cannister IDs.
            TCannister* c = D.CanByID(static_cast<std::int32_t>(r.id));
            if (!c)
                continue;
            c->HostStartCount = static_cast<std::int32_t>(r.start);
            c->SetHostCycleCount(static_cast<std::int32_t>(r.cycle));
            c->TermDivertCount = static_cast<std::int32_t>(r.divert);
            c->AddCount = static_cast<std::int32_t>(r.added);
            c->Denom = r.denom;
            // The stored status goes to SetStateFromStored as read; it is not range-checked here.
            c->SetStateFromStored(r.status);
            TraceWrite(Fmt("  Can in pos %d (id %d) has denom %s and status \"%s\"", c->Position, c->ID,
                           FormatMoney2(c->Denom).c_str(), CannisterStatusName(c->State()).c_str()));
        }
        return true;
    });
}

// Copies every cannister of D, in CannisterList order: its ID, the five counts, its state as an
// integer and its denomination. The TDispenser overloads below build one of these and write from
// it.
TDispenserCounts TDispenserCounts::Of(const TDispenser& D) {
    TDispenserCounts counts;
    counts.DeviceID = D.DeviceID;
    for (const auto& c : D.CannisterList)
        counts.Cans.push_back({c->ID, c->HostStartCount, c->HostCycleCount(), c->TermCycleCount,
                               c->TermDivertCount, c->AddCount, static_cast<std::int32_t>(c->State()),
                               c->Denom});
    return counts;
}

// A linear search that returns the first cannister with that ID, or nullptr when none has it. The
// pointer points into Cans and is valid only while this object lives unchanged.
const TDispenserCounts::TCan* TDispenserCounts::ByID(std::int32_t ID) const {
    for (const TCan& c : Cans)
        if (c.ID == ID)
            return &c;
    return nullptr;
}

// The All variants also write dev_cycle_count from TermCycleCount. The Host variants leave that
// column as stored.
bool TCDDB::UpdateAllTotals(TDispenser& D) {
    ExpectThread(TThreadRole::Database);
    return UpdateTotals(TDispenserCounts::Of(D), true);
}

bool TCDDB::UpdateHostTotals(TDispenser& D) {
    ExpectThread(TThreadRole::Database);
    return UpdateTotals(TDispenserCounts::Of(D), false);
}

bool TCDDB::UpdateAllTotals(const TDispenserCounts& D) {
    ExpectThread(TThreadRole::Database);
    return UpdateTotals(D, true);
}

bool TCDDB::UpdateHostTotals(const TDispenserCounts& D) {
    ExpectThread(TThreadRole::Database);
    return UpdateTotals(D, false);
}

bool TCDDB::UpdateDenoms(TDispenser& D) {
    ExpectThread(TThreadRole::Database);
    return UpdateDenoms(TDispenserCounts::Of(D));
}

// Only bill_counts rows that already exist are written. Their cassette_ids are read first, then
// each one with a matching cannister in D is updated. No row is inserted for a cannister that has
// none, and rows with no cannister stay untouched.
bool TCDDB::UpdateTotals(const TDispenserCounts& D, bool All) {
    return Retry("UpdateHostTotals", [&] {
        TraceWrite("Entering UpdateHostTotals.");
        TSqlConnection& db = Db();
        std::vector<std::int64_t> ids;
        {
            TSqlRun q = Run(
                db,
                QStringLiteral("select cassette_id from bill_counts where dev_id = ? order by cassette_id"),
                {QVariant(D.DeviceID)});
            while (q.next())
                ids.push_back(IntValue(q.value(0)));
            if (q.lastError().isValid())
                throw EDBError(ErrorText(q.lastError()));
        }
        const QString sql =
            All ? QStringLiteral("update bill_counts set host_start_count = ?, host_cycle_count = ?, "
                                 "dev_cycle_count = ?, "
                                 "dev_divert_count = ?, added_count = ?, status = ? where dev_id = ? and "
                                 "cassette_id = ?")
                : QStringLiteral("update bill_counts set host_start_count = ?, host_cycle_count = ?, "
                                 "dev_divert_count = ?, added_count = ?, status = ? where dev_id = ? and "
                                 "cassette_id = ?");
        // The transaction covers only the writes. If any RunWrite throws, tx's destructor rolls
        // back this attempt's earlier updates, and Retry reruns the whole lambda from the select.
        TTransaction tx(db);
        for (std::int64_t id : ids) {
            const TDispenserCounts::TCan* c = D.ByID(static_cast<std::int32_t>(id));
            if (!c)
                continue;
            if (All)
                RunWrite(db, sql,
                         {QVariant(c->HostStartCount), QVariant(c->HostCycleCount),
                          QVariant(c->TermCycleCount), QVariant(c->TermDivertCount), QVariant(c->AddCount),
                          QVariant(c->State), QVariant(D.DeviceID), QVariant(static_cast<qlonglong>(id))},
                         "bill_counts row");
            else
                RunWrite(db, sql,
                         {QVariant(c->HostStartCount), QVariant(c->HostCycleCount),
                          QVariant(c->TermDivertCount), QVariant(c->AddCount), QVariant(c->State),
                          QVariant(D.DeviceID), QVariant(static_cast<qlonglong>(id))},
                         "bill_counts row");
        }
        // Without this Commit, the destructor would roll back every update above.
        tx.Commit();
        return true;
    });
}

// Like UpdateTotals, this only updates existing denoms rows. A cannister whose Denom is zero or
// less is skipped, so it never overwrites the stored value. For example, with denominations 20 on
// id 1 and 0 on id 2, only id 1's row is written.
bool TCDDB::UpdateDenoms(const TDispenserCounts& D) {
    ExpectThread(TThreadRole::Database);
    return Retry("UpdateDenoms", [&] {
        TraceWrite("Entering UpdateDenoms.");
        TSqlConnection& db = Db();
        std::vector<std::int64_t> ids;
        {
            TSqlRun q = Run(
                db, QStringLiteral("select cassette_id from denoms where dev_id = ? order by cassette_id"),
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
            RunWrite(
                db, QStringLiteral("update denoms set denomination = ? where dev_id = ? and cassette_id = ?"),
                {dialect.MoneyParam(c->Denom), QVariant(D.DeviceID), QVariant(static_cast<qlonglong>(id))},
                "denoms row");
        }
        tx.Commit();
        return true;
    });
}

// Replaces List with each device's dev_id and dev_group, ordered by dev_id. It is not retried: a
// query error throws EDBError to the caller, and List may then hold only the rows read before the
// error.
void TCDDB::LoadGroups(TATMList& List) {
    ExpectThread(TThreadRole::Database);
    List.clear();
    TSqlRun q = Run(Db(), QStringLiteral("select dev_id, dev_group from devices order by 1"));
    while (q.next())
        List.push_back({static_cast<std::int32_t>(IntValue(q.value(0))), Str(q.value(1))});
    if (q.lastError().isValid())
        throw EDBError(ErrorText(q.lastError()));
}
