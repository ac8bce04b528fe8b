/*
 * Turns a text template into a printed or PDF receipt. ReadReceiptTemplate reads the template
 * lines, and FillReceipt puts the date, time and the caller's values into them and drops the
 * conditional lines whose condition fails. drawReceipt lays each line out on a paged device as
 * left, centred and right parts, with the part a <barcode> tag marks drawn in a barcode face.
 * PrintReceipt picks the printer from the PRINTER value, keeps that choice in the printers
 * object's Selected, opens the device through Open, draws, then submits the print job or publishes
 * the PDF; PrintReceiptOn draws onto a device the caller supplies. Both run under guarded, so any
 * failure ends as a trace line instead of an exception.
 */
#include "engine/receipts/Receipt.h"

#include "engine/receipts/ReceiptJob.h"
#include "engine/receipts/ReceiptPdf.h"
#include "support/IntText.h"
#include "support/Locations.h"
#include "support/TovyText.h"
#include "support/TraceExcerpt.h"
#include "support/TraceStuff.h"

#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLocale>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPdfWriter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QStringDecoder>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>

namespace {

const QString kJobTitle = QStringLiteral("Paylonix Payment Ticket");
const QString kNormalFamily = QStringLiteral("Arial");
const QString kBarcodeFamily = QStringLiteral("Bar Code 39 f");
constexpr int kNormalSize = 12;
constexpr int kBarcodeSize = 26;

// ---- values -------------------------------------------------------------------------------------

// The value of the first pair whose name matches, letter case ignored; empty for a name the caller
// did not give (the ticket road gives no VOID_CODE, and a template may still carry its lines).
const std::string& valueOf(const TReceiptValues& Values, const std::string& Name) {
    // Returned by reference for a missing name, so it must outlive every call.
    static const std::string none;
    // Lengths are compared first, then letters through tolower, so "barcode" matches BARCODE but
    // "BARCODES" does not; a later pair with the same name is never reached.
    for (const auto& [name, value] : Values)
        if (name.size() == Name.size() &&
            std::equal(name.begin(), name.end(), Name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return value;
    return none;
}

// A value goes onto the page as plain text, without line breaks or other controls that would lay it
// out differently.
QString valueText(const std::string& v) {
    QString text = QString::fromStdString(TextAsUtf8(v));
    // Every character below 0x20 and DEL becomes a space, so a line break inside a value cannot
    // split the printed line.
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    return text;
}

// An empty text counts as 0.
int wholeNumber(const std::string& text) {
    int n = 0;
    // Non-empty text that ParseInt32 refuses throws EReceiptError; empty text stays 0, which
    // FillReceipt takes as no void code.
    if (!text.empty() && !ParseInt32(text, n))
        throw EReceiptError("'" + text + "' is not a valid integer value.");
    return n;
}

// The locale's separator in one of its formats: the first character that is no field letter.
QChar separatorIn(const QString& format, QChar fallback) {
    // Skips letters, blanks and the quote that marks literals: "M/d/yy" gives '/', "HH.mm" gives
    // '.', and a format made only of letters falls back.
    for (QChar c : format)
        if (!c.isLetter() && !c.isSpace() && c != QLatin1Char('\''))
            return c;
    return fallback;
}

QString twoDigits(int n) {
    // Pads with zeros to two digits: 7 gives "07", and 12 stays "12".
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

// ---- lines with their value characters marked ---------------------------------------------------

// First occurrence of Pat from From that lies wholly in template text; -1 when none.
qsizetype findTag(const TReceiptLine& L, const QString& Pat, qsizetype From, Qt::CaseSensitivity cs) {
    // Tries each match in turn and rejects it when any of its characters came from a value, so a
    // value containing "<c>" prints as text and is never read as a tag.
    for (qsizetype i = L.Text.indexOf(Pat, From, cs); i >= 0; i = L.Text.indexOf(Pat, i + 1, cs)) {
        bool fromValue = false;
        for (qsizetype k = i; k < i + Pat.size() && !fromValue; ++k)
            fromValue = L.FromValue[static_cast<size_t>(k)];
        if (!fromValue)
            return i;
    }
    return -1;
}

// Replaces every occurrence in template text, left to right, without looking into what was put in.
void replaceAll(TReceiptLine& L, const QString& Pat, const QString& With, bool WithIsValue,
                Qt::CaseSensitivity cs = Qt::CaseInsensitive) {
    qsizetype from = 0;
    // The search resumes after the inserted text, so "%%%%" with "%%" replaced by "%" gives "%%",
    // not "%". FromValue stays as long as Text because the pattern's flags are erased and one flag
    // is inserted per new character.
    for (qsizetype i; (i = findTag(L, Pat, from, cs)) >= 0; from = i + With.size()) {
        L.Text.replace(i, Pat.size(), With);
        auto at = L.FromValue.begin() + i;
        at = L.FromValue.erase(at, at + Pat.size());
        L.FromValue.insert(at, static_cast<size_t>(With.size()), WithIsValue);
    }
}

// ---- drawing ------------------------------------------------------------------------------------

// One of the two faces a section prints in. The barcode face is the Code 39 font when it is
// installed, else our own bars measured like that font.
class TFace {
public:
    // font is true for the normal face, or when the barcode family is installed. painted is set
    // only for a barcode face without its font; that face then takes its height from the normal
    // family at the barcode size. narrow is 3 px at 300 dpi and 1 px at 96 dpi.
    TFace(QPaintDevice& Device, bool Barcode) : barcode(Barcode) {
        bool font = !barcode || QFontDatabase::families().contains(kBarcodeFamily, Qt::CaseInsensitive);
        painted = barcode && !font;
        face = barcode ? QFont(kBarcodeFamily, kBarcodeSize) : QFont(kNormalFamily, kNormalSize);
        if (painted)
            face = QFont(kNormalFamily, kBarcodeSize);
        heightOfA = QFontMetricsF(face, &Device).height();
        // A narrow element of about 0.01 in, whole device pixels.
        narrow = std::max<qreal>(1, std::round(Device.logicalDpiX() / 100.0));
    }

    qreal H() const { return heightOfA; }
    void select(QPainter& p) const { p.setFont(face); }

    // Painted bars are measured by their elements: each 'n' is narrow pixels wide and each 'w'
    // three times that.
    qreal width(QPainter& p, const QString& text) const {
        if (painted)
            return symbolWidth(symbol(text));
        return QFontMetricsF(face, p.device()).horizontalAdvance(text);
    }

    // One line whose top is at y.
    void drawLine(QPainter& p, qreal x, qreal y, const QString& text) const {
        if (painted) {
            // The bars are 80% of the face's line height, rounded to whole pixels.
            DrawCode39(p, QPointF(x, y), symbol(text), narrow, std::round(heightOfA * 0.8));
            return;
        }
        // drawText takes a baseline, so the ascent is added to put the top of the text at y.
        p.drawText(QPointF(x, y + QFontMetricsF(face, p.device()).ascent()), text);
    }

    // Wrapped into Rect (never clipped); the height drawn.
    qreal drawWrapped(QPainter& p, const QRectF& Rect, const QString& text) const {
        // Bars never wrap, so the painted face takes one line's height whatever Rect's width.
        if (painted) {
            drawLine(p, Rect.left(), Rect.top(), text);
            return heightOfA;
        }
        QRectF drawn;
        p.drawText(Rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextDontClip, text, &drawn);
        // The height of the text as laid out; drawReceipt uses it to move down past the extra
        // wrapped lines.
        return drawn.height();
    }

private:
    // Code 39 draws ASCII only; one byte per character keeps any other character one undrawn symbol.
    std::string symbol(const QString& text) const { return Code39Symbol(text.toLatin1().toStdString()); }
    qreal symbolWidth(const std::string& s) const {
        qreal w = 0;
        for (char e : s)
            w += e == 'w' ? 3 * narrow : narrow;
        return w;
    }

    bool barcode;
    bool painted = false;
    QFont face;
    qreal heightOfA = 0;
    qreal narrow = 1;
};

void setTitle(QPagedPaintDevice& Device) {
    // Only a printer or a PDF writer gets the job title; any other paged device is drawn on
    // untitled.
    if (auto* printer = dynamic_cast<QPrinter*>(&Device))
        printer->setDocName(kJobTitle);
    else if (auto* pdf = dynamic_cast<QPdfWriter*>(&Device))
        pdf->setTitle(kJobTitle);
}

// Draws each line with its top at y, starting one margin M from the top of the page, and moves y
// down by the line's height. Each line is split at the first template <c> and <r>.
void drawReceipt(QPagedPaintDevice& Device, const std::vector<TReceiptLine>& Lines) {
    TraceDev("Sending BeginDoc.");
    QPainter p;
    // A device that refuses to begin aborts the receipt with EReceiptError, which the caller's
    // guarded turns into a trace.
    if (!p.begin(&Device))
        throw EReceiptError("The printer could not start the document.");
    p.setPen(Qt::black);
    const TFace normal(Device, false), barcode(Device, true);
    normal.select(p);

    const qreal pageW = Device.width(), pageH = Device.height();
    // Half an inch in device pixels, taken from the vertical resolution (600 dpi gives 300); it is
    // used as both the top margin and the side margins.
    const qreal M = std::round(Device.logicalDpiY() * 0.5);
    qreal y = M;
    qreal H = 0;

    // line is a copy, since the tag removals below rewrite its text and flags.
    for (TReceiptLine line : Lines) {
        H = normal.H();
        qreal E = 0;
        // B is where the first <barcode> stood. c and r are found after every <barcode> has been
        // removed, so B == c when the tag came right before <c>: "ab<barcode><c>X" gives B = 2,
        // and then "ab<c>X" gives c = 2.
        const qsizetype B = findTag(line, QStringLiteral("<barcode>"), 0, Qt::CaseSensitive);
        replaceAll(line, QStringLiteral("<barcode>"), QString(), false);
        const qsizetype c = findTag(line, QStringLiteral("<c>"), 0, Qt::CaseSensitive);
        const qsizetype r = findTag(line, QStringLiteral("<r>"), 0, Qt::CaseSensitive);
        // The left part ends at <c>, else at <r>, else it is the whole line.
        const qsizetype C = c >= 0 ? c : r >= 0 ? r : line.Text.size();

        const TFace* face = &normal;
        // A leading <barcode> prints the left part in the barcode face and makes that face's
        // height the line's height.
        if (B == 0) {
            face = &barcode;
            H = barcode.H();
        }
        face->select(p);
        const QString left = line.Text.left(C);
        if (!left.isEmpty()) {
            // E is how far the wrapped left part runs past one line: a two-line left part in a
            // face of height h gives E = h.
            QRectF rect(QPointF(M, y), QPointF(pageW - 2 * M, std::max(pageH - y - 2 * M, y)));
            E = face->drawWrapped(p, rect, left) - H;
        }

        face = &normal;
        if (B >= 0 && B == c) {
            face = &barcode;
            H = barcode.H();
        }
        face->select(p);
        if (c >= 0) {
            // With both tags the centre runs from after <c> up to <r>, and it is empty when <r>
            // comes first; the 3 skips the "<c>" tag itself.
            const QString centre = r < 0   ? line.Text.mid(c + 3)
                                   : r > c ? line.Text.mid(c + 3, r - c - 3)
                                           : QString();
            if (!centre.isEmpty()) {
                // The text is centred on the page's midpoint, with both halves truncated to whole
                // pixels.
                qreal x = std::trunc(pageW / 2) - std::trunc(face->width(p, centre) / 2);
                face->drawLine(p, x, y, centre);
            }
        }

        face = &normal;
        if (B >= 0 && B == r) {
            face = &barcode;
            H = barcode.H();
        }
        face->select(p);
        if (r >= 0) {
            // The right part takes everything after <r> and is right-aligned to end one margin M
            // from the page's right edge.
            const QString right = line.Text.mid(r + 3);
            if (!right.isEmpty())
                face->drawLine(p, pageW - face->width(p, right) - M, y, right);
        }

        // y moves down by the left part's overflow plus H, the height of the last face chosen on
        // the line, so a barcode in any part makes the step the barcode face's height.
        y += E + H;
        normal.select(p);
    }

    TraceDev("Sending enddoc...");
    // After the last line y moves down one more step of that line's height, and then a short rule
    // is drawn at the left edge, with no margin.
    y += H;
    normal.drawLine(p, 0, y, QStringLiteral("____"));
    // A failed end is reported the same way as a failed begin.
    if (!p.end())
        throw EReceiptError("The printer could not finish the document.");
}

// ---- the template and the printers --------------------------------------------------------------

QString programFolder(const std::string& path) {
    // An empty program path falls back to Locations::ProgramDir; otherwise it is the folder of the
    // given path with a trailing slash, so "/opt/k/app" gives "/opt/k/".
    if (path.empty())
        return QString::fromStdString(Locations::ProgramDir());
    return QFileInfo(QString::fromStdString(path)).absolutePath() + QLatin1Char('/');
}

std::vector<TReceiptLine> prepare(const TReceiptValues& Values, const TReceiptContext& Context,
                                  const QDateTime& Now) {
    // The template is read anew for each receipt, and a missing or unreadable receipt.txt throws
    // out of the print.
    return FillReceipt(
        ReadReceiptTemplate(programFolder(Context.ProgramPath) + QStringLiteral("receipt.txt")), Values, Now);
}

TReceiptPrinters systemPrinters() {
    TReceiptPrinters s;
    s.Installed = [] { return PrintersWithPdf(QPrinterInfo::availablePrinterNames()); };
    s.Default = [] { return DefaultOrPdf(QPrinterInfo::defaultPrinterName()); };
    s.Open = [](const QString& Name, const QString& Title, const std::string& Receipt,
                const QDateTime& When) -> std::unique_ptr<QPagedPaintDevice> {
        // The name PdfPrinterName opens a TReceiptPdf built from Title, Receipt and When instead
        // of a print job.
        if (Name == QLatin1String(PdfPrinterName)) {
            try {
                return std::make_unique<TReceiptPdf>(Title, Receipt, When);
            } catch (const std::runtime_error& e) {
                // A runtime_error from either device's constructor is rethrown as EReceiptError
                // with the same message.
                throw EReceiptError(e.what());
            }
        }
        if (Name.isEmpty())
            throw EReceiptError("No printer was chosen and the system has no default printer.");
        try {
            return std::make_unique<TReceiptJob>(Name, Title);
        } catch (const std::runtime_error& e) {
            throw EReceiptError(e.what());
        }
    };
    return s;
}

void guarded(const std::function<void()>& work) {
    // Every exception is caught, so neither PrintReceipt nor PrintReceiptOn ever throws; a failure
    // shows only as an "Error: " trace line.
    try {
        work();
    } catch (const std::exception& e) {
        TraceDev(std::string("Error: ") + e.what());
    } catch (...) {
        TraceDev("Error: unknown error.");
    }
}

} // namespace

// ---- public -------------------------------------------------------------------------------------

QStringList ReadReceiptTemplate(const QString& FileName) {
    QFile file(FileName);
    // Open errors and read errors both throw EReceiptError naming the file and giving Qt's error
    // text.
    if (!file.open(QIODevice::ReadOnly))
        throw EReceiptError("Cannot open file \"" + FileName.toStdString() + "\". " +
                            file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw EReceiptError("Cannot read file \"" + FileName.toStdString() + "\". " +
                            file.errorString().toStdString());

    QString text;
    // When Qt recognises the encoding from the data's start, as with a byte order mark, that
    // decoder is used; any other bytes go through TextAsUtf8.
    if (std::optional<QStringConverter::Encoding> bom = QStringConverter::encodingForData(bytes)) {
        QStringDecoder decode(*bom); // drops the mark itself
        text = decode(bytes);
    } else {
        text = QString::fromStdString(TextAsUtf8(bytes.toStdString()));
    }

    // CR LF is turned into LF before lone CRs are, so a CR LF pair gives one line break, not two.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList lines = text.split(QLatin1Char('\n'));
    // A final line end leaves an empty last piece, which is dropped: "a\nb\n" gives two lines, and
    // an empty file gives none.
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

std::vector<TReceiptLine> FillReceipt(const QStringList& Template, const TReceiptValues& Values,
                                      const QDateTime& Now) {
    // The default locale supplies the month name and the separators, but the digit layout is
    // fixed. Month 3, day 5 and a year ending in 07 give shortDate "3/5/07" with '/', and the
    // clock is 24-hour and zero-padded, so 9:05 reads "09:05".
    const QLocale locale;
    const QDate day = Now.date();
    const QTime time = Now.time();
    const QChar dateSep = separatorIn(locale.dateFormat(QLocale::ShortFormat), QLatin1Char('/'));
    const QChar timeSep = separatorIn(locale.timeFormat(QLocale::ShortFormat), QLatin1Char(':'));
    const QString longDate = locale.monthName(day.month(), QLocale::LongFormat) + QLatin1Char(' ') +
                             QString::number(day.day()) + QStringLiteral(", ") + QString::number(day.year());
    const QString shortDate = QString::number(day.month()) + dateSep + QString::number(day.day()) + dateSep +
                              twoDigits(day.year() % 100);
    const QString clock = twoDigits(time.hour()) + timeSep + twoDigits(time.minute());
    const QString receipt = valueText(valueOf(Values, "RECEIPT_NBR"));
    const QString barcode = valueText(valueOf(Values, "BARCODE"));
    const QString req = valueText(valueOf(Values, "AMT_REQ"));

    std::vector<TReceiptLine> kept;
    for (const QString& text : Template) {
        TReceiptLine line{text, std::vector<bool>(static_cast<size_t>(text.size()), false)};
        // Placeholders are matched without letter case, and because replaceAll never looks into
        // inserted values, a value holding "%time%" prints as it is.
        replaceAll(line, QStringLiteral("%longdate%"), longDate, true);
        replaceAll(line, QStringLiteral("%shortdate%"), shortDate, true);
        replaceAll(line, QStringLiteral("%time%"), clock, true);
        replaceAll(line, QStringLiteral("%receipt%"), receipt, true);
        replaceAll(line, QStringLiteral("%barcode%"), barcode, true);
        replaceAll(line, QStringLiteral("%%"), QStringLiteral("%"), false);
        replaceAll(line, QStringLiteral("%req%"), req, true);

        const QString barcodeOnly = QStringLiteral("<barcodeonly>"), voidOnly = QStringLiteral("<voidonly>");
        // Only one of the two tags counts on a line, and <barcodeonly> is checked first. The line
        // is left out when its condition fails; otherwise the tag is removed and the line is kept.
        if (findTag(line, barcodeOnly, 0, Qt::CaseInsensitive) >= 0) {
            if (barcode.isEmpty())
                continue;
            replaceAll(line, barcodeOnly, QString(), false);
        } else if (findTag(line, voidOnly, 0, Qt::CaseInsensitive) >= 0) {
            // A missing VOID_CODE counts as 0 and drops the line; a non-integer one throws and
            // ends the whole receipt.
            if (wholeNumber(valueOf(Values, "VOID_CODE")) == 0)
                continue;
            replaceAll(line, voidOnly, QString(), false);
        }
        kept.push_back(std::move(line));
    }
    return kept;
}

void PrintReceipt(const TReceiptValues& Values, const TReceiptContext& Context) {
    TraceDev("Entering PrintReceipt");
    guarded([&] {
        // Held for the whole receipt: the system's printers, when the context names none, are made here.
        const std::shared_ptr<TReceiptPrinters> held =
            Context.Printers ? Context.Printers : SystemReceiptPrinters();
        TReceiptPrinters& printers = *held;
        // This is a reference into the printers object, so a printer found here stays selected for
        // later receipts that share that object.
        QString& selectedPrinter = printers.Selected;
        const QDateTime now = Context.Clock.Now();
        // The template is filled before any printer is looked at, so a template error ends the
        // receipt before any printer trace.
        const std::vector<TReceiptLine> lines = prepare(Values, Context, now);

        const std::string wanted = valueOf(Values, "PRINTER");
        TraceDev("Setting printer to " + wanted);
        TraceDev("Available printers:");
        const QStringList installed = printers.Installed();
        bool found = false;
        // Every installed name is traced. An exact, case-sensitive match with PRINTER becomes the
        // selection, and the last match wins if names repeat.
        for (const QString& name : installed) {
            const std::string n = name.toStdString();
            TraceDev("  " + n);
            if (n == wanted) {
                TraceDev("Found.");
                selectedPrinter = name;
                found = true;
            }
        }
        // With no selection, either now or from an earlier receipt, the default printer is used;
        // an empty wanted name keeps the earlier selection.
        const QString current = selectedPrinter.isEmpty() ? printers.Default() : selectedPrinter;
        const std::string& receipt = valueOf(Values, "RECEIPT_NBR");
        // The receipt still goes to the current printer, but the site must learn that its own is gone
        // (unplugged, removed, or the print system down).
        if (!wanted.empty() && !found)
            TraceDev("Error: printer " + wanted + " is not there; receipt " + receipt + " goes to " +
                     current.toStdString() + ".");
        // indexOf gives -1 when the printer in use is not in the installed list.
        TraceDev("PrinterIndex (after)=" + std::to_string(installed.indexOf(current)));

        std::unique_ptr<QPagedPaintDevice> device = printers.Open(current, kJobTitle, receipt, now);
        drawReceipt(*device, lines);
        // Only a print job is submitted and only a PDF is published; each failure is rethrown as
        // EReceiptError for guarded to trace.
        if (auto* job = dynamic_cast<TReceiptJob*>(device.get())) {
            try {
                const int number = job->Submit();
                TraceDev("Receipt sent to printer " + current.toStdString() + " as job " +
                         std::to_string(number));
            } catch (const std::runtime_error& e) {
                throw EReceiptError("printer " + current.toStdString() + " did not take receipt " + receipt +
                                    ": " + TraceExcerpt(e.what()));
            }
        }
        if (auto* pdf = dynamic_cast<TReceiptPdf*>(device.get())) {
            try {
                TraceDev("Receipt written to " + pdf->Publish().toStdString());
            } catch (const std::runtime_error& e) {
                throw EReceiptError(e.what());
            }
        }
    });
}

bool PrintReceiptOn(const TReceiptValues& Values, QPagedPaintDevice& Device, const TReceiptContext& Context) {
    TraceDev("Entering PrintReceipt");
    // done becomes true only when drawing finished without an exception, since guarded swallows
    // failures.
    bool done = false;
    guarded([&] {
        const std::vector<TReceiptLine> lines = prepare(Values, Context, Context.Clock.Now());
        // No printer is chosen here: the caller's device is drawn on as it is, and only given a
        // title.
        setTitle(Device);
        drawReceipt(Device, lines);
        done = true;
    });
    return done;
}

std::shared_ptr<TReceiptPrinters> SystemReceiptPrinters() {
    // A new set is made on each call, so a selection made on it lasts only while the caller holds
    // it.
    return std::make_shared<TReceiptPrinters>(systemPrinters());
}

// ---- Code 39 ------------------------------------------------------------------------------------

std::string Code39Elements(char C) {
    // Looks C up in the table of nine-element patterns, where 'n' is narrow and 'w' is wide. A
    // character with no entry gives an empty pattern, which Code39Symbol skips.
    static const struct {
        char c;
        const char* e;
    } table[] = {
        {'0', "nnnwwnwnn"}, {'1', "wnnwnnnnw"}, {'2', "nnwwnnnnw"}, {'3', "wnwwnnnnn"}, {'4', "nnnwwnnnw"},
        {'5', "wnnwwnnnn"}, {'6', "nnwwwnnnn"}, {'7', "nnnwnnwnw"}, {'8', "wnnwnnwnn"}, {'9', "nnwwnnwnn"},
        {'A', "wnnnnwnnw"}, {'B', "nnwnnwnnw"}, {'C', "wnwnnwnnn"}, {'D', "nnnnwwnnw"}, {'E', "wnnnwwnnn"},
        {'F', "nnwnwwnnn"}, {'G', "nnnnnwwnw"}, {'H', "wnnnnwwnn"}, {'I', "nnwnnwwnn"}, {'J', "nnnnwwwnn"},
        {'K', "wnnnnnnww"}, {'L', "nnwnnnnww"}, {'M', "wnwnnnnwn"}, {'N', "nnnnwnnww"}, {'O', "wnnnwnnwn"},
        {'P', "nnwnwnnwn"}, {'Q', "nnnnnnwww"}, {'R', "wnnnnnwwn"}, {'S', "nnwnnnwwn"}, {'T', "nnnnwnwwn"},
        {'U', "wwnnnnnnw"}, {'V', "nwwnnnnnw"}, {'W', "wwwnnnnnn"}, {'X', "nwnnwnnnw"}, {'Y', "wwnnwnnnn"},
        {'Z', "nwwnwnnnn"}, {'-', "nwnnnnwnw"}, {'.', "wwnnnnwnn"}, {' ', "nwwnnnwnn"}, {'$', "nwnwnwnnn"},
        {'/', "nwnwnnnwn"}, {'+', "nwnnnwnwn"}, {'%', "nnnwnwnwn"}, {'*', "nwnnwnwnn"},
    };
    for (const auto& t : table)
        if (t.c == C)
            return t.e;
    return "";
}

std::string Code39Symbol(const std::string& Text) {
    std::string data = Text;
    // Asterisks wrapping the text are stripped, since the start and stop characters are added
    // below.
    if (data.size() >= 2 && data.front() == '*' && data.back() == '*')
        data = data.substr(1, data.size() - 2);
    std::string symbol = Code39Elements('*');
    for (char c : data) {
        // Lower-case letters are raised, so "ab" encodes as "AB".
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c == '*')
            continue; // start and stop only
        std::string e = Code39Elements(c);
        // Each character is preceded by an 'n', the narrow space between characters, and
        // characters outside the table vanish. "AB" gives 9 + 10 + 10 + 10 = 39 elements.
        if (!e.empty())
            symbol += 'n' + e;
    }
    symbol += 'n' + Code39Elements('*');
    return symbol;
}

qreal DrawCode39(QPainter& Painter, const QPointF& TopLeft, const std::string& Symbol, qreal Narrow,
                 qreal Height) {
    qreal x = TopLeft.x();
    // Elements alternate bar and space, starting with a bar. Each pattern has nine elements and
    // the joining 'n' is a space, so every character again begins with a bar.
    bool bar = true;
    for (char e : Symbol) {
        const qreal w = e == 'w' ? 3 * Narrow : Narrow;
        // Bars are filled in the pen's colour, while spaces only move x. The result is the total
        // width: Narrow per 'n' and three times Narrow per 'w'.
        if (bar)
            Painter.fillRect(QRectF(x, TopLeft.y(), w, Height), Painter.pen().color());
        x += w;
        bar = !bar;
    }
    return x - TopLeft.x();
}
