// Transaction records: one row per transaction, inserted or edited in place.
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/DBFuncsShared.h"

#include <QStringList>

#include "support/ThreadRole.h"
#include "support/TovyText.h"

using namespace DBFuncsShared;

// Upserts by date_time, dev_id, tran_code and card_nbr: a matching row is updated, otherwise one
// is inserted. The cassette and coin arrays are read from index 1 to 6, and index 0 is not stored.
bool TCDDB::InsertUpdateTran(const tTran& T) {
    ExpectThread(TThreadRole::Database);
    TraceWrite("Entering InsertUpdateTran");
    TraceWrite(Fmt("  Cassette disp=%d %d %d %d %d %d", T.CannDisp[1], T.CannDisp[2], T.CannDisp[3],
                   T.CannDisp[4], T.CannDisp[5], T.CannDisp[6]));
    return Retry("UpdateTran", [&] {
        TSqlConnection& db = Db();
        const QVariant when = dialect.DateTimeParam(T.TranDT);
        // The same transaction: same second, device, transaction code and card.
        const QString key = QStringLiteral("date_time = ? and dev_id = ? and tran_code = ? and card_nbr = ?");
        const std::vector<QVariant> keys = {when, QVariant(T.DeviceID), Text(T.PriTranCode),
                                            Text(T.Cardholder)};
        TSqlRun found = Run(db, QStringLiteral("select tran_code from transactions where ") + key, keys);
        const bool exists = found.next();
        // The lookup's result set is released before the write runs on the same connection.
        found.finish();
        TraceWrite(Fmt("Date/Time=%s, dev=%d", FormatDbDateTime(T.TranDT).c_str(), T.DeviceID));

        std::vector<QVariant> values = {QVariant(T.TypeCode), QVariant(T.VoidCode),
                                        dialect.MoneyParam(T.AmountReq), dialect.MoneyParam(T.AmountAuth),
                                        QVariant(T.DeviceID)};
        QStringList columns = {"tran_status", "error_code", "amt_req", "amt_auth", "dev_id"};
        for (int i = 1; i <= 6; ++i) {
            columns << QStringLiteral("cassette_%1_disp").arg(i) << QStringLiteral("coin_%1_disp").arg(i);
            values.push_back(QVariant(T.CannDisp[i]));
            values.push_back(QVariant(T.CoinBin[i]));
        }
        columns << "tran_code";
        values.push_back(Text(T.PriTranCode));
        // date_time is set only on insert. On update it is part of the key and is not rewritten.
        if (!exists) {
            columns << "date_time";
            values.push_back(when);
        }
        columns << "track2"
                << "bank_id_nbr"
                << "card_nbr"
                << "coin_disp"
                << "receipt_nbr";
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
            sql = QStringLiteral("insert into transactions (%1) values (%2)")
                      .arg(columns.join(", "), marks.join(", "));
        } else {
            TraceWrite("Editing record");
            // Joining with " = ?, " and adding " = ?" after the last name gives "set a = ?, b = ?,
            // ... where ...". The four key values are appended after the column values, so they
            // fill the where clause's marks in order.
            sql = QStringLiteral("update transactions set %1 = ? where ").arg(columns.join(" = ?, ")) + key;
            values.insert(values.end(), keys.begin(), keys.end());
        }
        // RunWrite requires a changed row. If it throws, Retry starts again from the lookup, which
        // then decides afresh between insert and update.
        RunWrite(db, sql, values, "transaction");
        TraceWrite("Posted.");
        return true;
    });
}
