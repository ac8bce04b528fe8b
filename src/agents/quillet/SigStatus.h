#pragma once
// The signature agent's status window, its main window: it reads the pad's settings at start-up,
// starts the capture 100 ms after the program has started, shows the capture's status texts and
// ends the program when the capture is over.
#include "devices/Encoders.h"
#include "support/Locations.h"
#include "support/SettingsStore.h"

#include <QImage>
#include <QWidget>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QLabel;
class QTimer;
class TfrmSigObjects;
class TSigThread;

// How long a message box of the agent waits for someone to close it: nobody may be at the kiosk, and
// the program must end.
constexpr int MessageBoxMs = 5000;

// Shows Text in a message box that closes itself after MessageBoxMs.
void ShowBoundedMessage(QWidget* Parent, const std::string& Text);

class TfrmSigStatus : public QWidget {
    Q_OBJECT
public:
    // The program's start, from which the capture's one deadline counts.
    const std::chrono::steady_clock::time_point StartedAt = std::chrono::steady_clock::now();

    // Args: the command-line arguments after the program's name. ProgramDir: the folder that holds
    // "blank.bmp", ending with "/". Runs the start-up; Armed() tells whether a capture will run.
    // Raises only when the trace cannot be started.
    explicit TfrmSigStatus(std::vector<std::string> Args, std::string ProgramDir = Locations::ProgramDir());
    ~TfrmSigStatus() override;

    // True when a pad device was found and the capture is due; false when the program should end.
    bool Armed() const { return armed; }
    // "" after a clean start-up, else the message that was shown.
    const std::string& StartupError() const { return startupError; }

    // The hidden form, made after this window; the capture needs it.
    void SetSigObjects(TfrmSigObjects* Objects) { objects = Objects; }

    // The capture's last step, on the main thread: closes the window and signals Finished.
    void SigThreadDone();
    // Waits until the capture thread has ended; true when it has (or never started).
    bool WaitForCapture(int Ms);

    // Writes the result word to the request's result file, the first time only: the engine takes the
    // first word as the answer. Safe on any thread. False when nothing was written now.
    bool WriteResult(const std::string& Word);
    bool ResultWritten() const;

    QLabel* Label1 = nullptr;
    QTimer* Timer1 = nullptr;
    TSettingsStore Ini;
    std::string BFN;
    QImage WorkBitmap;
    std::unique_ptr<TTopaz> MyTopaz;
    std::string SnaporaAddress;
    int SnaporaPort = 3333;
    const std::vector<std::string> Args;
    std::string ResultFile; // the checked RESULTFILE, "" when absent or refused

signals:
    void Finished();

private:
    void FormCreate();
    void Timer1Timer();
    void ReportStartupError(const std::string& Message);

    std::string programDir;
    bool armed = false;
    std::string startupError;
    TfrmSigObjects* objects = nullptr;
    std::unique_ptr<TSigThread> capture;
    mutable std::mutex resultLock;
    bool resultWritten = false;
};
