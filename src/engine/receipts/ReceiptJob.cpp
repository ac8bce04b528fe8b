/*
 * Draws one receipt into a PDF in the private exchange folder and submits that file to a named
 * system queue through CUPS. The public constructor first looks the queue up with printerOf, then
 * picks a file name with pageFile, then delegates; the page size is the queue's default or the
 * locale's paper. Submit must follow the end of the document, and the destructor removes the file
 * whether or not it was submitted.
 */
#include "engine/receipts/ReceiptJob.h"

#include "engine/receipts/ReceiptPdf.h"
#include "support/Locations.h"

#include <QFile>
#include <QPageSize>
#include <QPrinterInfo>
#include <atomic>
#include <cups/cups.h>
#include <stdexcept>
#include <unistd.h>

namespace {

// The printer as the print system knows it; raises when it does not.
QPrinterInfo printerOf(const QString& printer) {
    const QPrinterInfo info = QPrinterInfo::printerInfo(printer);
    if (info.isNull())
        throw std::runtime_error("Printer " + printer.toStdString() + " is not available.");
    return info;
}

QString pageFile() {
    const std::string folder = Locations::ExchangeDir();
    if (folder.empty())
        throw std::runtime_error("No private exchange folder for the receipt's page.");
    // Process id plus an atomic counter keeps names apart across processes and across concurrent
    // jobs in one process: the third job of process 4120 writes "receipt-4120-3.pdf".
    static std::atomic<unsigned> counter{0};
    return QString::fromStdString(folder) +
           QStringLiteral("receipt-%1-%2.pdf").arg(::getpid()).arg(++counter);
}

QPageSize pageSizeOf(const QPrinterInfo& printer) {
    const QPageSize size = printer.defaultPageSize();
    return size.isValid() ? size : LocalePaperSize();
}

} // namespace

TReceiptJob::TReceiptJob(const QString& Printer, const QString& Title)
    : TReceiptJob(printerOf(Printer), Title, pageFile()) {}

TReceiptJob::TReceiptJob(const QPrinterInfo& Printer, const QString& Title, const QString& File)
    : QPdfWriter(File), printer(Printer.printerName()), title(Title), file(File) {
    setTitle(Title);
    setCreator(QStringLiteral("KiovaHub"));
    setPageSize(pageSizeOf(Printer));
}

TReceiptJob::~TReceiptJob() {
    QFile::remove(file);
}

int TReceiptJob::Submit() {
    const int job =
        cupsPrintFile2(CUPS_HTTP_DEFAULT, printer.toLocal8Bit().constData(),
                       QFile::encodeName(file).constData(), title.toLocal8Bit().constData(), 0, nullptr);
    // A job number of zero or less means the print system did not take the file; its last error
    // text, when present, becomes the exception's message.
    if (job <= 0) {
        const char* reason = cupsLastErrorString();
        throw std::runtime_error((reason && *reason) ? reason : "the print system gave no reason");
    }
    return job;
}
