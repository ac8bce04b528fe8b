#pragma once
// The fingerprint agent's window. The scanner library draws the live image into Panel1; Grab freezes
// it and saves the fingerprint to the image file, Skip and Cancel end without one; the outcome goes
// to the result file as one word and CR LF:
//   "SUCCESS"  the image file holds the fingerprint
//   "SKIP", "CANCEL"  the user went on without one
//   "FAILED"   no image could be taken: no scanner library, the scanner did not initialise, or the
//              grab produced no usable image (no finger, a device error)
//   "TIMEOUT"  nothing ended the capture within CaptureLimit
// The image file exists afterwards only with "SUCCESS". Closing the window by its close box ends the
// agent without either file.
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <memory>
#include <string>

#include "agents/dactyra/Usb4xxApi.h"

class QCloseEvent;
class QFrame;
class QKeyEvent;
class QMessageBox;
class QPushButton;
class QShowEvent;
class QTimer;

class TForm2 : public QWidget {
    Q_OBJECT

public:
    // The engine waits 30 s for the result file; the agent ends before that, so that nothing it
    // writes arrives after the engine has stopped looking.
    static constexpr std::chrono::milliseconds CaptureLimit{25000};

    // ImageFile: where the fingerprint goes (JPEG of quality 80 when the name ends in "jpg" in any
    // case, else the scanner's bitmap); a file already there is removed, so that a stale image is
    // never taken for this capture. ResultFile: the result word's file, or empty for none. Both are
    // paths the caller has checked. The scanner library is loaded here.
    TForm2(const std::string& ImageFile, const std::string& ResultFile, QWidget* parent = nullptr);
    ~TForm2() override;

    // A shorter limit for tests, counted from this call.
    void SetCaptureLimit(std::chrono::milliseconds Limit);

    QFrame* Panel1 = nullptr;
    QPushButton* btnLive = nullptr;   // "&Grab"
    QPushButton* btnSkip = nullptr;   // "&Skip"
    QPushButton* btnCancel = nullptr; // "&Cancel"

    void FormShow();
    void ScannerConnected();
    void ScannerDisconnected();
    void btnLiveClick(QPushButton* Sender);

    // The word written to the result file (also without one), "" while the capture goes on.
    const std::string& Outcome() const { return outcome; }
    // True after the window has been closed.
    bool Finished() const { return finished; }
    // True when a result file was due and could not be written.
    bool ResultFailed() const { return resultFailed; }

signals:
    // The live image has been started.
    void LiveStarted();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    static void OnConnect(void* Context);
    static void OnDisconnect(void* Context);

    // Saves the current image to the image file; false, with nothing left behind, when it fails.
    bool SaveFingerprint();
    // Records the outcome and writes it to the result file; only the first outcome counts.
    void WriteResult(const std::string& Word);
    // Writes "FAILED", shows Text, and ends.
    void FailAndEnd(const QString& Text);
    void ShowMessage(const QString& Text);
    void CapturePastLimit();
    void DisposeScanner();

    std::string imageFile;
    std::string resultFile;
    std::unique_ptr<TUsb4xxApi> usb;
    std::string loadError;
    QTimer* limitTimer = nullptr;
    QPointer<QMessageBox> openMessage;
    std::string outcome;
    bool shown = false;
    bool registered = false;
    bool disposed = false;
    bool finished = false;
    bool resultFailed = false;
};
