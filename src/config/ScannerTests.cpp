/*
 * Runs the scanner's calibrate, clean and test-scan commands from the configuration form. All
 * three go through one TScanShellLow held by the form and created when first needed. A test scan's
 * picture and its text lines are shown in a modal test-image window. A wait cursor is set over the
 * form for the whole test-scan call.
 */
#include "config/ScannerTests.h"

#include "support/TovyText.h"

#include "agents/tessaro/CscanLow.h"
#include "config/DialogPrompts.h"
#include "config/TestImage.h"
#include "support/JpegImage.h"

#include <QCursor>
#include <QImage>
#include <QListWidget>
#include <QPointer>
#include <QWidget>

namespace {

// The hourglass over a form for one scope.
class TWaitCursor {
public:
    explicit TWaitCursor(QWidget* f) : form(f) {
        if (!form)
            return;
        // Records whether the form had its own cursor, so that the destructor restores that cursor
        // or else unsets it to inherit the parent's.
        hadCursor = form->testAttribute(Qt::WA_SetCursor);
        previous = form->cursor();
        form->setCursor(Qt::WaitCursor);
    }
    ~TWaitCursor() {
        if (!form)
            return;
        if (hadCursor)
            form->setCursor(previous);
        else
            form->unsetCursor();
    }
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;

private:
    // The guard skips restoring when the form was destroyed within the scope.
    QPointer<QWidget> form;
    bool hadCursor = false;
    QCursor previous;
};

} // namespace

TScanShellLow& FormScanShell(std::shared_ptr<TScanShellLow>& devScanShell) {
    // Created on the first command; later commands reuse the same scanner object.
    if (!devScanShell)
        devScanShell = std::make_shared<TScanShellLow>(true);
    return *devScanShell;
}

void ScannerCalibrate(std::shared_ptr<TScanShellLow>& devScanShell) {
    FormScanShell(devScanShell).Calibrate();
}

void ScannerClean(std::shared_ptr<TScanShellLow>& devScanShell) {
    FormScanShell(devScanShell).Clean();
}

void ScannerTestScan(QWidget* Form, std::shared_ptr<TScanShellLow>& devScanShell, int DefaultRegion) {
    TWaitCursor hourglass(Form);
    TScanShellLow& scanner = FormScanShell(devScanShell);
    // The region is set before every scan, so a change on the form applies to the next test.
    scanner.DefaultRegion = DefaultRegion;
    scanner.Scan(true, "", true);

    TfrmTestImage window(Form);
    QImage picture;
    std::string why;
    // An empty image or one that fails to decode leaves the picture null, and the decoder's reason
    // is dropped.
    if (!scanner.TheImage.Empty() && !DecodeJpegData(scanner.TheImage.Data(), picture, why))
        picture = QImage();
    window.SetPicture(picture);
    window.FitToPicture();
    for (const std::string& line : scanner.Lines)
        window.ListBox1->addItem(DlgText(TextAsUtf8(line))); // the scanner reads in Windows-1252
    window.exec();
}
