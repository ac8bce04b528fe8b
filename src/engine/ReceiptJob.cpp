/*
 * Renders a receipt into a uniquely named PDF in the exchange folder and hands that file to CUPS
 * as a print job. The destructor removes the file, so Submit must run while the object still
 * exists.
 */
#include "ReceiptJob.h"

#include "Locations.h"
#include "ReceiptPdf.h"

#include <QFile>
#include <QPageSize>
#include <QPrinterInfo>
#include <atomic>
#include <cups/cups.h>
#include <stdexcept>
#include <unistd.h>

namespace {

// The printer is checked before a name is made. The name joins the process id with a per-process
// counter, for example receipt-4242-3.pdf for the third page, so no two jobs in one process share
// a file.
QString pageFile(const QString& printer) {
    if (QPrinterInfo::printerInfo(printer).isNull())
        throw std::runtime_error("Printer " + printer.toStdString() + " is not available.");
    const std::string folder = Locations::ExchangeDir();
    if (folder.empty())
        throw std::runtime_error("No private exchange folder for the receipt's page.");
    static std::atomic<unsigned> counter{0};
    return QString::fromStdString(folder) +
           QStringLiteral("receipt-%1-%2.pdf").arg(::getpid()).arg(++counter);
}

QPageSize pageSizeOf(const QString& printer) {
    const QPageSize size = QPrinterInfo::printerInfo(printer).defaultPageSize();
    // When the printer reports no valid default page size, the locale's paper size is used.
    return size.isValid() ? size : LocalePaperSize();
}

} // namespace

TReceiptJob::TReceiptJob(const QString& Printer, const QString& Title)
    : TReceiptJob(Printer, Title, pageFile(Printer)) {}

TReceiptJob::TReceiptJob(const QString& Printer, const QString& Title, const QString& File)
    : QPdfWriter(File), printer(Printer), title(Title), file(File) {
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
    // cupsPrintFile2 returns 0 on failure. An empty error string is replaced so the exception
    // always carries a reason.
    if (job <= 0) {
        const char* reason = cupsLastErrorString();
        throw std::runtime_error((reason && *reason) ? reason : "the print system gave no reason");
    }
    return job;
}
