#pragma once
// Request/reply client for text protocols ended by a terminator character: one thread per exchange
// connects over TCP, writes one request, reads the reply up to the terminator, optionally reads an
// attachment (a JPEG picture) whose size the reply names, optionally asks for further pages, and hands
// each reply to the caller's callback on the event thread.
//
// Two variants share the class. The configuration tool's (Create) traces every step as
// "Fetch<thread id>: ...", waits 30 s for data and may page with a continuation request. The engine's
// (CreateEngine) waits 5 s, reads the reply text up to the first "!", takes the attachment's size only
// from "JPEG_IMAGE=<name=count>", and traces only its failures.
//
// Limits whatever the peer sends: a reply text without its terminator is read up to MaxReplyBytes, an
// attachment up to MaxAttachmentBytes (a larger announced size is refused), each reply with its
// attachment must arrive within MaxReplyMs, and at most MaxPages replies are paged. Past a limit the
// exchange takes the error path.
#include <functional>
#include <memory>
#include <ostream>
#include <string>

class QLabel;

// Reply and error callback: Result is the reply (or the error message), CallBackData the caller's
// text handed back unchanged.
using TCallBackProc = std::function<void(const std::string& Result, const std::string& CallBackData)>;

// S for a trace line: each run of characters 32..126 opened by " '" (never closed), each run of other
// characters opened by " $" and written as two upper-case hex digits per character. "" for "".
std::string PrintableDump(const std::string& S);

class TFetchThread {
public:
    // Starts an exchange with Server (host name or address) at Port and returns a handle to it; the
    // exchange runs and ends on its own whether or not the handle is kept.
    //
    // Image: a label that receives the decoded picture (pixmap set, made visible, dynamic property
    // "Tag" set to 1) on the event thread; a label destroyed before the picture arrives is left alone.
    // Stream: receives the attachment's bytes on the exchange's thread; it must outlive the exchange.
    // An attachment is read only when Image or Stream is given. BlobSize: the expected attachment size,
    // replaced by a size tag of the reply (PREVIEW when the request's second "!"-field holds "preview",
    // else JPEG_IMAGE, else FILE_SIZE; "name=count" or "count"); 0 reads until the server closes,
    // below 0 reads none. CallBackProc runs after every reply, ErrorProc once on failure; neither runs
    // once the exchange has been told to terminate. CreateSuspended: nothing runs before Start().
    // Terminator: "" means "!". ContinuationString: when not empty, sent after every reply that ends
    // with the terminator and does not end in "eof" + terminator (any case), to read the next page.
    // Call on the event thread when Image is given.
    static std::shared_ptr<TFetchThread>
    Create(const std::string& Server, int Port, const std::string& FetchString, QLabel* Image,
           std::ostream* Stream, int BlobSize, TCallBackProc CallBackProc, const std::string& CallBackData,
           TCallBackProc ErrorProc, bool CreateSuspended, const std::string& Terminator = "!",
           const std::string& ContinuationString = "");

    // The engine's variant: terminator "!", no continuation. No reply text is read when the request's
    // first "!"-field holds "blob". The size tag counts only when BlobSize is 0; the picture is made
    // only when exactly the expected number of bytes arrived, and a picture that cannot be decoded
    // takes the error path.
    static std::shared_ptr<TFetchThread>
    CreateEngine(const std::string& Server, int Port, const std::string& FetchString, QLabel* Image,
                 std::ostream* Stream, int BlobSize, TCallBackProc CallBackProc,
                 const std::string& CallBackData, TCallBackProc ErrorProc, bool CreateSuspended);

    ~TFetchThread();
    TFetchThread(const TFetchThread&) = delete;
    TFetchThread& operator=(const TFetchThread&) = delete;

    // Lets a suspended exchange run. Does nothing when it runs already.
    void Start();
    // Tells the exchange to stop: reads end at once, no picture is assigned, no callback runs.
    void Terminate();
    bool Terminated() const;

    // The kernel id of the exchange's thread (the number in its trace lines).
    long ThreadID() const;
    // The last reply, and the message of a failure ("" when none); final once the exchange ended.
    std::string Result() const;
    std::string ErrorMsg() const;
    bool Finished() const;

    // Waits until every exchange started so far has ended, at most timeout_ms (< 0: no limit); on the
    // event thread its events are processed meanwhile.
    static bool WaitForAll(int timeout_ms);
    // Number of exchanges not yet ended (suspended ones included).
    static int Running();

    static constexpr int ToolTimeoutMs = 30000;  // without data, configuration tool
    static constexpr int EngineTimeoutMs = 5000; // without data, engine
    static constexpr int MaxReplyMs = 120000;
    static constexpr int MaxReplyBytes = 1 << 20;
    static constexpr int MaxAttachmentBytes = 16 << 20;
    static constexpr int MaxPages = 1000;

private:
    struct Impl;
    struct Runner;
    explicit TFetchThread(std::unique_ptr<Impl> impl);
    static std::shared_ptr<TFetchThread> Launch(std::unique_ptr<Impl> impl, bool CreateSuspended);

    std::unique_ptr<Impl> d;
};
