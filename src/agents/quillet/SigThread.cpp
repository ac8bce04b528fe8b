/*
 * Runs one signature capture on its own thread. Capture opens the camera-server socket, vets the
 * request, fetches the contract, pages its text onto the pad's 320 x 240 LCD with Next buttons,
 * and waits on the last page for OK. Result then stores the composed picture and the vector
 * signature and writes SUCCESS or FAILED. Every wait is bounded by one deadline counted from the
 * program's start. Widgets are used only through Sync, and the Done, Aborted and Line members
 * carry state between the steps.
 */
#include "agents/quillet/SigThread.h"

#include "agents/quillet/SigObjects.h"
#include "agents/quillet/SigPages.h"
#include "agents/quillet/SigPicture.h"
#include "agents/quillet/SigPreview.h"
#include "agents/quillet/SigResult.h"
#include "devices/Encoders.h"
#include "support/SlaveSender.h"
#include "support/TovySeed.h"
#include "support/TovyText.h"
#include "support/TraceStuff.h"

#include <QElapsedTimer>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QTcpSocket>
#include <QWidget>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

// Key codes of the pad's touch areas.
constexpr int KeyOK = 0;
constexpr int KeyClear = 1;
constexpr int KeyNext = 2;

constexpr int LcdWidth = 320;
constexpr int LcdHeight = 240;

// Formats up to three ints into a 200-byte buffer; longer output is cut off by snprintf.
std::string Format(const char* fmt, int a, int b = 0, int c = 0) {
    char buf[200];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

} // namespace

// Copies the link's values and takes its callbacks. Keeps references to the status window's topaz
// and WorkBitmap and to the objects form's pad, and copies of the form's sprite image and font.
TSigThread::TSigThread(TSigThreadLink Link, TfrmSigObjects& Objects)
    : window(Link.Window), statusLabel(Link.StatusLabel), startedAt(Link.StartedAt),
      writeResult(std::move(Link.WriteResult)), resultWritten(std::move(Link.ResultWritten)),
      done(std::move(Link.Done)), objects(Objects), pad(Objects.SigPlus1), topaz(*Link.Topaz),
      WorkBitmap(*Link.WorkBitmap), BFN(std::move(Link.BFN)), snaporaAddress(std::move(Link.SnaporaAddress)),
      snaporaPort(Link.SnaporaPort), args(std::move(Link.Args)), sprites(Objects.Image1),
      font(Objects.font()) {}

// Waiting here keeps the thread from outliving the members it uses.
TSigThread::~TSigThread() {
    wait();
}

void TSigThread::run() {
    Execute();
}

// On the window's thread the step runs directly. From any other thread it is queued to the
// window's thread and this call blocks until it has run. A blocking queued call on the same thread
// would deadlock.
void TSigThread::Sync(const std::function<void()>& Step) {
    if (QThread::currentThread() == window->thread())
        Step();
    else
        QMetaObject::invokeMethod(window, Step, Qt::BlockingQueuedConnection);
}

void TSigThread::UpdateStatus() {
    statusLabel->setText(QString::fromLatin1(Status.c_str()));
    TraceWrite("Status update: " + Status);
}

void TSigThread::SetStatus(const std::string& Text) {
    // Unchanged text is skipped, so the countdown loops cross threads only when the seconds figure
    // changes.
    if (Text == Status)
        return;
    Status = Text;
    Sync([this] { UpdateStatus(); });
}

void TSigThread::ShowPreview() {
    // Runs on the window's thread through Sync, so the label is updated directly rather than
    // through SetStatus.
    Status = "Showing preview";
    UpdateStatus();
    // Left alone, the preview declines itself; never after the capture's deadline.
    TSigPreview dialog(window, std::min(15000, LeftMs()));
    TraceWrite("Setting width");
    TraceWrite("Setting Height");
    TraceWrite("Calling StretchBlt");
    dialog.SetPicture(WorkBitmap2);
    TraceWrite("Calling showmodal...");
    // Any result other than Accept, including the timeout's reject, sets Aborted.
    Aborted = dialog.exec() != QDialog::Accepted;
    TraceWrite("Back from showmodal...");
}

int TSigThread::LeftMs() const {
    // Clamped to the range 0 to 2^30, so a passed deadline reads 0 and the cast to int cannot
    // overflow.
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1LL << 30));
}

int TSigThread::SecondsLeft() const {
    // Rounded to the nearest second; for example, 14 600 ms left shows 15.
    return static_cast<int>(std::llround(LeftMs() / 1000.0));
}

void TSigThread::LoadBackground() {
    QImageReader reader(QString::fromStdString(BFN));
    QImage blank = reader.read();
    if (blank.isNull())
        throw std::runtime_error("Could not load " + BFN + ": " + reader.errorString().toStdString());
    // Each page starts from a fresh copy of the background, which drops any text drawn on earlier
    // pages.
    WorkBitmap = blank.convertToFormat(QImage::Format_RGB32);
}

void TSigThread::WriteLcd(const QImage& Picture, int X, int Y, int W, int H) {
    // The pad gets a 32-bit RGB copy with its own stride. px outlives the LCDWriteBitmap call that
    // reads through Bits.
    const QImage px = Picture.convertToFormat(QImage::Format_RGB32);
    TSigPlusBitmap bmp;
    bmp.Width = px.width();
    bmp.Height = px.height();
    bmp.Stride = static_cast<std::int32_t>(px.bytesPerLine());
    bmp.Bits = px.constBits();
    pad->LCDWriteBitmap(0, 2, X, Y, W, H, &bmp);
}

QImage TSigThread::Sprite(const QRect& R, int W, int H) const {
    QImage part = sprites.copy(R);
    // A part whose rectangle differs from the requested size is stretched without keeping its
    // aspect ratio.
    if (part.width() != W || part.height() != H)
        part = part.scaled(W, H, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    return part;
}

void TSigThread::SendBytes(const std::string& Bytes) {
    // Either every byte is flushed within one WaitMs budget, timed from the start of the send, or
    // an exception is thrown.
    socket->write(Bytes.data(), static_cast<qint64>(Bytes.size()));
    QElapsedTimer timer;
    timer.start();
    const int limit = WaitMs();
    while (socket->bytesToWrite() > 0) {
        const int left = limit - static_cast<int>(timer.elapsed());
        if (left <= 0 || !socket->waitForBytesWritten(left))
            throw std::runtime_error("Could not send to the camera server: " +
                                     socket->errorString().toStdString());
    }
}

std::string TSigThread::ReadUpTo(int Count) {
    // Waits for data at most once, so the result may be shorter than Count or empty. It reads a
    // few reply bytes after the delete and the image.
    if (socket->bytesAvailable() == 0 && WaitMs() > 0)
        socket->waitForReadyRead(WaitMs());
    return socket->read(Count).toStdString();
}

// The reply up to its closing "!" -- the first one outside the tagged values, since a contract's text
// may hold "!" -- or what came before the data stopped or the deadline passed. Nothing beyond the "!"
// is taken off the connection.
std::string TSigThread::ReadReply(bool& Ended) {
    std::string reply;
    TTaggedMessageEnd end;
    Ended = false;
    // Reads one byte at a time so nothing past the end mark is consumed. Stops at MaxReplyBytes,
    // when no data comes within WaitMs, or once the time is up.
    while (reply.size() < static_cast<std::size_t>(MaxReplyBytes)) {
        if (socket->bytesAvailable() == 0 && (WaitMs() <= 0 || !socket->waitForReadyRead(WaitMs())))
            break;
        char c;
        if (socket->read(&c, 1) != 1)
            break;
        reply += c;
        // end tracks the tag brackets and reports true only at a "!" outside a value; Ended then
        // tells the caller the reply is complete.
        if (end.Add(c)) {
            Ended = true;
            break;
        }
    }
    return reply;
}

void TSigThread::WriteResultFile(const std::string& Word) {
    writeResult(Word);
}

bool TSigThread::KeyTouched(int KeyCode) {
    // A positive answer from the hot-spot query means the key is touched.
    return pad->KeyPadQueryHotSpot(KeyCode) > 0;
}

// A key held down keeps the ink cleared; a key that never comes up ends the hold with the time limit.
void TSigThread::HoldWhileTouched(int KeyCode) {
    while (KeyTouched(KeyCode) && TimeLeft()) {
        pad->ClearTablet();
        msleep(20);
    }
}

int TSigThread::MeasureWork(int From, int To) const {
    // From and To are 1-based, inclusive positions in Work; for example, From 1 and To 10 measure
    // Work[0..9] at the LCD's 320 px width.
    const std::string part =
        Work.substr(static_cast<std::size_t>(From - 1), static_cast<std::size_t>(To - From + 1));
    return TextHeight(font, AnsiToQString(part), LcdWidth, false);
}

void TSigThread::Execute() {
    try {
        // Result runs only after the connection, the request and the contract have all succeeded.
        // A false return or an exception goes straight to the FAILED answer below.
        if (Capture())
            Result();
    } catch (const std::exception& e) {
        TraceWrite(Format("***Exception at Line %d: ", Line) + e.what());
    } catch (...) {
        TraceWrite(Format("***Exception at Line %d: ", Line) + "unknown error");
    }
    // Every way out answers the engine at once; the first word written stands.
    if (!resultWritten())
        WriteResultFile("FAILED");
    // End of the capture, from every path.
    if (!Done)
        msleep(2000);
    // The socket is destroyed on this thread, where it was created, before done closes the window
    // on the main thread.
    socket.reset();
    Sync([this] { done(); });
}

bool TSigThread::Capture() {
    // The deadline counts from the program's start, not from this call, and a Timeout of 0 or less
    // gives 60 s. For example, Timeout 45 with 2 s spent in start-up leaves about 43 s.
    deadline = startedAt + std::chrono::seconds(topaz.Timeout > 0 ? topaz.Timeout : 60);
    font.setPixelSize(11);
    SetStatus("Initializing");
    // If any of these steps fails, the capture ends before the pad is touched.
    if (!OpenConnection() || !ReadRequest() || !ReadContract())
        return false;
    PreparePad();

    SetStatus("Sending text...");
    // The pager measures spans of Work through MeasureWork, which gives their height at the LCD's
    // width.
    TPager pager(Work, [this](int from, int to) { return MeasureWork(from, to); });
    Aborted = false;
    ShowPages(pager);
    Done = false;
    // A page left unanswered ends the capture with Done false, so Result reports no signature.
    if (Aborted)
        return true;

    TakeSignature(ShowLastPage(pager));
    // OK taken after the deadline counts as a failure, so nothing is stored late.
    if (Done && !TimeLeft()) {
        TraceWrite("***Error: the time ran out before the signature could be stored.");
        Done = false;
    }
    return true;
}

bool TSigThread::OpenConnection() {
    TraceWrite("Opening snapora connection.");
    socket = std::make_unique<QTcpSocket>();
    // The port is checked before the cast to quint16, so an out-of-range setting is not wrapped
    // into another port.
    if (snaporaPort <= 0 || snaporaPort > 65535) {
        TraceWrite("***Exception:Invalid camera server port " + std::to_string(snaporaPort));
        return false;
    }
    socket->connectToHost(QString::fromStdString(snaporaAddress), static_cast<quint16>(snaporaPort));
    // At least 1 ms, so a deadline that has already passed still gives a bounded wait.
    if (!socket->waitForConnected(std::max(WaitMs(), 1))) {
        TraceWrite("***Exception:" + socket->errorString().toStdString());
        return false;
    }
    TraceWrite("Snapora connection opened.");
    return true;
}

// The request: a contract number, and nothing that cannot be placed in a camera-server request.
bool TSigThread::ReadRequest() {
    for (std::size_t i = 0; i < args.size(); ++i)
        TraceWrite(Format("ParamStr(%d)=", static_cast<int>(i + 1)) + args[i]);
    const std::string request = JoinArguments(args);
    TraceWrite("Parsing " + request);
    Arguments = ParseRequest(request);
    SigId = Arguments.Value("SIG_ID");
    // SIG_ID must be digits only, because ContractRequest and DeleteRequest put it into SQL
    // unquoted.
    if (!Arguments.Has("SIG_ID") || !IsContractNumber(SigId)) {
        TraceWrite("SIG_ID not found.");
        return false;
    }
    std::string refused;
    if (!RequestIsPlaceable(Arguments, refused)) {
        TraceWrite(
            "***Error: request refused: " + refused +
            " cannot be placed in a camera-server request (names are letters, digits and underscores; "
            "values hold none of < > { } !, and values that reach SQL no backslash or control character).");
        return false;
    }
    return true;
}

bool TSigThread::ReadContract() {
    TraceWrite("Reading contract #" + SigId);
    SendBytes(ContractRequest(SigId));
    bool ended = false;
    const std::string reply = ReadReply(ended);
    // An empty reply, from a timeout or a closed connection, gives no contract.
    if (reply.empty())
        return false;
    // Cut off by the size limit, the text is not the contract: a part of it, or none at all when the
    // cut falls inside its value, must never be offered for signing.
    if (!ended && reply.size() >= static_cast<std::size_t>(MaxReplyBytes)) {
        TraceWrite("***Error: the contract reply passed " + std::to_string(MaxReplyBytes) +
                   " bytes without its end; no contract.");
        return false;
    }
    // Values are kept as collected and padded to one per key before ContractText reads TEXT1 to
    // TEXT4.
    ParseTagsRaw(Reply.Keys, Reply.Values, reply);
    Reply.Values.resize(Reply.Keys.size());
    Work = ContractText(Reply, Arguments, QDate::currentDate());
    TraceWrite("Work=" + Work);
    return true;
}

void TSigThread::PreparePad() {
    Line = 1;
    const int lx = pad->TabletLogicalXSize(), ly = pad->TabletLogicalYSize();
    TraceWrite(Format("Logicalsize is %dx%d", lx, ly));
    pad->LCDSetTabletMap(0, LcdWidth, LcdHeight, 0, 0, lx, ly);
    pad->LCDRefresh(0, 0, 0, LcdWidth, LcdHeight);
    pad->LCDSetWindow(0, 0, 1, 1);
    pad->SetLCDCaptureMode(2);
    pad->SetTabletState(1);
    pad->ClearTablet();

    QFont padFont = font;
    padFont.setStyleStrategy(QFont::NoAntialias);
    // Text for the pad's LCD is drawn without antialiasing; Store switches back to the default
    // strategy for the stored picture.
    font = padFont;
}

// The pages before the last, each with a Next button.
void TSigThread::ShowPages(TPager& Pager) {
    Line = 2;
    // Each round draws a page, waits for Next, clears the ink and the LCD, and moves on. An
    // unanswered page sets Aborted, and the loop ends after its clean-up.
    while (Pager.MoreText() && !Aborted) {
        if (!Pager.NextPage())
            break;
        ShowPage(Pager);
        Aborted = !WaitForNext();
        pad->ClearTablet();
        pad->LCDRefresh(0, 0, 0, LcdWidth, LcdHeight);
        Pager.Advance();
        WorkBitmap.fill(Qt::white);
        SetStatus("Sending text...");
    }
}

void TSigThread::ShowPage(TPager& Pager) {
    LoadBackground();
    // Pager.Start and Pager.Pos are the 1-based, inclusive bounds of the page in Work.
    const QString page = AnsiToQString(Work.substr(static_cast<std::size_t>(Pager.Start - 1),
                                                   static_cast<std::size_t>(Pager.Pos - Pager.Start + 1)));
    Pager.R = DrawTextBlock(WorkBitmap, font, page, QRect(0, 0, LcdWidth, LcdHeight), false);
    // At least one row is written, even for an empty page.
    const int R = std::max(Pager.R, 1);
    WriteLcd(WorkBitmap.copy(0, 0, LcdWidth, R), 0, 0, LcdWidth, R);

    // The Next hot spot is 68 x 68 from x 126, starting 11 px below the text, so it surrounds the
    // 60 x 40 button drawn 15 px below the text.
    pad->KeyPadAddHotSpot(KeyNext, 1, 126, Pager.R + 11, 68, 68);
    WriteLcd(Sprite(Sprites::NextButton, 60, 40), 130, Pager.R + 15, 60, 40);
}

// True when Next was touched in time.
bool TSigThread::WaitForNext() {
    Done = false;
    while (TimeLeft() && !Done) {
        SetStatus("Waiting for Next..." + std::to_string(SecondsLeft()));
        msleep(50);
        Done = KeyTouched(KeyNext);
    }
    // Rechecked so that a touch found just as the time ran out does not count.
    return Done && TimeLeft();
}

// The last page: the rest of the text, the box and the buttons.
TSigThread::TSigningArt TSigThread::ShowLastPage(const TPager& Pager) {
    Line = 3;
    LoadBackground();
    TraceWrite(Format("Final screen: Start=%d, end=%d, length=%d", Pager.Start, Pager.Pos, Pager.L));
    // Once the pager has passed the end of Work (Start > L), the last page has no text.
    const QString rest = Pager.Start <= Pager.L
                             ? AnsiToQString(Work.substr(static_cast<std::size_t>(Pager.Start - 1)))
                             : QString();
    const int drawn = DrawTextBlock(WorkBitmap, font, rest, QRect(0, 0, LcdWidth, LcdHeight), false);
    // Adds a 5 px margin, capped by LastPageTextLimit; for example, text drawn 90 px high writes
    // 95 rows.
    const int textH = std::min(drawn + 5, LastPageTextLimit);
    WriteLcd(WorkBitmap.copy(0, 0, LcdWidth, textH), 0, 0, LcdWidth, textH);

    TSigningArt art{Sprite(Sprites::SignatureBox, 288, 54), QImage()};
    WriteLcd(art.Box, 16, 132, 288, 54);
    pad->LCDSetWindow(17, 133, 286, 52);
    pad->SetSigWindow(1, 14, 130, 292, 58);
    art.ClearButton = Sprite(Sprites::ClearButton, 45, 35);
    if (!topaz.HideClear) {
        // With HideClear set, the Clear key has neither a hot spot nor a picture, and
        // TakeSignature never polls it.
        pad->KeyPadAddHotSpot(KeyClear, 1, 16, 198, 53, 38);
        WriteLcd(art.ClearButton, 20, 200, 45, 35);
    }
    pad->KeyPadAddHotSpot(KeyOK, 1, 153, 199, 153, 37);
    WriteLcd(Sprite(Sprites::OkButton, 147, 35), 157, 200, 147, 35);
    pad->ClearSigWindow(1);
    return art;
}

// Signing, until OK gives a signature or the time runs out.
void TSigThread::TakeSignature(const TSigningArt& Art) {
    Done = false;
    TraceWrite(Format("Waiting %d seconds for signature...", topaz.Timeout));
    Line = 4;
    // Polled every 50 ms. Clear wipes the ink and OK tries to accept. A declined preview ends the
    // loop with Done false, while a picture that could not be loaded lets signing go on.
    while (TimeLeft() && !Done) {
        SetStatus("Waiting for signature..." + std::to_string(SecondsLeft()));
        msleep(50);
        if (!topaz.HideClear && KeyTouched(KeyClear))
            ClearSignature(Art);
        if (!KeyTouched(KeyOK))
            continue;
        if (!AcceptSignature())
            break;
    }
}

void TSigThread::ClearSignature(const TSigningArt& Art) {
    WriteLcd(Art.ClearButton, 20, 200, 45, 35);
    pad->ClearSigWindow(0);
    WriteLcd(Art.Box, 16, 132, 288, 54);
    HoldWhileTouched(KeyClear);
    WriteLcd(Sprite(QRect(309, 160, 44, 34), 45, 35), 20, 200, 45, 35);
    // Clears the ink left while the key was held.
    pad->ClearTablet();
}

// OK touched: the signature's picture and vector data, and the preview when it is asked for. Done
// tells whether there is a signature; false when the preview declined it.
bool TSigThread::AcceptSignature() {
    // Shows the pressed OK at once, before the slower reads of the picture and the vector data.
    WriteLcd(Sprite(Sprites::OkPressed, 147, 35), 157, 200, 147, 35);
    Done = true;
    pad->SetImageFileFormat(0);
    if (!LoadSignatureImage())
        Done = false;
    pad->SetSigCompressionMode(2);
    // VectorSig is read even when the picture failed; only Done decides whether it is stored.
    VectorSig = pad->SigString();

    // A signature that could not be loaded is not shown for acceptance.
    if (Done && topaz.ShowSig) {
        TraceWrite("Showing preview");
        TraceWrite("Creating Dialog");
        // The dialog is a widget, so it runs on the window's thread while this thread waits in
        // Sync.
        Sync([this] { ShowPreview(); });
        if (Aborted) {
            Done = false;
            return false;
        }
    }
    if (!Done)
        pad->ClearSigWindow(0);
    // Waiting for OK's release keeps one touch from being taken twice by TakeSignature's loop.
    HoldWhileTouched(KeyOK);
    return true;
}

// The pad's picture of the signature into WorkBitmap2, through a file of the private exchange folder
// that is removed again. False, traced, when it could not be had.
bool TSigThread::LoadSignatureImage() {
    const std::string dir = GetTempDir();
    const std::string imageFile = dir + "sigimage.bmp";
    bool loaded = true;
    try {
        if (dir.empty())
            throw std::runtime_error("No private exchange folder for the signature image.");
        // An old file is removed first, so a failed write cannot load an earlier signature.
        std::remove(imageFile.c_str());
        if (!pad->WriteImageFile(imageFile.c_str()))
            throw std::runtime_error("Could not write the signature image " + imageFile);
        QImageReader reader(QString::fromStdString(imageFile));
        WorkBitmap2 = reader.read();
        if (WorkBitmap2.isNull())
            throw std::runtime_error("Could not load " + imageFile + ": " +
                                     reader.errorString().toStdString());
    } catch (const std::exception& e) {
        TraceWrite(std::string("***Exception: ") + e.what());
        loaded = false;
    }
    // Removed after success and failure alike; with no folder there is no file to remove.
    if (!dir.empty())
        std::remove(imageFile.c_str());
    return loaded;
}

// The signed page and its records, all before the deadline: every wait on the camera server ends
// with it, and nothing is begun after it. False, traced, when the signature could not be stored.
bool TSigThread::Store() {
    try {
        Line = 6;
        LoadBackground();
        QFont textFont = font;
        textFont.setStyleStrategy(QFont::PreferDefault);
        // The picture is composed on a fresh background, and WorkBitmap2 is released once it is
        // made.
        const TComposed composed = ComposeSignature(WorkBitmap, textFont, Work, WorkBitmap2);
        WorkBitmap = composed.Picture;
        WorkBitmap2 = QImage();
        // EncodeSignatureJpeg throws when it fails, and the catch below turns that into a false
        // return.
        JpegData = EncodeSignatureJpeg(composed.Picture, 75);

        Line = 7;
        std::string sigFile;
        if (Arguments.Has("SIG_FILE")) {
            // A refused SIG_FILE is only traced; the signature is still stored on the server.
            sigFile = SignatureFilePath(Arguments.Value("SIG_FILE"));
            if (sigFile.empty())
                TraceWrite("***Error: SIG_FILE refused: not a \".jpg\" file in the private exchange folder.");
        }
        // Checked after the slow picture work and before the first byte is sent, so no record is
        // begun past the deadline.
        if (!TimeLeft())
            throw std::runtime_error("the time ran out before the signature could be stored.");

        // The records on the camera server.
        Line = 8;
        const std::string del = DeleteRequest(Arguments, SigId);
        if (!del.empty()) {
            TraceWrite("Deleting with " + del);
            SendBytes(del);
            // The reply bytes are taken off the connection but not examined.
            ReadUpTo(4);
        }
        bool skipped = false;
        const std::string append = AppendRequest(Arguments, SigId, Reply, &skipped);
        if (skipped)
            TraceWrite("***Error: CONTRACT_NAME of the contract left out: it cannot be placed in a request.");
        TraceWrite("Sending " + append);
        SendBytes(append);
        TraceWrite("Sending image");
        // Header and data go out in one send; BLOB_SIZE is the JPEG's byte count.
        SendBytes(ImageBlobHeader(JpegData.size()) + JpegData);
        ReadUpTo(3);
        TraceWrite("Sending vector sig");
        SendBytes(VectorBlobHeader(VectorSig.size()) + VectorSig);
        TraceWrite("Done.");

        if (!sigFile.empty()) {
            TraceWrite("Saving to " + sigFile);
            // The local copy is written last, after the server has taken every part.
            WriteFileAtomically(sigFile, JpegData);
        }
        return true;
    } catch (const std::exception& e) {
        TraceWrite(Format("***Exception at Line %d: ", Line) + e.what());
        return false;
    }
}

void TSigThread::Result() {
    // What the pad shows at the end.
    Line = 5;
    if (Done) {
        SetStatus("Good signature.");
        // The status shows for at most half a second, and never past the deadline.
        msleep(static_cast<unsigned long>(std::min(500, LeftMs())));
    } else {
        SetStatus("NO SIGNATURE!");
    }
    pad->LCDRefresh(0, 0, 0, LcdWidth, LcdHeight);

    // A signature counts only once it is stored, and the host hears SUCCESS only then.
    if (Done)
        Done = Store();
    // On failure the pad shows the no-signature picture; on success it shows the thanks picture,
    // and the trigger follows.
    if (!Done) {
        ResultLines.push_back("FAILED");
        WriteResultFile("FAILED");
        WriteLcd(Sprite(Sprites::NoSignature, 287, 40), 17, 100, 287, 40);
    } else {
        ResultLines.push_back("SUCCESS");
        WriteResultFile("SUCCESS");
        WriteLcd(Sprite(Sprites::Thanks, 237, 47), 42, 97, 237, 47);

        // The trigger.
        Line = 9;
        if (topaz.UseTCPTrigger) {
            if (Arguments.Has("TICKET_NBR")) {
                const std::string ticket = Arguments.Value("TICKET_NBR");
                TraceWrite("Sending TCP trigger: SigCaptured@" + ticket + " to host " + topaz.TriggerHost +
                           ":" + std::to_string(topaz.TriggerPort));
                // The trigger message is "SigCaptured@" followed by the ticket number.
                TSlaveSender::Create("SigCaptured@" + ticket, topaz.TriggerHost, topaz.TriggerPort);
            } else {
                TraceWrite("Ticket number not found.");
            }
        } else {
            TraceWrite("TCP Trigger is off.");
        }
        // The thanks picture stays for 2 s before the LCD is refreshed.
        msleep(2000);
        pad->LCDRefresh(0, 0, 0, LcdWidth, LcdHeight);
    }

    // Closing.
    TraceWrite("Closing socket.");
    socket->disconnectFromHost();
    // Waits at most ReadLimitMs for a clean disconnect before closing.
    if (socket->state() != QAbstractSocket::UnconnectedState)
        socket->waitForDisconnected(ReadLimitMs);
    socket->close();
    TraceWrite("Done.");
}
