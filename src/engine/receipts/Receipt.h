#pragma once
// Payment receipts: the site's template "receipt.txt" in the program folder, filled from the ticket's
// values and printed on the device's printer (by name, through the system's print queues).

#include "engine/sitedb/EngineClock.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class QPagedPaintDevice;
class QPainter;
class QPointF;

// Names and values handed to the receipt printer, in order.
using TReceiptValues = std::vector<std::pair<std::string, std::string>>;

// The printers receipts can go to. The engine's own are the system's queues through QPrinter and the
// "PDF" printer (ReceiptPdf.h); tests hand in their own so that nothing reaches a real printer.
struct TReceiptPrinters {
    // The installed printers in the system's order, and the system's default ("" when none).
    std::function<QStringList()> Installed;
    std::function<QString()> Default;
    // A page device for one job on the named printer, with the job's title, the receipt number and
    // its date (the "PDF" printer names its file by them). Raises EReceiptError when the printer cannot
    // be used.
    std::function<std::unique_ptr<QPagedPaintDevice>(const QString& Name, const QString& Title,
                                                     const std::string& Receipt, const QDateTime& When)>
        Open;
    // The printer chosen by earlier receipts; empty means the system's default. Like the system's own
    // printer selection it lasts as long as the engine that prints; receipts are printed one at a time.
    QString Selected;
};
// The system's printers, with no printer chosen yet.
std::shared_ptr<TReceiptPrinters> SystemReceiptPrinters();

// What a receipt takes from the engine that prints it: the program file whose folder holds
// "receipt.txt" ("" = this program's own folder; the engine gives where it was registered to run), the
// clock that dates the receipt, and the printers it can go to (none: the system's).
struct TReceiptContext {
    std::string ProgramPath;
    TEngineClock Clock;
    std::shared_ptr<TReceiptPrinters> Printers;
};

// A receipt that cannot be made: missing template, bad void code, no printer.
class EReceiptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Prints one receipt from the names and values (BARCODE, RECEIPT_NBR, AMT_REQ, PRINTER; VOID_CODE for
// a "<voidonly>" line) on the printer named PRINTER, or on the current selection when no installed
// printer has that name (at first the system's default, else "PDF"). Every failure is traced and nothing is
// printed; never throws.
void PrintReceipt(const TReceiptValues& Values, const TReceiptContext& Context = {});

// Hands the receipt to the receipt printer's worker, which prints the receipts handed to it one after
// another, in order, with PrintReceipt: rendering a page and handing it to the print system takes
// milliseconds, which the event thread does not wait for. Any thread. The stop waits for the
// worker like any other; a receipt that cannot be started on a worker is traced and not printed.
void QueueReceipt(const TReceiptValues& Values, const TReceiptContext& Context);

// The receipt numbers of the receipt being printed and of those still queued, in order: what a stop
// that cannot wait for the print system leaves unprinted. Any thread.
std::vector<std::string> ReceiptsNotPrinted();

// The same receipt drawn onto a page device the caller owns (a PDF writer in tests); no printer is
// chosen and PRINTER is not needed. Traces and swallows failures like PrintReceipt; false on failure.
bool PrintReceiptOn(const TReceiptValues& Values, QPagedPaintDevice& Device,
                    const TReceiptContext& Context = {});

// One template line after its placeholders are filled: Text, and for each of its characters whether it
// came from a value (such characters are never taken as markup).
struct TReceiptLine {
    QString Text;
    std::vector<bool> FromValue;
};

// Reads a template file into lines; a byte-order mark chooses the encoding, else UTF-8 when the bytes
// are valid UTF-8, else Windows-1252. Raises EReceiptError when the file cannot be read.
QStringList ReadReceiptTemplate(const QString& FileName);

// Fills the placeholders and applies the line tags ("<barcodeonly>", "<voidonly>"), which may drop
// lines. Now gives the date and time texts. A name missing from Values reads as empty, and an empty
// VOID_CODE as 0. Raises EReceiptError for a void code that is not a whole number.
std::vector<TReceiptLine> FillReceipt(const QStringList& Template, const TReceiptValues& Values,
                                      const QDateTime& Now);

// Code 39. The elements of one character: 9 letters, 'n' narrow or 'w' wide, bars and spaces in turn
// from a bar; "" for a character that has no symbol.
std::string Code39Elements(char C);
// The whole symbol of Text: start "*", the characters (lower-case letters taken as capitals, others
// without a symbol left out; a "*" pair around Text is taken as the start and stop), stop "*", with a
// narrow space between characters.
std::string Code39Symbol(const std::string& Text);
// Draws a symbol's bars from TopLeft with the given narrow width (wide is three times it) and bar
// height, in the painter's pen colour. Returns the width drawn.
qreal DrawCode39(QPainter& Painter, const QPointF& TopLeft, const std::string& Symbol, qreal Narrow,
                 qreal Height);
