/*
 * Tests a network exchange: connect to a scripted local server, write a request, read the reply up
 * to its terminator, and optionally take an attachment sized by a tag, decoding it into a QLabel
 * picture or copying it to a stream. Reply and error callbacks must run on the event thread. The
 * two entry points, Create (the tool variant) and CreateEngine (the engine variant), are run side
 * by side where their parsing differs. Finish pumps events until an exchange ends, so its queued
 * hand-overs are delivered before anything is checked. A table test also covers PrintableDump.
 */
#include "PumpUntil.h"
#include "fetch/FetchThread.h"

#include "ScriptedServer.h"
#include "TestPort.h"
#include "TestRoot.h"
#include "support/EventThread.h"
#include "support/Locations.h"
#include "support/TraceStuff.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int ExchangeWaitMs = 20000; // generous bound; exchanges normally end in milliseconds

// Waits for the exchange's end, then runs what it handed to the event thread.
void Finish(const std::shared_ptr<TFetchThread>& t) {
    // Once the exchange reports finished, five passes of the event loop deliver the reply, error
    // and picture it queued for the event thread.
    ASSERT_TRUE(PumpUntil([&] { return t->Finished(); })) << "exchange did not end";
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Records the callbacks and the thread they ran on.
struct Calls {
    // Both callbacks push onto the one `data` vector, so its length counts all calls of either
    // kind. `offEventThread` stays true once any call runs elsewhere.
    std::vector<std::string> replies, errors, data;
    bool offEventThread = false;
    TCallBackProc Reply() {
        return [this](const std::string& r, const std::string& d) {
            replies.push_back(r);
            data.push_back(d);
            offEventThread = offEventThread || !OnEventThread();
        };
    }
    TCallBackProc Error() {
        return [this](const std::string& r, const std::string& d) {
            errors.push_back(r);
            data.push_back(d);
            offEventThread = offEventThread || !OnEventThread();
        };
    }
};

std::string MakeJpeg(int w, int h, QColor colour) {
    // A solid-colour JPEG at quality 90 gives the decoding tests real bytes. Sampled pixels allow
    // for JPEG's colour loss.
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(colour);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    // This fails the test loudly if Qt cannot write JPEG here.
    if (!img.save(&buf, "JPG", 90))
        throw std::runtime_error("cannot make a JPEG");
    return bytes.toStdString();
}

enum class Variant { Tool, Engine };
const char* Name(Variant v) {
    return v == Variant::Tool ? "tool" : "engine";
}

std::shared_ptr<TFetchThread> Start(Variant v, const std::string& server, int port,
                                    const std::string& request, QLabel* image, Calls& calls,
                                    bool withError = true, int blobSize = 0, std::ostream* stream = nullptr) {
    // An empty callback lets the refused-connection test check what happens when nobody is told of
    // the error.
    TCallBackProc onError = withError ? calls.Error() : TCallBackProc();
    // The tool variant is also given the terminator "!" and no continuation request. The engine
    // variant takes neither.
    if (v == Variant::Tool)
        return TFetchThread::Create(server, port, request, image, stream, blobSize, calls.Reply(), "cb-data",
                                    onError, false, "!", "");
    return TFetchThread::CreateEngine(server, port, request, image, stream, blobSize, calls.Reply(),
                                      "cb-data", onError, false);
}

class FetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test traces to its own file, which Trace() reads back whole.
        StartTrace(Locations::TraceFile("Fetchtest.txt"), "");
        // The label is a hidden child of `window`, so visibility is judged relative to that
        // window. The QPointer becomes null if the label is deleted.
        image = new QLabel(&window);
        image->hide();
    }
    std::string Trace() { return ReadWholeFile(TraceFileName()); }
    bool Traced(const std::string& s) { return Trace().find(s) != std::string::npos; }
    // This is null-safe for the test that deletes the label.
    bool HasPicture() const { return image && !image->pixmap().isNull(); }

    TestRoot root;
    QWidget window;
    QPointer<QLabel> image;
};

} // namespace

// Printable runs are written as " '" followed by the text. Other bytes are written as " $"
// followed by uppercase hex, with neighbouring bytes merged: "\r\n" gives $0D0A and "\xab\xcd"
// gives $ABCD. A space counts as printable and 0x7F does not. An empty input gives an empty
// output.
TEST(PrintableDumpTest, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"GET CAMNAMES!", " 'GET CAMNAMES!"},
        {"A\r\nB", " 'A $0D0A 'B"},
        {"", ""},
        {"\x01", " $01"},
        {std::string("\0ab\xff", 4), " $00 'ab $FF"},
        {"~ \x7f", " '~  $7F"},
        {"\xab\xcd", " $ABCD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PrintableDump(c.in), c.out) << c.in;
}

TEST_F(FetchTest, CameraNamesReplyOnEventThread) {
    ScriptedServer server([](ScriptedServer::Conn& c) {
        if (!c.ReadUntil("!"))
            return;
        // Everything after the first "!" is not part of the reply.
        c.Send("Lane 1\r\nLane 2 cam\r\n!trailing bytes!");
        c.WaitClosed();
    });
    Calls calls;
    auto t = Start(Variant::Tool, "127.0.0.1", server.port, "GET CAMNAMES!", nullptr, calls);
    Finish(t);
    ASSERT_EQ(calls.replies.size(), 1u);
    // The reply ends at, and includes, the first "!". The "trailing bytes!" that follow are
    // dropped.
    EXPECT_EQ(calls.replies[0], "Lane 1\r\nLane 2 cam\r\n!");
    // The callback receives the caller's data string back unchanged.
    EXPECT_EQ(calls.data, std::vector<std::string>{"cb-data"});
    EXPECT_FALSE(calls.offEventThread);
    EXPECT_TRUE(calls.errors.empty());
    EXPECT_EQ(t->Result(), "Lane 1\r\nLane 2 cam\r\n!");
    EXPECT_EQ(t->ErrorMsg(), "");
    EXPECT_EQ(server.Received(), "GET CAMNAMES!");

    // Each trace line of this exchange starts with "Fetch<thread id>: ".
    std::string p = "Fetch" + std::to_string(t->ThreadID()) + ": ";
    EXPECT_GT(t->ThreadID(), 0);
    std::string trace = Trace();
    for (const std::string& line :
         {p + "Entering TFetchThread.Create (Image).", p + "Leaving TFetchThread.Create.",
          p + "Entering Execute.", p + "Socket Opened.", p + "Request \" 'GET CAMNAMES!\" written.",
          p + "Received \"Lane 1\r\nLane 2 cam\r\n!\"", p + "Leaving execute"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
    // Create finishes its own tracing before the exchange starts running.
    EXPECT_LT(trace.find(p + "Leaving TFetchThread.Create."), trace.find(p + "Entering Execute."));
}

TEST_F(FetchTest, ReplyInSeveralReadsIsOneReply) {
    for (Variant v : {Variant::Tool, Variant::Engine}) {
        SCOPED_TRACE(Name(v));
        ScriptedServer server([](ScriptedServer::Conn& c) {
            if (!c.ReadUntil("!"))
                return;
            // With a pause after each piece, the reply arrives in several reads. The variant must
            // join them into one reply that ends at the final "!".
            for (const char* piece : {"Cam", " A\r\n", "Cam", " B!"}) {
                c.Send(piece);
                c.Pause(40);
            }
            c.WaitClosed();
        });
        Calls calls;
        auto t = Start(v, "127.0.0.1", server.port, "GET CAMNAMES!", nullptr, calls);
        Finish(t);
        EXPECT_EQ(calls.replies, std::vector<std::string>{"Cam A\r\nCam B!"});
    }
}

TEST_F(FetchTest, HostNameIsLookedUp) {
    ScriptedServer server([](ScriptedServer::Conn& c) {
        if (c.ReadUntil("!"))
            c.Send("EOF!");
        c.WaitClosed();
    });
    Calls calls;
    // A host name rather than an address, so the lookup path is exercised.
    auto t = Start(Variant::Tool, "localhost", server.port, "GET CAMNAMES!", nullptr, calls);
    Finish(t);
    EXPECT_EQ(calls.replies, std::vector<std::string>{"EOF!"});
    EXPECT_TRUE(calls.errors.empty()) << calls.errors[0];
}

TEST_F(FetchTest, JpegAttachmentBySizeTag) {
    const std::string jpeg = MakeJpeg(64, 48, QColor(220, 20, 20));
    const std::string n = std::to_string(jpeg.size());
    struct Case {
        Variant variant;
        std::string tagValue;
        bool filled;
    } cases[] = {
        {Variant::Tool, "SIZE=" + n, true},
        {Variant::Tool, n, true},
        {Variant::Engine, "SIZE=" + n, true},
        {Variant::Engine, n, false}, // the engine takes only "name=count"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Name(c.variant)) + " " + c.tagValue);
        // Clearing the label, hiding it and dropping the Tag property lets each case show whether
        // it filled the label itself.
        image->clear();
        image->hide();
        image->setProperty("Tag", QVariant());
        const std::string reply = "JPEG_IMAGE=<" + c.tagValue + ">!";
        ScriptedServer server([&](ScriptedServer::Conn& conn) {
            // The server waits for the request's own ending. "}!FETCH BLOB!" also holds an earlier
            // "!", and only the whole suffix means the request is complete.
            if (!conn.ReadUntil("}!FETCH BLOB!"))
                return;
            // The picture starts in the reply's own write and goes on in later ones.
            conn.Send(reply + jpeg.substr(0, 100));
            conn.Pause(30);
            conn.Send(jpeg.substr(100, 500));
            conn.Pause(30);
            conn.Send(jpeg.substr(600));
            conn.WaitClosed();
        });
        Calls calls;
        auto t = Start(c.variant, "127.0.0.1", server.port, "fetch sql={select 1}!FETCH BLOB!", image, calls);
        Finish(t);
        // The callback receives the reply text up to its "!", without the attachment.
        EXPECT_EQ(calls.replies, std::vector<std::string>{reply});
        EXPECT_TRUE(calls.errors.empty());
        EXPECT_EQ(HasPicture(), c.filled);
        if (c.filled) {
            EXPECT_EQ(image->pixmap().size(), QSize(64, 48));
            QColor px = image->pixmap().toImage().pixelColor(30, 20);
            // These loose bounds still tell red from other colours after JPEG compression.
            EXPECT_GT(px.red(), 180);
            EXPECT_LT(px.green(), 70);
            EXPECT_TRUE(image->isVisibleTo(&window));
            // A filled label is shown and tagged 1. An unfilled one stays hidden and untagged.
            EXPECT_EQ(image->property("Tag").toInt(), 1);
        } else {
            EXPECT_FALSE(image->isVisibleTo(&window));
            EXPECT_FALSE(image->property("Tag").isValid());
        }
    }
}

TEST_F(FetchTest, AttachmentIntoCallersStream) {
    const std::string jpeg = MakeJpeg(16, 16, Qt::blue);
    ScriptedServer server([&](ScriptedServer::Conn& c) {
        if (!c.ReadUntil("!"))
            return;
        // A FILE_SIZE tag sends the attachment to the caller's stream instead of a picture.
        c.Send("FILE_SIZE=<" + std::to_string(jpeg.size()) + ">!" + jpeg);
        c.WaitClosed();
    });
    Calls calls;
    std::ostringstream out;
    auto t = Start(Variant::Tool, "127.0.0.1", server.port, "GET FILE!", nullptr, calls, true, 0, &out);
    Finish(t);
    EXPECT_EQ(calls.replies.size(), 1u);
    EXPECT_TRUE(out.str() == jpeg);
    // The traced "found" count is the attachment size read from the tag.
    EXPECT_TRUE(Traced("found: " + std::to_string(jpeg.size())));
    EXPECT_TRUE(Traced("Fetch completed."));
}

TEST_F(FetchTest, ToolWithoutSizeTagReadsUntilClose) {
    const std::string jpeg = MakeJpeg(32, 8, Qt::green);
    ScriptedServer server([&](ScriptedServer::Conn& c) {
        if (!c.ReadUntil("!"))
            return;
        // With no size tag, the tool variant keeps reading after "OK!" until the server closes,
        // then decodes everything it read as the picture.
        c.Send("OK!" + jpeg.substr(0, 50));
        c.Pause(30);
        c.Send(jpeg.substr(50));
        // closes here
    });
    Calls calls;
    auto t = Start(Variant::Tool, "127.0.0.1", server.port, "GET IMAGE!", image, calls);
    Finish(t);
    EXPECT_EQ(calls.replies, std::vector<std::string>{"OK!"});
    ASSERT_TRUE(HasPicture());
    EXPECT_EQ(image->pixmap().size(), QSize(32, 8));
    EXPECT_TRUE(Traced("Assigning to image..."));
    EXPECT_TRUE(Traced("Entering syncAssign"));
}

TEST_F(FetchTest, AttachmentEndingEarlyGivesNoPicture) {
    const std::string jpeg = MakeJpeg(64, 48, Qt::red);
    for (Variant v : {Variant::Tool, Variant::Engine}) {
        SCOPED_TRACE(Name(v));
        ScriptedServer server([&](ScriptedServer::Conn& c) {
            if (!c.ReadUntil("!"))
                return;
            // Half the announced bytes arrive before the server closes.
            c.Send("JPEG_IMAGE=<SIZE=" + std::to_string(jpeg.size()) + ">!" +
                   jpeg.substr(0, jpeg.size() / 2));
        });
        Calls calls;
        auto t = Start(v, "127.0.0.1", server.port, "GET IMAGE!", image, calls);
        Finish(t);
        EXPECT_FALSE(HasPicture());
        EXPECT_EQ(calls.replies.size(), 1u);
        // The reply is still delivered and no error is raised; only the picture is missing.
        EXPECT_TRUE(calls.errors.empty());
    }
}

TEST_F(FetchTest, OversizedAttachmentIsRefused) {
    for (Variant v : {Variant::Tool, Variant::Engine}) {
        SCOPED_TRACE(Name(v));
        ScriptedServer server([&](ScriptedServer::Conn& c) {
            if (!c.ReadUntil("!"))
                return;
            // An announced size of 99999999 bytes is refused before the bytes are read. The error
            // names the size, and no reply goes out.
            c.Send("JPEG_IMAGE=<SIZE=99999999>!");
            c.Send(std::string(100000, 'x'));
            c.WaitClosed();
        });
        Calls calls;
        auto t = Start(v, "127.0.0.1", server.port, "GET IMAGE!", image, calls);
        Finish(t);
        EXPECT_TRUE(calls.replies.empty());
        ASSERT_EQ(calls.errors.size(), 1u);
        EXPECT_NE(calls.errors[0].find("99999999 bytes refused"), std::string::npos) << calls.errors[0];
        // The error callback receives exactly the stored error message.
        EXPECT_EQ(t->ErrorMsg(), calls.errors[0]);
        EXPECT_TRUE(
            Traced("Fetch" + std::to_string(t->ThreadID()) + ": ***Error: attachment of 99999999 bytes"));
        EXPECT_FALSE(HasPicture());
    }
}

TEST_F(FetchTest, UndecodablePicture) {
    for (Variant v : {Variant::Tool, Variant::Engine}) {
        SCOPED_TRACE(Name(v));
        ScriptedServer server([&](ScriptedServer::Conn& c) {
            if (!c.ReadUntil("!"))
                return;
            // The tag announces 300 bytes and the server sends them, but they are not a JPEG.
            c.Send("JPEG_IMAGE=<SIZE=300>!" + std::string(300, '\x5a'));
            c.WaitClosed();
        });
        Calls calls;
        auto t = Start(v, "127.0.0.1", server.port, "GET IMAGE!", image, calls);
        Finish(t);
        EXPECT_FALSE(HasPicture());
        // The variants part ways here. The tool variant traces an exception and still delivers the
        // reply. The engine variant reports an error instead.
        if (v == Variant::Tool) {
            // Traced; the reply still reaches its callback.
            EXPECT_TRUE(Traced("Fetch" + std::to_string(t->ThreadID()) + ": ***Exception: "));
            EXPECT_EQ(calls.replies.size(), 1u);
            EXPECT_TRUE(calls.errors.empty());
        } else {
            EXPECT_TRUE(calls.replies.empty());
            EXPECT_EQ(calls.errors.size(), 1u);
        }
    }
}

TEST_F(FetchTest, ShortOrClosedReply) {
    struct Case {
        Variant variant;
        std::string sent;
        std::string reply;
    } cases[] = {
        {Variant::Tool, "AB", ""}, {Variant::Engine, "AB", "AB"}, {Variant::Tool, "", ""},
        {Variant::Engine, "", ""}, {Variant::Tool, "!", "!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Name(c.variant)) + " \"" + c.sent + "\"");
        ScriptedServer server([&](ScriptedServer::Conn& conn) {
            if (conn.ReadUntil("!"))
                conn.Send(c.sent);
        });
        Calls calls;
        // With a picture expected too: a reply without its size must not break the exchange.
        auto t = Start(c.variant, "127.0.0.1", server.port, "GET CAMNAMES!", image, calls);
        Finish(t);
        // Every case ends in exactly one reply callback, never an error.
        EXPECT_EQ(calls.replies, std::vector<std::string>{c.reply});
        EXPECT_TRUE(calls.errors.empty());
        EXPECT_FALSE(HasPicture());
    }
}

TEST_F(FetchTest, SilentServerEndsAfterTheEngineTimeout) {
    ScriptedServer server([](ScriptedServer::Conn& c) {
        c.ReadUntil("!");
        c.WaitClosed(); // answers nothing
    });
    Calls calls;
    QElapsedTimer clock;
    clock.start();
    auto t = Start(Variant::Engine, "127.0.0.1", server.port, "GET CAMNAMES!", nullptr, calls);
    Finish(t);
    // The silent server is given up on only after the engine's timeout, allowing 500 ms of timer
    // slack, with an empty reply.
    EXPECT_GE(clock.elapsed(), TFetchThread::EngineTimeoutMs - 500);
    EXPECT_EQ(calls.replies, std::vector<std::string>{""});
    EXPECT_TRUE(calls.errors.empty());
}

TEST_F(FetchTest, TerminateStopsAWaitingExchange) {
    std::atomic<bool> requestSeen{false};
    ScriptedServer server([&](ScriptedServer::Conn& c) {
        requestSeen = c.ReadUntil("!");
        c.WaitClosed();
    });
    Calls calls;
    auto t = Start(Variant::Tool, "127.0.0.1", server.port, "GET CAMNAMES!", image, calls);
    ASSERT_TRUE(PumpUntil([&] { return requestSeen.load(); }));
    // Terminate is called while the exchange is blocked waiting for reply data.
    t->Terminate();
    Finish(t); // long before the 30 s without data
    EXPECT_TRUE(t->Terminated());
    // A terminated exchange calls neither callback.
    EXPECT_TRUE(calls.replies.empty());
    EXPECT_TRUE(calls.errors.empty());
    // The server sees the connection closed, so the socket was released too.
    EXPECT_TRUE(PumpUntil([&] { return server.Done(); })) << "the connection was not closed";
}

TEST_F(FetchTest, TerminatedBeforeHandOverRunsNothing) {
    const std::string jpeg = MakeJpeg(20, 20, Qt::red);
    ScriptedServer server([&](ScriptedServer::Conn& c) {
        if (c.ReadUntil("!"))
            c.Send("JPEG_IMAGE=<SIZE=" + std::to_string(jpeg.size()) + ">!" + jpeg);
        c.WaitClosed();
    });
    Calls calls;
    auto t = Start(Variant::Tool, "127.0.0.1", server.port, "GET IMAGE!", image, calls);
    // The exchange ends without the event loop running: its hand-overs wait in the queue. The wait
    // runs on a thread of its own, since on this (the event) thread it would process events, and so
    // run the hand-overs before Terminate.
    ASSERT_TRUE(
        std::async(std::launch::async, [] { return TFetchThread::WaitForAll(ExchangeWaitMs); }).get());
    // Everything was read and the hand-overs are queued but have not run.
    ASSERT_TRUE(t->Finished());
    t->Terminate();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    // Terminate before delivery means the queued picture and reply are never applied.
    EXPECT_FALSE(HasPicture());
    EXPECT_TRUE(calls.replies.empty());
}

TEST_F(FetchTest, PictureForAClosedWindowIsDropped) {
    const std::string jpeg = MakeJpeg(20, 20, Qt::red);
    ScriptedServer server([&](ScriptedServer::Conn& c) {
        if (c.ReadUntil("!"))
            c.Send("JPEG_IMAGE=<SIZE=" + std::to_string(jpeg.size()) + ">!" + jpeg);
        c.WaitClosed();
    });
    Calls calls;
    auto t = Start(Variant::Engine, "127.0.0.1", server.port, "fetch sql={x}!FETCH BLOB!", image, calls);
    ASSERT_TRUE(TFetchThread::WaitForAll(ExchangeWaitMs));
    // The label is deleted while its picture is still queued. The QPointer turns null, and the
    // hand-over must then skip the label.
    delete image.data(); // the preview closed before its picture was handed over
    ASSERT_TRUE(image.isNull());
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    // The reply still arrives even though its picture had nowhere to go.
    EXPECT_EQ(calls.replies.size(), 1u);
    EXPECT_TRUE(calls.errors.empty());
}

TEST_F(FetchTest, RefusedConnection) {
    const TestPort port = TestPort::Refusing();
    {
        Calls calls;
        auto t = Start(Variant::Tool, "127.0.0.1", port, "GET CAMNAMES!", nullptr, calls);
        Finish(t);
        EXPECT_TRUE(calls.replies.empty());
        ASSERT_EQ(calls.errors.size(), 1u);
        // The error text includes the system's reason, and it comes back with the caller's data on
        // the event thread.
        EXPECT_NE(calls.errors[0].find("Connection refused"), std::string::npos) << calls.errors[0];
        EXPECT_EQ(calls.data, std::vector<std::string>{"cb-data"});
        EXPECT_FALSE(calls.offEventThread);
        EXPECT_TRUE(Traced("Fetch" + std::to_string(t->ThreadID()) + ": ***Error: "));
    }
    for (Variant v : {Variant::Tool, Variant::Engine}) {
        SCOPED_TRACE(Name(v));
        Calls calls;
        auto t = Start(v, "127.0.0.1", port, "GET CAMNAMES!", nullptr, calls, /*withError=*/false);
        Finish(t);
        EXPECT_TRUE(calls.replies.empty());
        EXPECT_TRUE(calls.errors.empty());
        // Without an error callback, nothing is called, but the error is still kept in ErrorMsg.
        EXPECT_FALSE(t->ErrorMsg().empty());
    }
    Calls calls;
    // The .invalid top-level domain never resolves, so the lookup itself fails.
    auto t = Start(Variant::Tool, "no-such-host.invalid", port, "GET CAMNAMES!", nullptr, calls);
    Finish(t);
    ASSERT_EQ(calls.errors.size(), 1u);
    EXPECT_NE(calls.errors[0].find("not found"), std::string::npos) << calls.errors[0];
}

TEST_F(FetchTest, TerminateRequestToKiovaApp) {
    // The server reads the request and closes without answering.
    ScriptedServer app([](ScriptedServer::Conn& c) { c.ReadUntil("TERMINATE!"); }); // exits without a word
    // No callbacks are given. A closed, empty answer leaves both Result and ErrorMsg empty.
    auto t = TFetchThread::Create("127.0.0.1", app.port, "TERMINATE!", nullptr, nullptr, 0, nullptr, "",
                                  nullptr, false, "!", "");
    Finish(t);
    EXPECT_EQ(app.Received(), "TERMINATE!");
    EXPECT_EQ(t->ErrorMsg(), "");
    EXPECT_EQ(t->Result(), "");
    EXPECT_TRUE(Traced("Request \" 'TERMINATE!\" written."));
}

TEST_F(FetchTest, ContinuationPagesUntilEof) {
    ScriptedServer server([](ScriptedServer::Conn& c) {
        if (!c.ReadUntil("GET LIST!"))
            return;
        c.Send("A1!");
        if (!c.ReadUntil("NEXT!"))
            return;
        c.Send("B");
        c.Pause(20);
        c.Send("2!");
        if (!c.ReadUntil("NEXT!"))
            return;
        c.Send("xEoF!");
        c.WaitClosed();
    });
    Calls calls;
    auto t = TFetchThread::Create("127.0.0.1", server.port, "GET LIST!", nullptr, nullptr, 0, calls.Reply(),
                                  "p", calls.Error(), false, "", "NEXT!");
    Finish(t);
    EXPECT_EQ(calls.replies, (std::vector<std::string>{"A1!", "B2!", "xEoF!"}));
    EXPECT_TRUE(calls.errors.empty());
    // The server received the request followed by exactly two continuations, one for each reply
    // before "xEoF!".
    EXPECT_EQ(server.Received(), "GET LIST!NEXT!NEXT!");
    EXPECT_TRUE(Traced("Continuation Request \" 'NEXT!\" written."));
}

TEST_F(FetchTest, ContinuationNotSentAfterAnUnendedReply) {
    ScriptedServer server([](ScriptedServer::Conn& c) {
        // The reply is never ended by "!" before the server closes.
        if (c.ReadUntil("!"))
            c.Send("partial");
    });
    Calls calls;
    auto t = TFetchThread::Create("127.0.0.1", server.port, "GET LIST!", nullptr, nullptr, 0, calls.Reply(),
                                  "", calls.Error(), false, "!", "NEXT!");
    Finish(t);
    // An unended reply is delivered empty, and no continuation follows it.
    EXPECT_EQ(calls.replies, std::vector<std::string>{""});
    EXPECT_EQ(server.Received(), "GET LIST!");
}

TEST_F(FetchTest, MultiCharacterTerminatorSplitAcrossReads) {
    ScriptedServer server([](ScriptedServer::Conn& c) {
        if (!c.ReadUntil("##"))
            return;
        // The two-character terminator "##" is split between two reads. The reply must end at
        // "one##" and drop "tail".
        c.Send("one#");
        c.Pause(40);
        c.Send("#tail");
        c.WaitClosed();
    });
    Calls calls;
    auto t = TFetchThread::Create("127.0.0.1", server.port, "ASK##", nullptr, nullptr, 0, calls.Reply(), "",
                                  calls.Error(), false, "##", "");
    Finish(t);
    EXPECT_EQ(calls.replies, std::vector<std::string>{"one##"});
}

TEST_F(FetchTest, EngineBlobRequestReadsNoReplyText) {
    const std::string jpeg = MakeJpeg(24, 24, Qt::red);
    ScriptedServer server([&](ScriptedServer::Conn& c) {
        if (c.ReadUntil("!"))
            c.Send(jpeg); // starts with the picture; its bytes may hold "!"
        c.WaitClosed();
    });
    Calls calls;
    auto t = Start(Variant::Engine, "127.0.0.1", server.port, "get blob 7!", image, calls, true,
                   static_cast<int>(jpeg.size()));
    Finish(t);
    // The reply callback still runs once, with empty text.
    EXPECT_EQ(calls.replies, std::vector<std::string>{""});
    ASSERT_TRUE(HasPicture());
    EXPECT_EQ(image->pixmap().size(), QSize(24, 24));
    // The engine's exchange leaves nothing in the trace when it succeeds.
    EXPECT_FALSE(Traced("Fetch" + std::to_string(t->ThreadID()) + ":"));
}

TEST_F(FetchTest, EndlessReplyWithoutTerminatorIsCut) {
    for (Variant v : {Variant::Tool, Variant::Engine}) {
        SCOPED_TRACE(Name(v));
        ScriptedServer server([](ScriptedServer::Conn& c) {
            if (!c.ReadUntil("!"))
                return;
            std::string chunk(64 * 1024, 'a');
            // 40 chunks of 64 KiB make 2.5 MiB without a terminator. The exchange must stop with
            // an error rather than keep buffering.
            for (int i = 0; i < 40; ++i) // 2.5 MiB, no "!"
                c.Send(chunk);
            c.WaitClosed();
        });
        Calls calls;
        auto t = Start(v, "127.0.0.1", server.port, "GET CAMNAMES!", nullptr, calls);
        Finish(t);
        EXPECT_TRUE(calls.replies.empty());
        ASSERT_EQ(calls.errors.size(), 1u);
        EXPECT_NE(calls.errors[0].find("without its terminator"), std::string::npos) << calls.errors[0];
    }
}

TEST_F(FetchTest, SuspendedExchangeWaitsForStart) {
    ScriptedServer server([](ScriptedServer::Conn& c) {
        if (c.ReadUntil("!"))
            c.Send("EOF!");
        c.WaitClosed();
    });
    Calls calls;
    auto t = TFetchThread::Create("127.0.0.1", server.port, "GET CAMNAMES!", nullptr, nullptr, 0,
                                  calls.Reply(), "", calls.Error(), true, "!", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After 100 ms the server has received nothing and the exchange has not ended.
    EXPECT_EQ(server.Received(), "");
    EXPECT_FALSE(t->Finished());
    t->Start();
    Finish(t);
    EXPECT_EQ(calls.replies, std::vector<std::string>{"EOF!"});
}
