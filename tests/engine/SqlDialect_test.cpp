// The two backends' encodings.
#include "engine/sitedb/SqlDialect.h"

#include <gtest/gtest.h>

#include "engine/sitedb/DBFuncs.h"

#include <limits>

// Each backend must read back exactly what it wrote for money, including -1, the smallest negative
// amount.
TEST(SqlDialect, BackendsEncodeMoneyAndDatesTheirOwnWay) {
    const TSqlDialect sqlite(TSqlBackend::SQLite), pg(TSqlBackend::PostgreSQL);
    for (TMoney m : {TMoney(100), TMoney(123400), TMoney(999999900), TMoney(-1)}) {
        EXPECT_EQ(sqlite.MoneyValue(sqlite.MoneyParam(m)), m);
        EXPECT_EQ(pg.MoneyValue(pg.MoneyParam(m)), m);
    }
    // PostgreSQL gets decimal text with four places, so 123400 becomes "12.3400"; SQLite gets the
    // raw integer count.
    EXPECT_EQ(pg.MoneyParam(123400).toString(), "12.3400");
    EXPECT_EQ(sqlite.MoneyParam(123400).toLongLong(), 123400);
    // An integer read from PostgreSQL counts whole units, so 12 becomes 120000, and a null reads
    // as 0.
    EXPECT_EQ(pg.MoneyValue(QVariant(qlonglong(12))), 120000); // an integer column on a site's server
    EXPECT_EQ(pg.MoneyValue(QVariant()), 0);
    // Read as money is read everywhere: past four decimals to the nearest unit.
    EXPECT_EQ(pg.MoneyValue(QVariant(QString("12.34567"))), 123457);
    // -0.00005 is half of the smallest unit and rounds to 0.
    EXPECT_EQ(pg.MoneyValue(QVariant(QString("-0.00005"))), 0);
    // Malformed text throws EDBError instead of reading as zero: a comma separator here, a doubled
    // sign on the next line.
    EXPECT_THROW(pg.MoneyValue(QVariant(QString("12,5"))), EDBError);
    EXPECT_THROW(pg.MoneyValue(QVariant(QString("+-1"))), EDBError);
    // SQLite stores money as integers, so text is refused even when it is a valid decimal.
    EXPECT_THROW(sqlite.MoneyValue(QVariant(QString("12.5"))), EDBError);

    const QDateTime when(QDate(2026, 3, 15), QTime(9, 5, 7, 600));
    // The 600 ms are dropped: the parameter text holds whole seconds only.
    EXPECT_EQ(sqlite.DateTimeParam(when).toString(), "2026-03-15 09:05:07");
    EXPECT_EQ(pg.DateTimeValue(QVariant(QString("2026-03-15 09:05:07"))),
              QDateTime(QDate(2026, 3, 15), QTime(9, 5, 7)));
    EXPECT_FALSE(pg.DateTimeValue(QVariant()).isValid());
    EXPECT_THROW(sqlite.DateTimeValue(QVariant(QString("yesterday"))), EDBError);
    // An invalid date and time goes in as a null parameter, and a null reads back as an invalid
    // QDateTime.
    EXPECT_TRUE(sqlite.DateTimeParam(QDateTime()).isNull());
}

// Only amounts within plus or minus MaxStoredMoney read; anything beyond throws EDBError, whether
// it arrives as an integer, an unsigned value or text.
TEST(SqlDialect, AmountsOutsideTheStoredRangeAreRefusedOnBothBackends) {
    const TSqlDialect sqlite(TSqlBackend::SQLite), pg(TSqlBackend::PostgreSQL);
    const qlonglong top = std::numeric_limits<qlonglong>::max();
    const qlonglong bottom = std::numeric_limits<qlonglong>::min();
    struct Case {
        const char* what;
        // A reference to one of the two dialects above, which outlive the table; `value` is
        // checked only when `read` is true.
        const TSqlDialect& dialect;
        QVariant stored;
        bool read;
        TMoney value;
    };
    // The PostgreSQL text "99999999999999.9999" equals MaxStoredMoney; the 64-bit limits given as
    // text fit a qlonglong but lie outside the stored range.
    const Case cases[] = {
        {"SQLite, the largest", sqlite, qlonglong(MaxStoredMoney), true, MaxStoredMoney},
        {"SQLite, the most negative", sqlite, qlonglong(-MaxStoredMoney), true, -MaxStoredMoney},
        {"SQLite, one past", sqlite, qlonglong(MaxStoredMoney + 1), false, 0},
        {"SQLite, one below", sqlite, qlonglong(-MaxStoredMoney - 1), false, 0},
        {"SQLite, the 64-bit top", sqlite, top, false, 0},
        {"SQLite, the 64-bit bottom", sqlite, bottom, false, 0},
        {"SQLite, unsigned", sqlite, QVariant(std::numeric_limits<qulonglong>::max()), false, 0},
        {"SQLite, text of the 64-bit top", sqlite, QString::number(top), false, 0},
        {"PostgreSQL, the largest", pg, QString("99999999999999.9999"), true, MaxStoredMoney},
        {"PostgreSQL, one past", pg, QString("100000000000000.0000"), false, 0},
        {"PostgreSQL, the 64-bit top", pg, QString("922337203685477.5807"), false, 0},
        {"PostgreSQL, the 64-bit bottom", pg, QString("-922337203685477.5808"), false, 0},
        {"PostgreSQL, whole units", pg, qlonglong(MaxStoredMoney / MoneyScale), true,
         MaxStoredMoney / MoneyScale * MoneyScale},
        {"PostgreSQL, whole units one past", pg, qlonglong(MaxStoredMoney / MoneyScale + 1), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.read) {
            EXPECT_EQ(c.dialect.MoneyValue(c.stored), c.value);
        } else {
            EXPECT_THROW(c.dialect.MoneyValue(c.stored), EDBError);
        }
    }
}

// The last four characters are dropped, up to six before them are kept, and the result is
// zero-padded on the left: "561234" becomes "56" and then "000056", and an empty number gives
// "000000".
TEST(SqlDialect, ReceiptNumber) {
    EXPECT_EQ(TCDDB::ReceiptNumber("1234561234"), "123456");
    EXPECT_EQ(TCDDB::ReceiptNumber("561234"), "000056");
    EXPECT_EQ(TCDDB::ReceiptNumber("991234561234"), "123456");
    EXPECT_EQ(TCDDB::ReceiptNumber(""), "000000");
}
