#pragma once
// The capture thread: reads the request, fetches the contract from the camera server, pages it on the
// pad, takes the signature, composes the signed page, stores the records on the camera server, writes
// the result file and sends the trigger, all within one deadline counted from the program's start: the
// result is SUCCESS only for a signature stored before it. It talks to the main thread only through
// UpdateStatus, ShowPreview and, last, the status window's SigThreadDone, each waited for.
#include "agents/quillet/SigRequests.h"

#include <QFont>
#include <QImage>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QTcpSocket;
class ISigPlus;
class TfrmSigObjects;
class TfrmSigStatus;
class TTopaz;

class TSigThread : public QThread {
    Q_OBJECT
public:
    TSigThread(TfrmSigStatus& StatusWindow, TfrmSigObjects& Objects);
    ~TSigThread() override;

    std::string Status;   // the text shown in the status window
    bool Aborted = false; // the time ran out or the preview was declined
    bool Done = false;    // a signature was taken
    QImage WorkBitmap2;   // the signature as a bitmap

    // Run on the main thread at the capture's request.
    void UpdateStatus();
    void ShowPreview();

    // A read of the camera server's connection waits at most this long for data.
    static constexpr int ReadLimitMs = 15000;
    // A contract reply may not be longer: one cut there without its end fails the capture.
    static constexpr int MaxReplyBytes = 1 << 20;

protected:
    void run() override;

private:
    using Clock = std::chrono::steady_clock;

    void Execute();
    bool Capture(); // false at an exit before the result
    void Result();
    void Sync(const std::function<void()>& Step);
    void SetStatus(const std::string& Text);
    // Time left before the capture's deadline, in ms (0 once it has passed).
    int LeftMs() const;
    bool TimeLeft() const { return LeftMs() > 0; }
    int SecondsLeft() const;
    // A wait on the camera server: ReadLimitMs, cut short by the deadline.
    int WaitMs() const { return std::min(ReadLimitMs, LeftMs()); }
    bool Store(); // the signed page and its records; false when they could not be stored in time
    void LoadBackground();
    void WriteLcd(const QImage& Picture, int X, int Y, int W, int H);
    QImage Sprite(const QRect& R, int W, int H) const;
    void SendBytes(const std::string& Bytes);
    std::string ReadUpTo(int Count);
    // Ended is set when the reply's closing "!" arrived.
    std::string ReadReply(bool& Ended);
    void WriteResultFile(const std::string& Word);
    bool KeyTouched(int KeyCode);
    void HoldWhileTouched(int KeyCode);
    int MeasureWork(int From, int To) const;

    TfrmSigStatus& status;
    TfrmSigObjects& objects;
    ISigPlus* pad;
    TTopaz& topaz;
    QImage& WorkBitmap;
    const std::string BFN;
    const std::string snaporaAddress;
    const int snaporaPort;
    const std::vector<std::string> args;
    const QImage sprites;
    QFont font;

    int Line = 0; // how far the capture got, for the catch-all's trace
    std::unique_ptr<QTcpSocket> socket;
    TTagList Arguments;
    TTagList Reply;
    std::string SigId;
    std::vector<std::string> ResultLines;
    std::string Work;      // the contract text
    std::string VectorSig; // the signature's vector data
    std::string JpegData;  // the composed picture
    // One deadline for the whole capture, counted from the program's start: after it nothing is
    // stored and the result is FAILED.
    Clock::time_point deadline;
};
