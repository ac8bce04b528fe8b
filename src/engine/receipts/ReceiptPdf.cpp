/*
 * Writes receipts for the "PDF" printer into the spool folder. A job draws into a hidden partial
 * file whose name carries the process id; Publish renames it to the first free "<stem>.pdf" once
 * the document is finished, and the destructor deletes the partial file unless Publish succeeded.
 * The stem comes from the time and a filtered receipt number, and a free name is looked for both
 * when the job starts and again at Publish.
 */
#include "engine/receipts/ReceiptPdf.h"

#include "support/Locations.h"

#include <QFile>
#include <QLocale>
#include <QPageSize>
#include <cstdio>
#include <stdexcept>
#include <unistd.h>

namespace {

// The spool folder, made on first use; receipts carry ticket barcodes, so it is open to the kiosk's
// group only.
QString spoolFolder() {
    const std::string dir = Locations::ReceiptSpoolDir();
    if (!Locations::MakePath(dir, Locations::SharedDirMode))
        throw std::runtime_error("Cannot create the receipt folder " + dir + ".");
    return QString::fromStdString(dir);
}

// The first free name for a receipt: stem, stem-2, stem-3, ... (a reprint within the same second).
QString freeStem(const QString& folder, const QString& stem) {
    QString candidate = folder + stem;
    // Only the ".pdf" name is checked: with "S.pdf" and "S-2.pdf" present the result is "S-3".
    for (int n = 2; QFile::exists(candidate + QStringLiteral(".pdf")); ++n)
        candidate = folder + stem + QLatin1Char('-') + QString::number(n);
    return candidate;
}

QString partialName(const QString& stem) {
    const int slash = stem.lastIndexOf(QLatin1Char('/'));
    // A stem "dir/S" gives "dir/.S.1234.part" for process 1234; with no slash, lastIndexOf gives
    // -1, so the prefix is empty and the whole stem is used.
    return stem.left(slash + 1) + QLatin1Char('.') + stem.mid(slash + 1) + QLatin1Char('.') +
           QString::number(::getpid()) + QStringLiteral(".part");
}

} // namespace

QStringList PrintersWithPdf(const QStringList& System) {
    QStringList names = System;
    // Removing before appending leaves a system queue named "PDF" listed once, at the end.
    names.removeAll(QString::fromUtf8(PdfPrinterName));
    names.append(QString::fromUtf8(PdfPrinterName));
    return names;
}

QString DefaultOrPdf(const QString& SystemDefault) {
    return SystemDefault.isEmpty() ? QString::fromUtf8(PdfPrinterName) : SystemDefault;
}

QPageSize LocalePaperSize() {
    return QPageSize(QLocale::system().measurementSystem() == QLocale::ImperialUSSystem ? QPageSize::Letter
                                                                                        : QPageSize::A4);
}

QString ReceiptPdfStem(const std::string& Receipt, const QDateTime& Now) {
    std::string number;
    for (char c : Receipt) {
        if (number.size() == 32)
            break;
        // Other characters are dropped, not replaced: "A/B 7" becomes "AB7"; at most 32 are kept.
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
            c == '_')
            number += c;
    }
    if (number.empty())
        number = "none";
    return Now.toString(QStringLiteral("yyyyMMdd-HHmmss-")) + QString::fromStdString(number);
}

TReceiptPdf::TReceiptPdf(const QString& Title, const std::string& Receipt, const QDateTime& Now)
    : TReceiptPdf(Title, freeStem(spoolFolder(), ReceiptPdfStem(Receipt, Now))) {}

TReceiptPdf::TReceiptPdf(const QString& Title, const QString& Stem)
    : QPdfWriter(partialName(Stem)), partial(partialName(Stem)), stem(Stem) {
    setTitle(Title);
    setCreator(QStringLiteral("KiovaHub"));
    setPageSize(LocalePaperSize());
}

TReceiptPdf::~TReceiptPdf() {
    if (!published)
        QFile::remove(partial);
}

QString TReceiptPdf::Publish() {
    // The stem already holds the folder, so the folder is empty here; the name is looked for again
    // because another receipt may have taken it since the constructor.
    const QString final = freeStem(QString(), stem) + QStringLiteral(".pdf");
    if (!QFile::exists(partial) ||
        ::rename(QFile::encodeName(partial).constData(), QFile::encodeName(final).constData()) != 0)
        throw std::runtime_error("The receipt could not be written to " + final.toStdString() + ".");
    // Set only after the rename succeeded, so a failed Publish still leaves the partial file for
    // the destructor to remove.
    published = true;
    return final;
}
