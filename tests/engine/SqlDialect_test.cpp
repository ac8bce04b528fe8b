// Exact money text and the two backends' encodings.
#include "SqlDialect.h"

#include <gtest/gtest.h>

#include "DBFuncs.h"

TEST(SqlDialect, ParseDecimalIsExact) {
    struct Case {
        const char* text;
        bool ok;
        TMoney value;
    } const cases[] = {
        {"0.01", true, 100},
        {"12.34", true, 123400},
        {"99999.99", true, 999999900},
        {"12.3400", true, 123400},
        {"111101.00", true, 1111010000},
        {"0.0001", true, 1},
        {"-0.5", true, -5000},
        {"+7", true, 70000},
        {"5.", true, 50000},
        {".5", true, 5000},
        {"12.340000", true, 123400},
        {"922337203685477.5807", true, 9223372036854775807},
        {"922337203685477.5808", false, 0},
        {"99999999999999999999", false, 0},
        {"12.34001", false, 0},
        {"", false, 0},
        {".", false, 0},
        {"-", false, 0},
        {"1e3", false, 0},
        {" 12", false, 0},
        {"12,5", false, 0},
        {"NaN", false, 0},
    };
    for (const Case& c : cases) {
        TMoney m = -42;
        EXPECT_EQ(ParseDecimal(c.text, m), c.ok) << c.text;
        EXPECT_EQ(m, c.ok ? c.value : -42) << c.text;
    }
}

TEST(SqlDialect, MoneyTexts) {
    EXPECT_EQ(DecimalText(123400), "12.3400");
    EXPECT_EQ(DecimalText(-100), "-0.0100");
    EXPECT_EQ(DecimalText(0), "0.0000");
    EXPECT_EQ(GeneralText(123400), "12.34");
    EXPECT_EQ(GeneralText(50000), "5");
    EXPECT_EQ(GeneralText(0), "0");
    EXPECT_EQ(GeneralText(-5000), "-0.5");
    EXPECT_EQ(GeneralText(1111010000), "111101");
    EXPECT_EQ(RoundToCents(123449), 123400);
    EXPECT_EQ(RoundToCents(123450), 123500);
    EXPECT_EQ(RoundToCents(-123450), -123500);
    EXPECT_EQ(RoundToCents(-123449), -123400);
}

TEST(SqlDialect, BackendsEncodeMoneyAndDatesTheirOwnWay) {
    const TSqlDialect sqlite(TSqlBackend::SQLite), pg(TSqlBackend::PostgreSQL);
    for (TMoney m : {TMoney(100), TMoney(123400), TMoney(999999900), TMoney(-1)}) {
        EXPECT_EQ(sqlite.MoneyValue(sqlite.MoneyParam(m)), m);
        EXPECT_EQ(pg.MoneyValue(pg.MoneyParam(m)), m);
    }
    EXPECT_EQ(pg.MoneyParam(123400).toString(), "12.3400");
    EXPECT_EQ(sqlite.MoneyParam(123400).toLongLong(), 123400);
    EXPECT_EQ(pg.MoneyValue(QVariant(qlonglong(12))), 120000);  // an integer column on a site's server
    EXPECT_EQ(pg.MoneyValue(QVariant()), 0);
    EXPECT_THROW(pg.MoneyValue(QVariant(QString("12.34567"))), EDBError);
    EXPECT_THROW(sqlite.MoneyValue(QVariant(QString("12.5"))), EDBError);

    const QDateTime when(QDate(2026, 3, 15), QTime(9, 5, 7, 600));
    EXPECT_EQ(sqlite.DateTimeParam(when).toString(), "2026-03-15 09:05:07");
    EXPECT_EQ(pg.DateTimeValue(QVariant(QString("2026-03-15 09:05:07"))), QDateTime(QDate(2026, 3, 15), QTime(9, 5, 7)));
    EXPECT_FALSE(pg.DateTimeValue(QVariant()).isValid());
    EXPECT_THROW(sqlite.DateTimeValue(QVariant(QString("yesterday"))), EDBError);
    EXPECT_TRUE(sqlite.DateTimeParam(QDateTime()).isNull());
}

TEST(SqlDialect, ReceiptNumber) {
    EXPECT_EQ(TCDDB::ReceiptNumber("1234561234"), "123456");
    EXPECT_EQ(TCDDB::ReceiptNumber("561234"), "000056");
    EXPECT_EQ(TCDDB::ReceiptNumber("991234561234"), "123456");
    EXPECT_EQ(TCDDB::ReceiptNumber(""), "000000");
}
