#pragma once
// The ID-scanner agent's window. It waits for a document in the scanner's tray, scans it once
// through TScanShellLow and hands the result to the engine in files:
//   image file  the scan (JPEG, quality 70, for a name ending in "jpg"); exists only after a good scan
//   text file   after the scan: the recognised "name=value" lines with CR LF, none when the document
//               was not recognised or the scan failed; on Cancel, closing, no document within
//               PaperLimit or an error (written at once, while the error stays shown a moment):
//               the single line "EOF".
// Both are replaced through a temporary name, so the engine never reads half of one.
#include <QDateTime>
#include <QElapsedTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/tessaro/CscanLow.h"

class QCloseEvent;
class QLabel;
class QPushButton;
class QShowEvent;
class QTimer;

class TForm4 : public QWidget {
    Q_OBJECT

public:
    // No document within this time ends the wait with "EOF".
    static constexpr std::chrono::milliseconds PaperLimit{30000};
    // The engine waits 45 s for the text file; a scanner call that has not returned by this time
    // after the start ends the agent (see StartHangGuard), before the engine stops waiting.
    static constexpr std::chrono::milliseconds HangLimit{40000};

    // Args: the command line without the program's name (single-byte): the image file, the text
    // file or "NOOCR", and the region (1 Canada, anything else USA). File arguments are plain names
    // in the exchange folder or absolute paths without "." or ".." parts; anything else is refused
    // and nothing is scanned or written. Starts the trace "SCANSHELL.TXT".
    explicit TForm4(const std::vector<std::string>& Args, QWidget* parent = nullptr);
    ~TForm4() override;

    // A shorter paper limit for tests.
    void SetPaperLimit(std::chrono::milliseconds Limit) { paperLimit = Limit; }
    // Starts a watch that, when the agent is still running Limit after its start and has written
    // no result, writes "EOF" to the text file (when one was named), traces it and ends the process
    // at once with exit code 1. For the program only: it ends the whole process.
    void StartHangGuard(std::chrono::milliseconds Limit);

    QLabel* Label1 = nullptr;       // the status text
    QPushButton* BitBtn1 = nullptr; // Cancel
    QTimer* Timer1 = nullptr;       // the paper check, every 100 ms

    QDateTime StartTime;
    std::unique_ptr<TScanShellLow> MyScanner;
    bool ScanComplete = false; // the scan has begun

    void FormCreate();
    void Timer1Timer();
    void BitBtn1Click();
    void AbortScan();

    // The arguments as understood: the image file's path, the text file's path ("" for "NOOCR"),
    // whether the arguments could be used, the region.
    const std::string& ImageFile() const { return imageFile; }
    const std::string& TextFile() const { return textFile; }
    bool ArgumentsUsable() const { return argsUsable; }
    int Region() const { return region; }

    // True once the agent has ended; ExitCode: 0 after a good scan, Cancel, closing or the paper
    // limit; 1 after a failed scan, an error, or a result file that could not be written; 2 for
    // missing or refused arguments.
    bool Finished() const { return finished; }
    int ExitCode() const { return exitCode; }

signals:
    // The agent has ended with this exit code.
    void Done(int ExitCode);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Takes the right to write the result; false when the scan's end, an abort, an error or the
    // hang guard took it first.
    bool ClaimResult();
    // Replaces the text file's content; false (traced) when it cannot be written.
    bool WriteTextFile(const std::string& Content);
    void FailAndClose(const std::string& Message);
    void Finish(int Code);
    void OnHang();

    std::vector<std::string> args;
    std::string imageFile;
    std::string textFile;
    bool argsUsable = false;
    int region = 0;
    std::chrono::milliseconds paperLimit = PaperLimit;
    QElapsedTimer sinceStart;
    bool centred = false;
    bool finished = false;
    bool ending = false; // the end is under way (after the scan, an abort or an error)
    int exitCode = 0;
    std::atomic<int> resultOwner{0}; // 0 nobody, 1 the window, 2 the hang guard

    std::mutex guardLock;
    std::condition_variable guardWake;
    bool guardStop = false;
    std::thread guard;
};

// The path a file argument stands for, or "" when it is refused: a plain name is taken in
// ExchangeDir (which ends with "/"; empty when the folder cannot be used, refusing plain names), an
// absolute path is taken as it is unless a part of it is "." or ".."; anything else, names with
// control characters and names ending in "/" are refused.
std::string TessaroFilePath(const std::string& Arg, const std::string& ExchangeDir);
