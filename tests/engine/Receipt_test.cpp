// Receipts: the template filled and laid out, printed to PDF through the real painter and read back
// with poppler's tools; the Code 39 bars against the standard table; the printer chosen by name.
#include "EngineFixture.h"
#include "TestRoutes.h"
#include "engine/receipts/Receipt.h"
#include "engine/receipts/ReceiptPdf.h"
#include "support/Workers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QLocale>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPrinterInfo>
#include <QProcess>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <regex>

namespace {

// The standard Code 39 table: one character's modules, 1 a bar module and 0 a space module, a wide
// element two modules wide.
const std::map<char, std::string> kCode39Standard = {
    {'0', "101001101101"}, {'1', "110100101011"}, {'2', "101100101011"}, {'3', "110110010101"},
    {'4', "101001101011"}, {'5', "110100110101"}, {'6', "101100110101"}, {'7', "101001011011"},
    {'8', "110100101101"}, {'9', "101100101101"}, {'A', "110101001011"}, {'B', "101101001011"},
    {'C', "110110100101"}, {'D', "101011001011"}, {'E', "110101100101"}, {'F', "101101100101"},
    {'G', "101010011011"}, {'H', "110101001101"}, {'I', "101101001101"}, {'J', "101011001101"},
    {'K', "110101010011"}, {'L', "101101010011"}, {'M', "110110101001"}, {'N', "101011010011"},
    {'O', "110101101001"}, {'P', "101101101001"}, {'Q', "101010110011"}, {'R', "110101011001"},
    {'S', "101101011001"}, {'T', "101011011001"}, {'U', "110010101011"}, {'V', "100110101011"},
    {'W', "110011010101"}, {'X', "100101101011"}, {'Y', "110010110101"}, {'Z', "100110110101"},
    {'-', "100101011011"}, {'.', "110010101101"}, {' ', "100110101101"}, {'$', "100100100101"},
    {'/', "100100101001"}, {'+', "100101001001"}, {'%', "101001001001"}, {'*', "100101101101"},
};

// Elements ('n'/'w', bars and spaces in turn) as modules with wide = 2.
std::string modules(const std::string& elements) {
    std::string m;
    for (size_t i = 0; i < elements.size(); ++i)
        m += std::string(elements[i] == 'w' ? 2 : 1, i % 2 == 0 ? '1' : '0');
    return m;
}

// The standard symbol of Data: start, characters and stop, a narrow space between them.
std::string standardSymbol(const std::string& Data) {
    // Each data character is preceded by a "0", the narrow gap between characters. at() throws
    // std::out_of_range for a character missing from the table, so callers pass only table
    // characters. For "A" the result is 12 + 1 + 12 + 1 + 12 = 38 modules.
    std::string m = kCode39Standard.at('*');
    for (char c : Data)
        m += "0" + kCode39Standard.at(c);
    return m + "0" + kCode39Standard.at('*');
}

// These are the four host values most tests start from; variants are made with with() and
// without(). Their order matters where a test relies on the first pair of a name counting.
const TReceiptValues kValues = {
    {"BARCODE", "0123456789"}, {"RECEIPT_NBR", "123456"}, {"AMT_REQ", "$12.34"}, {"PRINTER", "Front"}};

// The vector is taken by value, so kValues is never changed. The first pair whose name matches
// exactly, letter case included, gets the new value; if none matches, the pair is appended at the
// end.
TReceiptValues with(TReceiptValues v, const std::string& name, const std::string& value) {
    for (auto& [n, val] : v)
        if (n == name) {
            val = value;
            return v;
        }
    v.push_back({name, value});
    return v;
}
TReceiptValues without(TReceiptValues v, const std::string& name) {
    // Removes every pair with that exact name, not only the first.
    std::erase_if(v, [&](const auto& p) { return p.first == name; });
    return v;
}

// One word box reported by pdftotext -bbox, in points. y grows downward: the layout tests expect a
// later line's yMin to be larger.
struct Word {
    double xMin, yMin, xMax, yMax;
    std::string text;
};

std::string run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    // Waits at most 30 s. A timeout, a crash or a nonzero exit adds a non-fatal failure carrying
    // stderr and returns "", so callers' searches fail instead of the test aborting.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " failed: " << p.readAllStandardError().toStdString();
        return "";
    }
    return p.readAllStandardOutput().toStdString();
}

// Every conversion to points assumes this value; render checks it, because all heights and widths
// would be scaled wrongly if the writer used another resolution.
constexpr int kDpi = 1200; // QPdfWriter's resolution
double toPt(qreal devicePixels) {
    // For example 1200 device pixels become 1200 * 72 / 1200 = 72 pt, one inch.
    return devicePixels * 72.0 / kDpi;
}

} // namespace

class ReceiptTest : public EngineFixture {
protected:
    // The locale is fixed to US English so %longdate% and %shortdate% come out as "March 7, 2025"
    // and "3/7/25". The clock is fixed at 14:05:09, which gives "14:05" for %time% and the
    // 20250307-140509 prefix of the spool names.
    void SetUp() override {
        EngineFixture::SetUp();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        seed("[Settings]\r\nDevices=0\r\n");
        engine().ProgramPath = root.at("/opt/kiovahub/kiovaapp");
        setClock([] { return QDateTime(QDate(2025, 3, 7), QTime(14, 5, 9)); });
    }
    void TearDown() override {
        // Restores the system locale so later tests do not inherit the US one.
        QLocale::setDefault(QLocale::system());
        EngineFixture::TearDown();
    }

    // The template is written beside ProgramPath, which is where the printing code looks for it;
    // MissingTemplateIsTracedAndPrintsNothing expects that path in its error.
    void writeTemplate(const std::string& text) { root.write("/opt/kiovahub/receipt.txt", text); }
    std::string pdf(const std::string& name = "receipt") const { return root.at("/" + name + ".pdf"); }

    // Prints the receipt through the painter onto a PDF page without margins.
    bool render(const TReceiptValues& values, const QPageSize& size = QPageSize(QPageSize::Letter)) {
        // With zero margins, page coordinates equal the painter's coordinates, so the margin M and
        // pageWidthPt can be compared directly with pdftotext's boxes. The fonts are measured on
        // this same writer, so the expected heights match the ones the painter uses.
        QPdfWriter writer(QString::fromStdString(pdf()));
        writer.setPageSize(size);
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        EXPECT_EQ(writer.resolution(), kDpi);
        pageWidthPt = toPt(writer.width());
        // Line heights of the normal and the barcode face in points; tests use them as the
        // expected step from one line to the next.
        normalH = toPt(QFontMetricsF(QFont("Arial", 12), &writer).height());
        barcodeH = toPt(QFontMetricsF(QFont("Arial", 26), &writer).height());
        // Returns PrintReceiptOn's result; false means nothing was printed, as with a missing
        // template.
        return PrintReceiptOn(values, writer, engine().ReceiptContext());
    }

    // -layout keeps the horizontal placement, so the words of one printed line appear together on
    // one text line; "-" sends the text to stdout.
    std::string text() { return run("pdftotext", {"-layout", QString::fromStdString(pdf()), "-"}); }

    std::vector<Word> words() {
        // -bbox writes HTML with one <word> element per word. The regex takes the four coordinates
        // and the text, and stod turns the decimal strings into doubles.
        std::string html = run("pdftotext", {"-bbox", QString::fromStdString(pdf()), "-"});
        static const std::regex word(
            R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
        std::vector<Word> out;
        for (auto it = std::sregex_iterator(html.begin(), html.end(), word); it != std::sregex_iterator();
             ++it)
            out.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4]),
                           (*it)[5]});
        return out;
    }
    Word find(const std::vector<Word>& ws, const std::string& t) {
        // On a miss the test gets a non-fatal failure and a zeroed Word, so the following
        // EXPECT_NEAR checks fail instead of the test crashing.
        for (const Word& w : ws)
            if (w.text == t)
                return w;
        ADD_FAILURE() << "no word " << t;
        return {};
    }

    int count(const std::string& s) const {
        std::string t = trace();
        int n = 0;
        // The search resumes one character after each hit, so overlapping hits count: "aa" in
        // "aaa" counts 2.
        for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1))
            ++n;
        return n;
    }
    // The trace holds the lines in this order.
    void expectTraceInOrder(const std::vector<std::string>& lines) {
        std::string t = trace();
        size_t at = 0;
        for (const std::string& l : lines) {
            // Each search starts after the end of the previous hit, so the lines must appear in
            // this order without overlapping. ASSERT_NE returns only from this helper, not from
            // the calling test.
            size_t found = t.find(l, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << "\n" << t;
            at = found + l.size();
        }
    }

    // Set by render() and read by the layout tests afterwards.
    double pageWidthPt = 0, normalH = 0, barcodeH = 0;
    static constexpr double M = 36; // half an inch, in points
};

// ---- filling the template ----------------------------------------------------------------------

TEST_F(ReceiptTest, FillsPlaceholdersAndLineTags) {
    struct Case {
        std::string line;
        TReceiptValues values;
        // With nullptr the test expects FillReceipt to return no line at all, rather than an empty
        // one.
        const char* expected; // nullptr: the line is dropped
    };
    const Case cases[] = {
        {"No %receipt% %RECEIPT% %Barcode%", kValues, "No 123456 123456 0123456789"},
        {"%longdate%|%shortdate%|%time%", kValues, "March 7, 2025|3/7/25|14:05"},
        {"100%% paid", kValues, "100% paid"},
        {"Due %%req%", kValues, "Due $12.34"},
        {"Due %req%", kValues, "Due $12.34"},
        {"<barcodeonly>Code %barcode%<BARCODEONLY>", kValues, "Code 0123456789"},
        {"<BarcodeOnly>Code", with(kValues, "BARCODE", ""), nullptr},
        {"<voidonly>Void", with(kValues, "VOID_CODE", "0"), nullptr},
        {"<voidonly>Void", with(kValues, "VOID_CODE", ""), nullptr},
        {"<voidonly>Void", kValues, nullptr}, // the ticket road gives no VOID_CODE
        {"[%receipt%|%req%]", without(without(kValues, "RECEIPT_NBR"), "AMT_REQ"), "[|]"},
        {"<VOIDONLY>Void<voidonly>", with(kValues, "VOID_CODE", "604"), "Void"},
        {"<barcodeonly>X<voidonly>", kValues, "X<voidonly>"}, // decided by <barcodeonly> alone
        {"<c>%receipt%<r>%req%", kValues, "<c>123456<r>$12.34"},
        {"", kValues, ""},
        // Host values are text: no placeholder, tag or line break comes out of them.
        {"A %receipt% B", with(kValues, "RECEIPT_NBR", "%barcode%<c>%%"), "A %barcode%<c>%% B"},
        {"%receipt%req%", with(kValues, "RECEIPT_NBR", "5%"), "5%req%"},
        {"<barcodeonly>%barcode%", with(kValues, "BARCODE", "x"), "x"},
        {"%receipt%", with(kValues, "RECEIPT_NBR", "1\r\n2\t3"), "1  2 3"},
        // The first pair of a name counts, whatever its letter case.
        {"%receipt%",
         TReceiptValues{{"barcode", "1"}, {"Receipt_Nbr", "7"}, {"RECEIPT_NBR", "8"}, {"amt_req", ""}}, "7"},
    };
    for (const Case& c : cases) {
        // Each case is filled as a one-line template, so a dropped line shows up as an empty
        // result.
        std::vector<TReceiptLine> out =
            FillReceipt({QString::fromStdString(c.line)}, c.values, engine().Now());
        if (!c.expected) {
            EXPECT_TRUE(out.empty()) << c.line;
            continue;
        }
        ASSERT_EQ(out.size(), 1u) << c.line;
        EXPECT_EQ(out[0].Text.toStdString(), c.expected) << c.line;
        // FromValue must hold exactly one flag per character of the filled text.
        EXPECT_EQ(out[0].FromValue.size(), static_cast<size_t>(out[0].Text.size())) << c.line;
    }

    // A value's characters are marked, the template's are not.
    std::vector<TReceiptLine> marked =
        FillReceipt({"<c>%receipt%!"}, with(kValues, "RECEIPT_NBR", "<r>"), engine().Now());
    ASSERT_EQ(marked.size(), 1u);
    // "<c>" comes from the template and "<r>" from the value, then "!" from the template again:
    // flags 3 false, 3 true, 1 false.
    EXPECT_EQ(marked[0].FromValue, (std::vector<bool>{false, false, false, true, true, true, false}));
}

TEST_F(ReceiptTest, FillRefusesVoidCodesThatAreNoWholeNumber) {
    // VOID_CODE must be a whole number; "6x" and a single blank are both refused with
    // EReceiptError.
    EXPECT_THROW(FillReceipt({"<voidonly>x"}, with(kValues, "VOID_CODE", "6x"), engine().Now()),
                 EReceiptError);
    EXPECT_THROW(FillReceipt({"<voidonly>x"}, with(kValues, "VOID_CODE", " "), engine().Now()),
                 EReceiptError);
    // VOID_CODE is looked up only for a line that needs it.
    EXPECT_EQ(FillReceipt({"a", "b"}, with(kValues, "VOID_CODE", "6x"), engine().Now()).size(), 2u);
}

TEST_F(ReceiptTest, ReadsTemplateEncodingsAndLineEnds) {
    const struct {
        QByteArray bytes;
        QStringList lines;
    } cases[] = {
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"one\ntwo\rthree", {"one", "two", "three"}},
        {"\r\n\r\nx\r\n", {"", "", "x"}},
        {"Caf\xC3\xA9\n", {QString::fromUtf8("Caf\xC3\xA9")}},
        {"\xEF\xBB\xBF"
         "Caf\xC3\xA9",
         {QString::fromUtf8("Caf\xC3\xA9")}},
        {QByteArray("\xFF\xFE"
                    "C\0a\0f\0\xE9\0\n\0",
                    12),
         {QString::fromUtf8("Caf\xC3\xA9")}},
        {"Caf\xE9 \x80\n", {QString::fromUtf8("Caf\xC3\xA9 \xE2\x82\xAC")}}, // Windows-1252
        {"", {}},
    };
    // The same file is rewritten for each case, truncated first so no bytes from an earlier case
    // remain.
    const QString file = QString::fromStdString(root.at("/t.txt"));
    for (const auto& c : cases) {
        QFile f(file);
        // The trailing line end in "\r\n\r\nx\r\n" adds no empty line, so the expected result has
        // three lines; an empty file gives none.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The sixth case passes its length of 12 explicitly, because the literal holds NUL bytes
        // and a plain char* constructor would stop at the first one.
        f.write(c.bytes);
        f.close();
        EXPECT_EQ(ReadReceiptTemplate(file), c.lines) << c.bytes.toHex().toStdString();
    }
    // A template file that does not exist is an EReceiptError rather than an empty list.
    EXPECT_THROW(ReadReceiptTemplate(QString::fromStdString(root.at("/none.txt"))), EReceiptError);
}

// ---- printed to PDF ----------------------------------------------------------------------------

TEST_F(ReceiptTest, PrintsFilledLinesThroughThePainter) {
    // "<C>" in upper case must print as text, while "<BARCODE>" in the middle of a line is
    // expected to vanish, leaving "Back to normal".
    writeTemplate("Receipt %RECEIPT% of %longdate% at %time%\r\n"
                  "Paid %%req% in full, 100%%\r\n"
                  "<barcodeonly>Ticket %barcode%\r\n"
                  "<C>upper case is no layout tag\r\n"
                  "Back <BARCODE>to normal\r\n");
    ASSERT_TRUE(render(kValues)) << trace();
    std::string t = text();
    EXPECT_NE(t.find("Receipt 123456 of March 7, 2025 at 14:05"), std::string::npos) << t;
    EXPECT_NE(t.find("Paid $12.34 in full, 100%"), std::string::npos) << t;
    EXPECT_NE(t.find("Ticket 0123456789"), std::string::npos) << t;
    EXPECT_NE(t.find("<C>upper case is no layout tag"), std::string::npos) << t;
    EXPECT_NE(t.find("Back to normal"), std::string::npos) << t;
    EXPECT_EQ(t.find("barcodeonly"), std::string::npos) << t;
    // "____" is the closing mark the painter draws after the last line.
    EXPECT_NE(t.find("____"), std::string::npos) << t;

    // The trace must show the document begun and ended after entering PrintReceipt.
    expectTraceInOrder({"Entering PrintReceipt", "Sending BeginDoc.", "Sending enddoc..."});
    EXPECT_EQ(count("Error: "), 0) << trace();

    // pdfinfo shows the document title the printing code set. pdffonts accepts Arial or
    // LiberationSans, which systems without Arial use in its place.
    std::string info = run("pdfinfo", {QString::fromStdString(pdf())});
    EXPECT_NE(info.find("Paylonix Payment Ticket"), std::string::npos) << info;
    std::string fonts = run("pdffonts", {QString::fromStdString(pdf())});
    EXPECT_TRUE(fonts.find("LiberationSans") != std::string::npos || fonts.find("Arial") != std::string::npos)
        << fonts;
}

TEST_F(ReceiptTest, MarkupInAHostValuePrintsAsText) {
    writeTemplate("No %receipt%\r\n");
    ASSERT_TRUE(render(with(kValues, "RECEIPT_NBR", "<barcode><c>X<r>Y"))) << trace();
    // Taken as markup, X would be centred and Y set flush right, far apart on the line.
    std::string t = text();
    EXPECT_NE(t.find("No <barcode><c>X<r>Y\n"), std::string::npos) << t;
    // The value has no blanks, so pdftotext sees it as a single word; markup taken as layout would
    // have split it.
    EXPECT_EQ(words().size(), 3u); // "No", the value, "____"
}

TEST_F(ReceiptTest, LaysOutLeftCentreAndRight) {
    writeTemplate("Left<c>Centre<r>Right\r\nNext\r\n<r>Alone\r\n");
    ASSERT_TRUE(render(kValues)) << trace();
    std::vector<Word> ws = words();
    Word left = find(ws, "Left"), centre = find(ws, "Centre"), right = find(ws, "Right");
    Word next = find(ws, "Next"), alone = find(ws, "Alone"), end = find(ws, "____");

    // The tolerances of 0.5 pt allow for pdftotext rounding its boxes.
    EXPECT_NEAR(left.xMin, M, 0.5);
    EXPECT_NEAR((centre.xMin + centre.xMax) / 2, pageWidthPt / 2, 0.5);
    EXPECT_NEAR(right.xMax, pageWidthPt - M, 0.5);
    EXPECT_NEAR(alone.xMax, pageWidthPt - M, 0.5);
    // All three parts share one line top, whatever their alignment.
    EXPECT_NEAR(centre.yMin, left.yMin, 0.01);
    EXPECT_NEAR(right.yMin, left.yMin, 0.01);

    // Each template line advances by exactly one normal line height.
    EXPECT_NEAR(next.yMin - left.yMin, normalH, 0.5);
    EXPECT_NEAR(alone.yMin - next.yMin, normalH, 0.5);
    // The closing mark comes one more line height below the last line, at the page's left edge.
    EXPECT_NEAR(end.yMin - alone.yMin, 2 * normalH, 0.5);
    EXPECT_NEAR(end.xMin, 0, 0.5);
}

TEST_F(ReceiptTest, WrappedLeftTextMovesTheNextLineDown) {
    writeTemplate("alpha beta gamma delta epsilon zeta eta theta iota kappa\r\n<c>Mid\r\nLast\r\n");
    // An 80 mm page is about 226.8 pt wide, so the wrap limit width - 2M lies near 154.8 pt and
    // the sample sentence cannot fit on one line.
    ASSERT_TRUE(render(kValues, QPageSize(QSizeF(80, 200), QPageSize::Millimeter))) << trace();
    std::vector<Word> ws = words();
    Word alpha = find(ws, "alpha"), kappa = find(ws, "kappa"), mid = find(ws, "Mid"), last = find(ws, "Last");
    // If kappa is not at least half a line below alpha, the text did not wrap and the bounds
    // checked below would prove nothing.
    ASSERT_GT(kappa.yMin, alpha.yMin + normalH / 2) << "the first line did not wrap";
    // Wrapped text stays within the left margin and the right edge at width - 2M.
    for (const Word& w : ws)
        if (w.yMin < mid.yMin) {
            EXPECT_GE(w.xMin, M - 0.5) << w.text;
            EXPECT_LE(w.xMax, pageWidthPt - 2 * M + 0.5) << w.text;
        }
    // Mid comes one line below the last wrapped line, not one line below the first.
    EXPECT_NEAR(mid.yMin - kappa.yMin, normalH, 0.5);
    EXPECT_NEAR(last.yMin - mid.yMin, normalH, 0.5);
}

TEST_F(ReceiptTest, AllLinesDroppedPrintsOnlyTheClosingMarkAtTheTopMargin) {
    // Both lines carry <barcodeonly>, and the BARCODE value is emptied below, so every line is
    // dropped.
    writeTemplate("<barcodeonly>one\r\n<barcodeonly><c>%barcode%\r\n");
    ASSERT_TRUE(render(with(kValues, "BARCODE", ""))) << trace();
    std::vector<Word> ws = words();
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(ws[0].text, "____");
    EXPECT_NEAR(ws[0].xMin, 0, 0.5);
    // pdftotext's box starts at the font's ascent above the baseline; the line's top is at M.
    EXPECT_NEAR(ws[0].yMin, M, 2.0);
}

TEST_F(ReceiptTest, DrawsTheBarcodeWithCode39Bars) {
    // With that font installed the barcode is drawn as text in it, and the bar and pixel checks
    // below would not apply.
    if (QFontDatabase::families().contains("Bar Code 39 f", Qt::CaseInsensitive))
        GTEST_SKIP() << "a Code 39 font is installed; the bars are the font's";
    writeTemplate("Top\r\n<barcode><c>%barcode%\r\nAfter\r\n");
    ASSERT_TRUE(render(kValues)) << trace();

    std::vector<Word> ws = words();
    // The digits must appear only as bars, never as readable text.
    EXPECT_EQ(text().find("0123456789"), std::string::npos) << "the barcode value was printed as text";
    // The next line starts the barcode face's height lower.
    EXPECT_NEAR(find(ws, "After").yMin - find(ws, "Top").yMin, normalH + barcodeH, 0.5);

    const std::string png = root.at("/bars");
    // pdftoppm with -singlefile appends ".png" to the given prefix; 300 dpi keeps a narrow bar at
    // about 3 pixels.
    run("pdftoppm", {"-r", "300", "-gray", "-png", "-singlefile", QString::fromStdString(pdf()),
                     QString::fromStdString(png)});
    QImage page(QString::fromStdString(png + ".png"));
    ASSERT_FALSE(page.isNull());
    // Converted to 8-bit grey so each scan-line byte is one pixel's lightness.
    page = page.convertToFormat(QImage::Format_Grayscale8);

    // The row that crosses the most bars.
    auto runsOf = [&](int y) {
        std::vector<int> widths; // dark, light, dark, ... from the first dark pixel
        const uchar* row = page.constScanLine(y);
        bool dark = false;
        for (int x = 0; x < page.width(); ++x) {
            bool d = row[x] < 128;
            // Light pixels before the first dark one are skipped, so the list starts with a bar.
            if (widths.empty() && !d)
                continue;
            if (widths.empty() || d != dark)
                widths.push_back(0);
            dark = d;
            ++widths.back();
        }
        // A trailing light run is dropped, so the list ends on a bar and holds an odd number of
        // runs.
        if (!widths.empty() && !dark)
            widths.pop_back();
        return widths;
    };
    int best = 0;
    size_t most = 0;
    // Every row is scanned and the one with the most runs kept; text rows have fewer transitions
    // than a row through the bars.
    for (int y = 0; y < page.height(); ++y)
        if (size_t n = runsOf(y).size(); n > most) {
            most = n;
            best = y;
        }
    std::vector<int> runs = runsOf(best);
    // Runs alternate bar, space, bar, so bars = (runs + 1) / 2. Start, ten digits and stop are 12
    // characters of 5 bars each, giving 60.
    ASSERT_EQ((runs.size() + 1) / 2, 12u * 5) << "bars of start, 10 digits and stop";

    // 0.01 in narrow elements at 300 dpi are 3 pixels, wide ones 9.
    std::string elements;
    for (int w : runs)
        elements += w >= 6 ? 'w' : 'n';
    EXPECT_EQ(modules(elements), standardSymbol("0123456789"));

    int first = 0;
    // x of the first dark pixel on that row, the left edge of the start character.
    while (page.constScanLine(best)[first] >= 128)
        ++first;
    int widthPx = 0;
    for (int w : runs)
        widthPx += w;
    // The bars' midpoint must sit within 3 pixels of the page centre, as <c> asks.
    EXPECT_NEAR(first + widthPx / 2.0, page.width() / 2.0, 3);
}

TEST_F(ReceiptTest, Code39MatchesTheStandardTable) {
    for (const auto& [c, m] : kCode39Standard)
        EXPECT_EQ(modules(Code39Elements(c)), m) << "character " << c;
    // A lower-case letter or a character outside the table has no elements of its own and yields
    // an empty string.
    EXPECT_EQ(Code39Elements('a'), "");
    EXPECT_EQ(Code39Elements('#'), "");

    const struct {
        std::string text, data;
    } cases[] = {
        {"0123456789", "0123456789"},
        {"*AB-12*", "AB-12"}, // start and stop already written
        {"ab.z", "AB.Z"},     // small letters as capitals
        {"A#B*C", "ABC"},     // no symbol, left out
        {"", ""},
        {"$/+% ", "$/+% "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(modules(Code39Symbol(c.text)), standardSymbol(c.data)) << c.text;
}

TEST_F(ReceiptTest, DrawCode39FillsOneRectanglePerBar) {
    QImage img(300, 20, QImage::Format_Grayscale8);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setPen(Qt::black);
    const std::string symbol = Code39Symbol("A1");
    // Drawn at x 5, y 2 with a narrow width of 2 px and a height of 10, so the bars cover rows 2
    // to 11.
    qreal w = DrawCode39(p, QPointF(5, 2), symbol, 2, 10);
    p.end();
    // "A1" becomes *A1*. Each character has 6 narrow and 3 wide elements, a wide one here 3 units,
    // giving 6 + 9 = 15 units plus a 1-unit gap = 16; 4 * 16 - 1 = 63 units * 2 px = 126.
    EXPECT_EQ(w, 2 * (4 * 16 - 1)); // 4 characters of 16 narrow units, less the last gap

    std::string seen;
    // One sample per 2-pixel unit along row 6, inside the bars.
    for (int x = 5; x < 5 + w; x += 2)
        seen += img.pixelColor(x, 6).value() < 128 ? '1' : '0';
    // Each module of 2 pixels: bars dark, spaces light, wide three modules.
    std::string wanted;
    for (size_t i = 0; i < symbol.size(); ++i)
        wanted += std::string(symbol[i] == 'w' ? 3 : 1, i % 2 == 0 ? '1' : '0');
    EXPECT_EQ(seen, wanted);
    // Left of the start bar, and outside the height drawn, the image must stay white.
    EXPECT_EQ(img.pixelColor(4, 6).value(), 255);
    EXPECT_EQ(img.pixelColor(6, 1).value(), 255);  // above the bars
    EXPECT_EQ(img.pixelColor(6, 12).value(), 255); // below them
}

// ---- failures ----------------------------------------------------------------------------------

TEST_F(ReceiptTest, MissingTemplateIsTracedAndPrintsNothing) {
    // No template was written, so rendering fails with one traced error and no document begun. The
    // test also expects no PDF file to be left.
    EXPECT_FALSE(render(kValues));
    EXPECT_EQ(count("Error: "), 1) << trace();
    EXPECT_TRUE(traced("Error: Cannot open file \"" + root.at("/opt/kiovahub/receipt.txt") + "\""))
        << trace();
    EXPECT_FALSE(traced("Sending BeginDoc.")) << trace();
    EXPECT_FALSE(QFile::exists(QString::fromStdString(pdf())));
}

TEST_F(ReceiptTest, ErrorsBeforeTheDocumentPrintNothing) {
    writeTemplate("x %req%\r\n<voidonly>void\r\n");
    int opened = 0;
    // The printers are stubbed so the test can count how often one is opened.
    engine().Printers->Installed = [] { return QStringList{"Front"}; };
    engine().Printers->Default = [] { return QString("Front"); };
    engine().Printers->Open = [&](const QString&, const QString&, const std::string&,
                                  const QDateTime&) -> std::unique_ptr<QPagedPaintDevice> {
        ++opened;
        return std::make_unique<QPdfWriter>(QString::fromStdString(pdf()));
    };
    // "x1" is not a whole number, and the template has a <voidonly> line, so filling fails before
    // any printer is opened.
    PrintReceipt(with(kValues, "VOID_CODE", "x1"), engine().ReceiptContext());
    EXPECT_TRUE(traced("Error: 'x1' is not a valid integer value.")) << trace();
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(count("Error: "), 1) << trace();
    EXPECT_EQ(count("Sending BeginDoc."), 0) << trace();

    // A printer that cannot be used is an error too, and nothing is begun.
    engine().Printers->Open = [&](const QString& name, const QString&, const std::string&,
                                  const QDateTime&) -> std::unique_ptr<QPagedPaintDevice> {
        throw EReceiptError("Printer " + name.toStdString() + " is not available.");
    };
    // Opening the printer throws here; the error is traced and BeginDoc never sent.
    PrintReceipt(kValues, engine().ReceiptContext());
    EXPECT_TRUE(traced("Error: Printer Front is not available.")) << trace();
    EXPECT_EQ(count("Sending BeginDoc."), 0) << trace();
}

// The system's own printers refuse a name that no printer has, so nothing is printed anywhere.
TEST_F(ReceiptTest, SystemPrintersRefuseAnUnknownName) {
    // A name no installed printer carries, checked first so the expected throw is not caused by a
    // real printer.
    const QString bogus = "kiova-no-such-printer-7f3a";
    ASSERT_FALSE(engine().Printers->Installed().contains(bogus));
    // The system printers refuse both an unknown name and an empty one with EReceiptError.
    EXPECT_THROW(engine().Printers->Open(bogus, "t", "1", engine().Now()), EReceiptError);
    EXPECT_THROW(engine().Printers->Open("", "t", "1", engine().Now()), EReceiptError);
}

// ---- choosing the printer ----------------------------------------------------------------------

class ReceiptPrinterTest : public ReceiptTest {
protected:
    void SetUp() override {
        ReceiptTest::SetUp();
        writeTemplate("Receipt %receipt%\r\n");
        // Three printers with Back as the default. Open records each name asked for, checks the
        // title, and writes to the fixture's PDF.
        engine().Printers->Installed = [] { return QStringList{"Back", "Front", "Side"}; };
        engine().Printers->Default = [] { return QString("Back"); };
        engine().Printers->Open = [this](const QString& name, const QString& title, const std::string&,
                                         const QDateTime&) -> std::unique_ptr<QPagedPaintDevice> {
            opened.push_back(name.toStdString());
            EXPECT_EQ(title, "Paylonix Payment Ticket");
            auto w = std::make_unique<QPdfWriter>(QString::fromStdString(pdf()));
            w->setTitle(title);
            return w;
        };
    }
    std::vector<std::string> opened;
};

TEST_F(ReceiptPrinterTest, PrintsOnTheNamedPrinter) {
    PrintReceipt(with(kValues, "PRINTER", "Front"), engine().ReceiptContext());
    // The trace lists every installed printer and puts "Found." after the match; index 1 is
    // Front's place in the list.
    expectTraceInOrder({"Entering PrintReceipt", "Setting printer to Front", "Available printers:", "  Back",
                        "  Front", "Found.", "  Side", "PrinterIndex (after)=1", "Sending BeginDoc.",
                        "Sending enddoc..."});
    EXPECT_EQ(opened, std::vector<std::string>{"Front"});
    EXPECT_NE(text().find("Receipt 123456"), std::string::npos);
}

TEST_F(ReceiptPrinterTest, ATemplateWithAVoidLinePrintsTheTicketRoadsFourValues) {
    writeTemplate("Receipt %receipt%\r\n<voidonly>Voided %receipt%\r\n");
    // kValues has no VOID_CODE, so the <voidonly> line is dropped without an error.
    PrintReceipt(kValues, engine().ReceiptContext());
    EXPECT_EQ(count("Error: "), 0) << trace();
    EXPECT_EQ(opened, std::vector<std::string>{"Front"});
    const std::string t = text();
    EXPECT_NE(t.find("Receipt 123456"), std::string::npos) << t;
    EXPECT_EQ(t.find("Voided"), std::string::npos) << t;
}

TEST_F(ReceiptPrinterTest, UnknownNameKeepsTheCurrentSelection) {
    // "front" matches no name exactly, so the selection stays at index 0, the default Back.
    PrintReceipt(with(kValues, "PRINTER", "front"), engine().ReceiptContext()); // letter case counts
    EXPECT_EQ(count("Found."), 0) << trace();
    EXPECT_TRUE(traced("PrinterIndex (after)=0")) << trace();

    PrintReceipt(with(kValues, "PRINTER", "Side"), engine().ReceiptContext());
    // Nowhere keeps Side, chosen by the earlier receipt in this same context, not the default.
    PrintReceipt(with(kValues, "PRINTER", "Nowhere"),
                 engine().ReceiptContext()); // stays on the printer of the earlier receipt
    EXPECT_EQ(opened, (std::vector<std::string>{"Back", "Side", "Side"}));
    // Both the Side receipt and the Nowhere receipt end up at index 2.
    EXPECT_EQ(count("PrinterIndex (after)=2"), 2) << trace();
    // Each receipt still prints, but the site learns that its printer is missing.
    EXPECT_EQ(count("Error: "), 2) << trace();
    EXPECT_TRUE(traced("Error: printer front is not there; receipt 123456 goes to Back.")) << trace();
    EXPECT_TRUE(traced("Error: printer Nowhere is not there; receipt 123456 goes to Side.")) << trace();
}

TEST_F(ReceiptPrinterTest, EngineRouteIsThePrinter) {
    // Resets the test doubles so the engine's real printer route runs; it prints on a worker,
    // which WaitForAll waits for.
    routes() = TRouteDoubles{}; // the engine's own printer route
    engine().Routes().PrintReceipt(with(kValues, "PRINTER", "Side"));
    ASSERT_TRUE(Workers::WaitForAll(60000, "receipt printer"));
    EXPECT_EQ(opened, std::vector<std::string>{"Side"});
    EXPECT_NE(text().find("Receipt 123456"), std::string::npos);
}

// The engine's route returns at once: a printer that takes its time holds neither the caller (the
// event thread) nor the order of the receipts behind it.
TEST_F(ReceiptPrinterTest, EngineRouteReturnsBeforeThePrinterAndKeepsTheOrder) {
    routes() = TRouteDoubles{}; // the engine's own printer route
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    std::atomic<int> handedOver{0};
    // The earlier Open is kept so each gated call can forward to it once released.
    auto open = engine().Printers->Open;
    engine().Printers->Open = [&](const QString& name, const QString& title, const std::string& receipt,
                                  const QDateTime& when) {
        {
            std::unique_lock<std::mutex> l(lock);
            // The predicate guards against a notify that comes before the wait, and the 30 s limit
            // keeps a broken test from hanging.
            changed.wait_for(l, std::chrono::seconds(30), [&] { return released; });
        }
        ++handedOver;
        return open(name, title, receipt, when);
    };
    for (const char* printer : {"Front", "Side", "Back"})
        engine().Routes().PrintReceipt(with(kValues, "PRINTER", printer));
    // All three receipts were queued while the first one was still held at the gate, so the route
    // did not wait for the printer.
    EXPECT_EQ(handedOver, 0) << "the route waited for the printer";
    {
        std::lock_guard<std::mutex> l(lock);
        released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(Workers::WaitForAll(60000, "receipt printer"));
    // Held back behind the first, the receipts still reach the printer in the order they were
    // sent.
    EXPECT_EQ(opened, (std::vector<std::string>{"Front", "Side", "Back"}));
    EXPECT_EQ(count("Entering PrintReceipt"), 3) << trace();
}

// ---- the kiosk's own "PDF" printer -------------------------------------------------------------

class ReceiptPdfPrinterTest : public ReceiptTest {
protected:
    void SetUp() override {
        ReceiptTest::SetUp();
        writeTemplate("Receipt %receipt%\r\n");
    }
    std::string spool() const { return root.at("/var/spool/kiovahub/receipts"); }
    QStringList spooled() const {
        // Names are listed in name order, hidden files included, so a stray dot file would also
        // show up.
        return QDir(QString::fromStdString(spool())).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    std::string pdfText(const QString& name) {
        return run("pdftotext", {"-layout", QString::fromStdString(spool()) + "/" + name, "-"});
    }
};

TEST_F(ReceiptPdfPrinterTest, IsListedWithTheSystemsPrintersAndStandsInForAMissingDefault) {
    // Expected list: the system's printers with "PDF" removed and appended once at the end, so a
    // system printer of that name is not listed twice.
    const QStringList system = QPrinterInfo::availablePrinterNames();
    QStringList expected = system;
    expected.removeAll("PDF");
    expected.append("PDF");
    EXPECT_EQ(engine().Printers->Installed(), expected);
    const QString systemDefault = QPrinterInfo::defaultPrinterName();
    // With no system default, "PDF" stands in for it.
    EXPECT_EQ(engine().Printers->Default(), systemDefault.isEmpty() ? QString("PDF") : systemDefault);

    EXPECT_EQ(PrintersWithPdf({}), QStringList{"PDF"});
    // An existing "PDF" is moved to the end rather than listed twice.
    EXPECT_EQ(PrintersWithPdf({"PDF", "Front"}), (QStringList{"Front", "PDF"}));
    EXPECT_EQ(DefaultOrPdf(""), "PDF");
    EXPECT_EQ(DefaultOrPdf("Front"), "Front");
}

TEST_F(ReceiptPdfPrinterTest, WritesEachReceiptToTheSpoolFolderNamedByTimeAndNumber) {
    PrintReceipt(with(kValues, "PRINTER", "PDF"), engine().ReceiptContext());
    PrintReceipt(with(kValues, "PRINTER", "PDF"),
                 engine().ReceiptContext()); // a reprint in the same second keeps the first
    // The receipt number "../7 7\n" becomes "77" in the file name, while the printed text keeps
    // "../7 7".
    PrintReceipt(with(with(kValues, "PRINTER", "PDF"), "RECEIPT_NBR", "../7 7\n"), engine().ReceiptContext());
    EXPECT_EQ(count("Error: "), 0) << trace();
    // Names are date, time, receipt number, and "-2" for the reprint in the same second; "-2"
    // sorts first because '-' comes before '.'.
    EXPECT_EQ(spooled(), (QStringList{"20250307-140509-123456-2.pdf", "20250307-140509-123456.pdf",
                                      "20250307-140509-77.pdf"}));
    EXPECT_TRUE(traced("Receipt written to " + spool() + "/20250307-140509-123456.pdf")) << trace();
    EXPECT_NE(pdfText("20250307-140509-123456.pdf").find("Receipt 123456"), std::string::npos);
    EXPECT_NE(pdfText("20250307-140509-77.pdf").find("Receipt ../7 7"), std::string::npos);
}

TEST_F(ReceiptPdfPrinterTest, TakesTheReceiptWhenTheSystemHasNoDefaultPrinter) {
    // A system without printers: only "PDF" is installed, and it is the default.
    engine().Printers->Installed = [] { return PrintersWithPdf({}); };
    engine().Printers->Default = [] { return DefaultOrPdf(""); };
    // An empty PRINTER keeps the default, index 0.
    PrintReceipt(with(kValues, "PRINTER", ""), engine().ReceiptContext());
    EXPECT_EQ(count("Error: "), 0) << trace();
    EXPECT_TRUE(traced("PrinterIndex (after)=0")) << trace();
    ASSERT_EQ(spooled(), QStringList{"20250307-140509-123456.pdf"});
    EXPECT_NE(pdfText(spooled()[0]).find("Receipt 123456"), std::string::npos);
}

TEST_F(ReceiptPdfPrinterTest, AContextThatNamesNoPrintersPrintsOnTheSystems) {
    TReceiptContext context = engine().ReceiptContext();
    // With Printers null the test expects the system printers, whose list includes "PDF".
    context.Printers = nullptr;
    PrintReceipt(with(kValues, "PRINTER", "PDF"), context);
    EXPECT_EQ(count("Error: "), 0) << trace();
    ASSERT_EQ(spooled(), QStringList{"20250307-140509-123456.pdf"}) << trace();
    EXPECT_NE(pdfText(spooled()[0]).find("Receipt 123456"), std::string::npos);
}

TEST_F(ReceiptPdfPrinterTest, ASpoolFolderThatCannotBeMadeIsAnErrorLikeAnyPrinters) {
    // A plain file where the spool folder should be stops the folder from being made.
    root.write("/var/spool/kiovahub/receipts", ""); // a file where the folder belongs
    PrintReceipt(with(kValues, "PRINTER", "PDF"), engine().ReceiptContext());
    // The failure is traced like any printer error, and no document is begun or written.
    EXPECT_TRUE(traced("Error: Cannot create the receipt folder " + spool() + "/.")) << trace();
    EXPECT_EQ(count("Sending BeginDoc."), 0) << trace();
    EXPECT_EQ(count("Receipt written to"), 0) << trace();
}

// ---- the default template ----------------------------------------------------------------------

TEST_F(ReceiptTest, DefaultTemplateLiesNextToTheProgramsAndPrints) {
    const std::string source = ReadWholeFile(SourceDir() + "/src/engine/receipt.txt");
    ASSERT_FALSE(source.empty());
    // The template beside the built programs must be a byte-for-byte copy of the source one.
    EXPECT_EQ(ReadWholeFile(BinDir() + "/receipt.txt"), source);

    writeTemplate(source);
    ASSERT_TRUE(render(kValues)) << trace();
    std::string t = text();
    for (const char* s : {"123456", "$12.34", "March 7, 2025", "14:05", "0123456789"})
        EXPECT_NE(t.find(s), std::string::npos) << s << "\n" << t;
    // No tag or placeholder may survive filling in the default template.
    EXPECT_EQ(t.find('<'), std::string::npos) << t;
    EXPECT_EQ(t.find('%'), std::string::npos) << t;

    // Without a barcode its lines are left out.
    ASSERT_TRUE(render(with(kValues, "BARCODE", ""))) << trace();
    EXPECT_EQ(text().find("0123456789"), std::string::npos);
}
