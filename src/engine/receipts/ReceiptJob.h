#pragma once
// One receipt on a print queue of the system. The page is drawn into a PDF in the private exchange
// folder (receipts carry ticket barcodes), and handed to the print system by the queue's name once
// the document has ended; the print system's answer is checked, so that a queue that refuses the job,
// or a print system that cannot be reached, is known and traced instead of losing the receipt
// silently.
#include <QPdfWriter>
#include <QPrinterInfo>
#include <QString>

class TReceiptJob : public QPdfWriter {
public:
    // The page size is the queue's own. Raises std::runtime_error when the queue is unknown to the
    // print system or no exchange folder can hold the page.
    TReceiptJob(const QString& Printer, const QString& Title);
    ~TReceiptJob() override;
    TReceiptJob(const TReceiptJob&) = delete;
    TReceiptJob& operator=(const TReceiptJob&) = delete;

    // After the document has ended: hands it to the print system. Returns the job's number; raises
    // std::runtime_error with the print system's reason when it did not take the job.
    int Submit();

private:
    TReceiptJob(const QPrinterInfo& Printer, const QString& Title, const QString& File);

    QString printer, title, file;
};
