/*
 * Runs one request-and-reply exchange with a server on a worker thread: it connects, sends the
 * request, reads a reply up to its terminator and, when given a label or stream, an attachment,
 * then hands replies, pictures and errors to the event thread. Two variants share the code: the
 * configuration tool, with its own terminator and continuation pages, and the engine, with a fixed
 * "!" and a single page, tracing only failures. Launch starts the worker, which waits at a gate
 * until Start or Terminate. Terminate sets a flag and writes an eventfd, so any wait returns
 * early. Result and ErrorMsg read state the worker writes under a lock.
 */
#include "fetch/FetchThread.h"

#include "support/JpegImage.h"

#include "support/BoundedIo.h"
#include "support/EventThread.h"
#include "support/IntText.h"
#include "support/TovyText.h"
#include "support/TraceStuff.h"
#include "support/Workers.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QVariant>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = BoundedIo::Clock;
using BoundedIo::MsLeft;

// Workers are counted under this kind; WaitForAll and Running look only at workers started with
// it.
constexpr const char* FetchWorkerKind = "image fetch";

// A failure that ends the exchange through the error path.
class EFetchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace

// Renders bytes for traces: runs of printable ASCII follow " '" and runs of other bytes follow "
// $" as hex pairs. For example, "ab\r\n" gives " 'ab $0D0A", and an empty input gives an empty
// string.
std::string PrintableDump(const std::string& S) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string out;
    // A prefix is written only when the kind of byte changes; 0 before the first byte forces one.
    int run = 0; // 1 printable, 2 other
    for (char ch : S) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool printable = c >= 32 && c <= 126;
        if (printable) {
            if (run != 1)
                out += " '";
            out += ch;
            run = 1;
        } else {
            if (run != 2)
                out += " $";
            out += Hex[c >> 4];
            out += Hex[c & 15];
            run = 2;
        }
    }
    return out;
}

// The arguments fixed before the worker starts, and the state shared by the caller, the worker and
// the posted event-thread tasks.
struct TFetchThread::Impl {
    // Arguments.
    bool engine = false;
    std::string server;
    int port = 0;
    std::string request;
    // QPointer turns null when the label is destroyed, which PostImage checks.
    QPointer<QLabel> image; // touched on the event thread only
    // Lets the worker decide to read an attachment without touching the QPointer off the event
    // thread.
    bool hasImage = false;
    std::ostream* stream = nullptr;
    // 0 lets the reply's tags give the size; in the engine a negative size means no attachment.
    int blobSize = 0;
    TCallBackProc callBack;
    TCallBackProc onError;
    std::string callBackData;
    // The engine keeps this default; the tool's Create replaces it with a non-empty terminator of
    // its own, so it is never empty.
    std::string terminator = "!";
    // Sent after each tool page that ended with its terminator and not in "eof"; empty means one
    // page only.
    std::string continuation;

    // State.
    std::atomic<bool> terminated{false};
    std::atomic<bool> finished{false};
    std::atomic<long> tid{0};
    // Stays -1 if eventfd failed; poll ignores a negative descriptor, so termination is then seen
    // only between waits.
    int wakeFd = -1; // readable once the exchange is told to terminate
    int sock = -1;
    // Bytes read past the reply's end: the start of the attachment for the blob readers.
    std::string leftover; // bytes received after the latest reply

    mutable std::mutex lock; // result and errorMsg
    std::string result;
    std::string errorMsg;

    // Guards started and terminated for the gate wait, so a notify cannot fall between the check
    // and the wait.
    std::mutex gateLock;
    std::condition_variable gate;
    bool started = false;

    // What both variants take from their caller; the tool's own arguments are set after.
    Impl(bool Engine, const std::string& Server, int Port, const std::string& FetchString, QLabel* Image,
         std::ostream* Stream, int BlobSize, TCallBackProc CallBackProc, const std::string& CallBackData,
         TCallBackProc ErrorProc)
        : engine(Engine), server(Server), port(Port), request(FetchString), image(Image),
          hasImage(Image != nullptr), stream(Stream), blobSize(BlobSize), callBack(std::move(CallBackProc)),
          onError(std::move(ErrorProc)), callBackData(CallBackData) {}

    // Closes whatever descriptors are still open; Run has usually closed the socket already.
    ~Impl() {
        if (sock >= 0)
            ::close(sock);
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    // Until Launch sets tid, the prefix reads "Fetch0: ".
    std::string Prefix() const { return "Fetch" + std::to_string(tid.load()) + ": "; }
    void Trace(const std::string& s) const {
        if (!engine)
            TraceWrite(Prefix() + s);
    }
    // Failures are traced in both variants.
    void TraceFailure(const std::string& s) const { TraceWrite(Prefix() + s); }
    // The limit for one wait: the connect, each write, and each read without data.
    int TimeoutMs() const { return engine ? EngineTimeoutMs : ToolTimeoutMs; }

    // Waits for events on the socket or the wake-up; 0 on timeout, -1 when terminated.
    int Wait(short events, int timeoutMs, short& revents) {
        // A terminated exchange starts no new wait.
        if (terminated)
            return -1;
        // The second entry wakes the poll when Terminate writes the eventfd.
        pollfd p[2] = {{sock, events, 0}, {wakeFd, POLLIN, 0}};
        // A signal does not start the wait over: a retry waits for what is left of it.
        const auto deadline = BoundedIo::Clock::now() + std::chrono::milliseconds(timeoutMs);
        int r = BoundedIo::Poll(
            p, 2, [deadline] { return BoundedIo::MsLeft(deadline); }, [this] { return terminated.load(); });
        // Termination wins over a poll error.
        if (terminated)
            return -1;
        if (r < 0)
            throw EFetchError(std::string("poll: ") + std::strerror(errno));
        revents = p[0].revents;
        // 1 when any descriptor was ready; the socket's revents tell which events it had.
        return r == 0 ? 0 : 1;
    }

    // Connects to the first address of the server that answers. False when terminated.
    bool Connect() {
        // Arguments are checked before any name lookup.
        if (server.empty())
            throw EFetchError("no server given");
        if (port <= 0 || port > 65535)
            throw EFetchError("invalid port " + std::to_string(port));
        addrinfo hints{};
        // AF_UNSPEC lets both IPv4 and IPv6 addresses be tried.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        int rc = ::getaddrinfo(server.c_str(), std::to_string(port).c_str(), &hints, &list);
        if (rc != 0)
            throw EFetchError("host " + server + " not found: " + ::gai_strerror(rc));
        // Frees the list on every exit, returns and throws alike.
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);
        // Holds the latest address's failure, which is reported only once all addresses have
        // failed.
        std::string why = "no address";
        for (addrinfo* ai = list; ai; ai = ai->ai_next) {
            // Non-blocking, so the connect can be bounded in time and stopped by Terminate.
            sock = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (sock < 0) {
                why = std::strerror(errno);
                continue;
            }
            int err = 0;
            if (::connect(sock, ai->ai_addr, ai->ai_addrlen) != 0) {
                err = errno;
                // The connect is still in progress: wait until the socket is writable, then
                // SO_ERROR holds the outcome.
                if (err == EINPROGRESS || err == EINTR) {
                    short revents = 0;
                    int w = Wait(POLLOUT, TimeoutMs(), revents);
                    // On termination the socket stays open; Run closes it.
                    if (w < 0)
                        return false;
                    if (w == 0) {
                        // A timeout counts as this address's failure, and the next address is
                        // tried.
                        err = ETIMEDOUT;
                    } else {
                        socklen_t len = sizeof err;
                        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                            err = errno;
                    }
                }
            }
            if (err == 0)
                return true;
            why = std::strerror(err);
            ::close(sock);
            // Reset so a failed last address leaves no descriptor behind.
            sock = -1;
        }
        throw EFetchError("connect to " + server + ":" + std::to_string(port) + ": " + why);
    }

    // False when terminated.
    bool SendAll(const std::string& data) {
        std::string why;
        const auto waitWritable = [this] {
            short revents = 0;
            return Wait(POLLOUT, TimeoutMs(), revents);
        };
        // Any end other than Sent or Failed is returned as false, which callers treat as
        // terminated.
        const BoundedIo::TSendEnd end = BoundedIo::SendAll(sock, data, waitWritable, why);
        if (end == BoundedIo::TSendEnd::Failed)
            throw EFetchError("write: " + why);
        return end == BoundedIo::TSendEnd::Sent;
    }

    // Appends up to max bytes. Returns the count, 0 when no byte came (closed, or the variant's time
    // without data passed), -1 when terminated. A socket error, or the reply's overall time passing,
    // raises.
    int ReadSome(std::string& into, std::size_t max, Clock::time_point deadline) {
        char buf[8192];
        // Clamped to the local buffer.
        max = std::min(max, sizeof buf);
        for (;;) {
            int left = MsLeft(deadline);
            // The page's overall time has run out: this raises rather than returning 0.
            if (left == 0)
                throw EFetchError("reply not complete within " + std::to_string(MaxReplyMs / 1000) + " s");
            short revents = 0;
            // The wait is the smaller of the variant's wait time and what is left of the overall
            // deadline.
            int w = Wait(POLLIN, std::min(left, TimeoutMs()), revents);
            if (w < 0)
                return -1;
            if (w == 0) {
                // The wait ended because the deadline passed: loop so the throw above reports it,
                // not a quiet 0.
                if (MsLeft(deadline) == 0)
                    continue; // reported above
                return 0;
            }
            ssize_t n = ::recv(sock, buf, max, 0);
            if (n > 0) {
                into.append(buf, static_cast<std::size_t>(n));
                return static_cast<int>(n);
            }
            // The peer closed the connection in order.
            if (n == 0)
                return 0;
            // Readiness without data is retried.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            throw EFetchError(std::string("read: ") + std::strerror(errno));
        }
    }

    [[noreturn]] void TooLong() const {
        throw EFetchError("reply of more than " + std::to_string(MaxReplyBytes) +
                          " bytes without its terminator");
    }

    // Configuration tool: blocks until the terminator shows; no terminator gives an empty reply.
    // False when terminated.
    bool ReadToolReply(std::string& reply, bool& ended, Clock::time_point deadline) {
        std::string buf;
        std::size_t found = std::string::npos;
        for (;;) {
            std::size_t before = buf.size();
            // Reads until data stops coming or the terminator shows.
            int n = ReadSome(buf, 8192, deadline);
            if (n < 0)
                return false;
            if (n == 0)
                break;
            // A terminator of several characters may be split across two reads.
            std::size_t from = before >= terminator.size() - 1 ? before - (terminator.size() - 1) : 0;
            found = buf.find(terminator, from);
            if (found != std::string::npos)
                break;
            // Only replies with no terminator yet are capped.
            if (buf.size() > static_cast<std::size_t>(MaxReplyBytes))
                TooLong();
        }
        Trace(std::to_string(buf.size()) + " bytes read.");
        ended = found != std::string::npos;
        // Without a terminator the reply is empty and every byte read goes to leftover, where
        // ToolBlob takes it as attachment data.
        std::size_t replyLen = ended ? found + terminator.size() : 0;
        reply = buf.substr(0, replyLen);
        leftover = buf.substr(replyLen);
        if (!reply.empty())
            Trace("Received \"" + reply + "\"");
        return true;
    }

    // Engine: up to and including the first "!", or every byte read before the reply ended; a read
    // error ends the reply quietly. False when terminated.
    bool ReadEngineReply(std::string& reply, bool& ended, Clock::time_point deadline) {
        reply.clear();
        leftover.clear();
        ended = false;
        // If field 1 of the request contains "blob" in any case, no reply text is read; every byte
        // is left for EngineBlob.
        if (LowerAscii(GetField(request, 1, '!')).find("blob") != std::string::npos)
            return true;
        std::string buf;
        std::size_t found = std::string::npos;
        for (;;) {
            int n = 0;
            // A read error or the page's overall timeout ends the reply with what was read, so an
            // engine reply may be partial.
            try {
                n = ReadSome(buf, 2048, deadline);
            } catch (const EFetchError&) {
                break;
            }
            if (n < 0)
                return false;
            if (n == 0)
                break;
            found = buf.find('!');
            if (found != std::string::npos)
                break;
            if (buf.size() > static_cast<std::size_t>(MaxReplyBytes))
                TooLong();
        }
        ended = found != std::string::npos;
        // Without a "!" the whole buffer is the reply, and leftover stays empty.
        std::size_t replyLen = ended ? found + 1 : buf.size();
        reply = buf.substr(0, replyLen);
        leftover = buf.substr(replyLen);
        return true;
    }

    // Rejects a declared size, or bytes received so far, above the limit.
    void RefuseSize(long long size) const {
        if (size > MaxAttachmentBytes)
            throw EFetchError("attachment of " + std::to_string(size) + " bytes refused (limit " +
                              std::to_string(MaxAttachmentBytes) + ")");
    }
};

// The exchange's body and its hand-overs to the event thread.
struct TFetchThread::Runner {
    using Self = std::shared_ptr<TFetchThread>;

    // Does nothing without a callback. The callback runs on the event thread, is skipped if the
    // exchange was terminated by then, and its exceptions are traced so they do not escape into
    // the event loop.
    static void PostReply(const Self& self, const std::string& reply) {
        if (!self->d->callBack)
            return;
        PostToEventThread([self, reply]() {
            if (self->Terminated())
                return;
            try {
                self->d->callBack(reply, self->d->callBackData);
            } catch (const std::exception& e) {
                TraceWrite(self->d->Prefix() + "***Exception in callback: " + e.what());
            } catch (...) {
                TraceWrite(self->d->Prefix() + "***Exception in callback");
            }
        });
    }

    // Hands the decoded picture to the event thread, the only thread that touches the label.
    static void PostImage(const Self& self, QImage picture) {
        PostToEventThread([self, picture = std::move(picture)]() {
            TFetchThread::Impl& d = *self->d;
            // A window closed before its picture came has taken its label with it.
            if (self->Terminated() || !d.image)
                return;
            try {
                d.Trace("Entering syncAssign");
                d.image->setPixmap(QPixmap::fromImage(picture));
                d.image->setVisible(true);
                d.image->setProperty("Tag", 1);
                d.Trace("Leaving syncAssign");
            } catch (const std::exception& e) {
                TraceWrite(d.Prefix() + "***Exception: " + e.what());
            } catch (...) {
            }
        });
    }

    // The message is stored even when terminated, so ErrorMsg still reports it; only the callback
    // is skipped.
    static void Fail(const Self& self, const std::string& msg) {
        TFetchThread::Impl& d = *self->d;
        d.TraceFailure("***Error: " + msg);
        {
            std::lock_guard<std::mutex> g(d.lock);
            d.errorMsg = msg;
        }
        if (!d.onError || d.terminated)
            return;
        PostToEventThread([self, msg]() {
            if (self->Terminated())
                return;
            try {
                self->d->onError(msg, self->d->callBackData);
            } catch (...) {
                TraceWrite(self->d->Prefix() + "***Exception in error callback");
            }
        });
    }

    // An empty attachment writes nothing.
    static void WriteStream(TFetchThread::Impl& d, const std::string& data) {
        if (d.stream && !data.empty())
            d.stream->write(data.data(), static_cast<std::streamsize>(data.size()));
    }

    // Configuration tool's attachment. False when terminated.
    static bool ToolBlob(const Self& self, const std::string& reply, bool preview,
                         Clock::time_point deadline) {
        TFetchThread::Impl& d = *self->d;
        d.Trace("Fetching Blob...");
        std::vector<std::string> keys, values;
        ParseTags(keys, values, reply);
        // Prefers PREVIEW or JPEG_IMAGE by the request, else FILE_SIZE. The value is parsed after
        // its '=' if it has one, else whole, and on a parse failure blobSize stays.
        int idx = IndexOfKey(keys, preview ? "PREVIEW" : "JPEG_IMAGE");
        if (idx < 0)
            idx = IndexOfKey(keys, "FILE_SIZE");
        long long size = d.blobSize;
        if (idx >= 0 && static_cast<std::size_t>(idx) < values.size()) {
            const std::string& value = values[idx];
            d.Trace("found: " + value);
            std::size_t eq = value.find('=');
            int n = 0;
            if (eq != std::string::npos && ParseInt32(value.substr(eq + 1), n))
                size = n;
            else if (ParseInt32(value, n))
                size = n;
        }
        d.RefuseSize(size);

        // The attachment begins with the bytes already read past the reply; unlike the engine,
        // they are not cut to size.
        std::string data = std::move(d.leftover);
        d.leftover.clear();
        // size > 0 reads until size bytes or until data stops; size 0 reads until the server
        // stops, checking the limit after each read; a negative size takes only the leftover.
        if (size > 0) {
            while (data.size() < static_cast<std::size_t>(size)) {
                int n = d.ReadSome(data, 8192, deadline);
                if (n < 0)
                    return false;
                if (n == 0)
                    break;
            }
        } else if (size == 0) {
            // The attachment is everything the server sends.
            for (;;) {
                int n = d.ReadSome(data, 8192, deadline);
                if (n < 0)
                    return false;
                if (n == 0)
                    break;
                d.RefuseSize(static_cast<long long>(data.size()));
            }
        }
        d.Trace("Fetch completed.");
        WriteStream(d, data);
        // Decodes only a complete attachment or one of unknown size; a decode failure is traced
        // and the exchange goes on.
        if (d.hasImage && (size <= 0 || data.size() >= static_cast<std::size_t>(size))) {
            QImage picture;
            std::string error;
            if (!DecodeJpegData(data, picture, error)) {
                d.Trace("***Exception: " + error);
            } else {
                d.Trace("Assigning to image...");
                PostImage(self, std::move(picture));
                d.Trace("Done.");
            }
        }
        return true;
    }

    // Engine's attachment. False when terminated.
    static bool EngineBlob(const Self& self, const std::string& reply, Clock::time_point deadline) {
        TFetchThread::Impl& d = *self->d;
        long long size = d.blobSize;
        // Tags are read only when the caller gave no size, and only a JPEG_IMAGE value with '='
        // counts.
        if (size == 0) {
            std::vector<std::string> keys, values;
            ParseTags(keys, values, reply);
            int idx = IndexOfKey(keys, "JPEG_IMAGE");
            if (idx >= 0 && static_cast<std::size_t>(idx) < values.size()) {
                std::size_t eq = values[idx].find('=');
                int n = 0;
                if (eq != std::string::npos && ParseInt32(values[idx].substr(eq + 1), n))
                    size = n;
            }
        }
        d.RefuseSize(size);
        // No size means no attachment, and the reply stands as read.
        if (size <= 0)
            return true;
        const std::size_t want = static_cast<std::size_t>(size);
        // Bytes of leftover beyond the attachment's size are dropped.
        std::string data = d.leftover.substr(0, want);
        d.leftover.clear();
        while (data.size() < want) {
            // Never asks for more than is still missing, so no bytes past the attachment are read.
            int n = d.ReadSome(data, std::min<std::size_t>(2048, want - data.size()), deadline);
            if (n < 0)
                return false;
            if (n == 0)
                break;
        }
        WriteStream(d, data);
        // A short attachment is still written to the stream but not shown; a decode failure fails
        // the exchange.
        if (d.hasImage && data.size() == want) {
            QImage picture;
            std::string error;
            if (!DecodeJpegData(data, picture, error))
                throw EFetchError(error);
            PostImage(self, std::move(picture));
        }
        return true;
    }

    // Compares the three characters before the reply's last one. For "xeof!", last is 4, from is
    // 1, and substr(1, 3) is "eof". It is called only for ended replies, which hold the
    // terminator.
    static bool EndsInEof(const std::string& reply) {
        std::size_t last = reply.size() - 1; // reply is not empty here
        std::size_t from = last >= 3 ? last - 3 : 0;
        return LowerAscii(reply.substr(from, last - from)) == "eof";
    }

    static void Exchange(const Self& self, bool preview) {
        TFetchThread::Impl& d = *self->d;
        if (!d.Connect())
            return;
        d.Trace("Socket Opened.");
        if (!d.SendAll(d.request))
            return;
        d.Trace("Request \"" + PrintableDump(d.request.substr(0, 100)) + "\" written.");
        for (int page = 1;; ++page) {
            // Each page gets a fresh overall deadline.
            auto deadline = Clock::now() + std::chrono::milliseconds(TFetchThread::MaxReplyMs);
            std::string reply;
            bool ended = false;
            if (!(d.engine ? d.ReadEngineReply(reply, ended, deadline)
                           : d.ReadToolReply(reply, ended, deadline)))
                return;
            // Attachments are read only when a label or a stream was given.
            if (d.hasImage || d.stream) {
                if (!(d.engine ? EngineBlob(self, reply, deadline)
                               : ToolBlob(self, reply, preview, deadline)))
                    return;
            }
            {
                std::lock_guard<std::mutex> g(d.lock);
                // Result keeps the latest page.
                d.result = reply;
            }
            // Only the tool pages; the engine always stops after one reply.
            bool more = !d.engine && !d.continuation.empty() && ended && !EndsInEof(reply);
            if (more) {
                // At the page limit the last page is still delivered before the exchange fails.
                if (page >= TFetchThread::MaxPages) {
                    PostReply(self, reply);
                    throw EFetchError("more than " + std::to_string(TFetchThread::MaxPages) + " pages");
                }
                // The continuation is sent before the current page is posted.
                if (!d.SendAll(d.continuation))
                    return;
                d.Trace("Continuation Request \"" + PrintableDump(d.continuation.substr(0, 100)) +
                        "\" written.");
            }
            // A page read after Terminate is not posted.
            if (d.terminated)
                return;
            PostReply(self, reply);
            if (!more)
                return;
        }
    }

    static void Run(const Self& self) {
        TFetchThread::Impl& d = *self->d;
        d.Trace("Entering Execute.");
        // Preview mode comes from field 2 of the request, matched in any case.
        bool preview = LowerAscii(GetField(d.request, 2, '!')).find("preview") != std::string::npos;
        try {
            if (!d.terminated)
                Exchange(self, preview);
        } catch (const std::exception& e) {
            Fail(self, e.what());
        } catch (...) {
            Fail(self, "unknown error");
        }
        // The socket is closed on every path here.
        if (d.sock >= 0) {
            ::close(d.sock);
            d.sock = -1;
        }
        d.leftover.clear();
        d.Trace("Leaving execute");
        // Set last, so Finished() true means the socket has been closed.
        d.finished = true;
    }
};

// Reached only through Launch, which owns the object in a shared_ptr.
TFetchThread::TFetchThread(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

TFetchThread::~TFetchThread() = default;

// The configuration tool's variant; an empty Terminator falls back to "!".
std::shared_ptr<TFetchThread>
TFetchThread::Create(const std::string& Server, int Port, const std::string& FetchString, QLabel* Image,
                     std::ostream* Stream, int BlobSize, TCallBackProc CallBackProc,
                     const std::string& CallBackData, TCallBackProc ErrorProc, bool CreateSuspended,
                     const std::string& Terminator, const std::string& ContinuationString) {
    auto impl = std::make_unique<Impl>(false, Server, Port, FetchString, Image, Stream, BlobSize,
                                       std::move(CallBackProc), CallBackData, std::move(ErrorProc));
    impl->terminator = Terminator.empty() ? "!" : Terminator;
    impl->continuation = ContinuationString;
    return Launch(std::move(impl), CreateSuspended);
}

std::shared_ptr<TFetchThread>
TFetchThread::CreateEngine(const std::string& Server, int Port, const std::string& FetchString, QLabel* Image,
                           std::ostream* Stream, int BlobSize, TCallBackProc CallBackProc,
                           const std::string& CallBackData, TCallBackProc ErrorProc, bool CreateSuspended) {
    // Terminator "!" and no continuation: the defaults of Impl.
    return Launch(std::make_unique<Impl>(true, Server, Port, FetchString, Image, Stream, BlobSize,
                                         std::move(CallBackProc), CallBackData, std::move(ErrorProc)),
                  CreateSuspended);
}

// Common start for both variants.
std::shared_ptr<TFetchThread> TFetchThread::Launch(std::unique_ptr<Impl> impl, bool CreateSuspended) {
    // Non-blocking, so Terminate's write never blocks; a failure leaves -1 and is traced below.
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // new rather than make_shared, because the constructor is private.
    std::shared_ptr<TFetchThread> self(new TFetchThread(std::move(impl)));
    try {
        // The thread waits at the gate until it is started or terminated, both after tid is set here.
        self->d->tid = static_cast<long>(Workers::Start(FetchWorkerKind, [self] {
            Impl& d = *self->d;
            {
                std::unique_lock<std::mutex> g(d.gateLock);
                d.gate.wait(g, [&d] { return d.started || d.terminated.load(); });
            }
            Runner::Run(self);
        }));
    } catch (const std::exception& e) {
        Runner::Fail(self, std::string("cannot start the thread: ") + e.what());
        self->d->finished = true;
        return self;
    }
    self->d->Trace("Entering TFetchThread.Create (Image).");
    if (self->d->wakeFd < 0) {
        // Without its wake-up the exchange could not be stopped early; it still ends on its limits.
        TraceWrite(self->d->Prefix() + "eventfd: " + std::strerror(errno));
    }
    self->d->Trace("Leaving TFetchThread.Create.");
    // A suspended worker waits at the gate until Start or Terminate.
    if (!CreateSuspended)
        self->Start();
    return self;
}

// Setting the flag under gateLock means the gate cannot miss it; a second call changes nothing.
void TFetchThread::Start() {
    {
        std::lock_guard<std::mutex> g(d->gateLock);
        d->started = true;
    }
    d->gate.notify_all();
}

// Before Start, the worker passes the gate and Run skips the exchange. During the exchange, the
// eventfd write makes the current wait return.
void TFetchThread::Terminate() {
    {
        std::lock_guard<std::mutex> g(d->gateLock);
        d->terminated = true;
    }
    d->gate.notify_all();
    if (d->wakeFd >= 0) {
        std::uint64_t one = 1;
        ssize_t n = ::write(d->wakeFd, &one, sizeof one);
        (void)n;
    }
}

bool TFetchThread::Terminated() const {
    return d->terminated;
}

long TFetchThread::ThreadID() const {
    return d->tid;
}

// The latest page read, empty until one arrives.
std::string TFetchThread::Result() const {
    std::lock_guard<std::mutex> g(d->lock);
    return d->result;
}

// Empty unless the exchange failed.
std::string TFetchThread::ErrorMsg() const {
    std::lock_guard<std::mutex> g(d->lock);
    return d->errorMsg;
}

bool TFetchThread::Finished() const {
    return d->finished;
}

// Waits only for fetch workers, all of them, up to the timeout.
bool TFetchThread::WaitForAll(int timeout_ms) {
    return Workers::WaitForAll(timeout_ms, FetchWorkerKind);
}

// Counts only fetch workers.
int TFetchThread::Running() {
    return Workers::Running(FetchWorkerKind);
}
