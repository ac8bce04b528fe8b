#pragma once
// The kiosk's own print-to-PDF printer, named "PDF": listed with the system's printers and used when
// the system has no default, so that a kiosk without a printer still keeps every receipt. Each job
// becomes one PDF file in the receipt spool folder, named by the time and the receipt number.
#include <QDateTime>
#include <QPageSize>
#include <QPdfWriter>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>

inline constexpr const char* PdfPrinterName = "PDF";

// The system's printers followed by "PDF" (a system queue of that name is ours).
QStringList PrintersWithPdf(const QStringList& System);
// The system's default, or "PDF" when it has none.
QString DefaultOrPdf(const QString& SystemDefault);

// One job on the "PDF" printer. The page is drawn into a hidden file beside the receipt's name,
// which it takes only through Publish, so the folder never shows a half-written receipt.
class TReceiptPdf : public QPdfWriter {
public:
    // Raises std::runtime_error when the spool folder cannot be made.
    TReceiptPdf(const QString& Title, const std::string& Receipt, const QDateTime& Now);
    ~TReceiptPdf() override;
    TReceiptPdf(const TReceiptPdf&) = delete;
    TReceiptPdf& operator=(const TReceiptPdf&) = delete;

    // After the document has ended: gives the file its name and returns its path. Raises
    // std::runtime_error when it cannot.
    QString Publish();

private:
    TReceiptPdf(const QString& Title, const QString& Stem);

    QString partial;
    QString stem; // the receipt's path without ".pdf"
    bool published = false;
};

// The paper of the machine's locale: Letter where the US system of measures is used, else A4.
QPageSize LocalePaperSize();

// The file name of a receipt printed at Now: "yyyyMMdd-HHmmss-<receipt>", the receipt number kept to
// letters, digits, "-" and "_" and at most 32 characters ("none" when nothing is left).
QString ReceiptPdfStem(const std::string& Receipt, const QDateTime& Now);
