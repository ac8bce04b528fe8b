/*
 * Accepts alert connections over TCP, cuts each connection's text into XML alerts at the closing
 * tag, and parses each alert into a TAlertMessage. Each message is then run through every
 * configured action of the same type: a pop-up, an e-mail within its schedule, and an image viewer
 * or preview for camera alerts. For each connection, a TAlertIn in AlertInList holds text that no
 * closing tag has ended yet. Two timers bound the wait: an idle timer restarted by every read, and
 * a deadline started by an alert's first byte. A connection that overruns either timer, or holds
 * more than MaxInputBuffer, is dropped with its held text, and a loopback peer that sends only
 * TERMINATE! stops the engine.
 */
#include "engine/alerts/AlertListener.h"

#include "engine/alerts/AlertAction.h"
#include "engine/alerts/AlertMsg.h"
#include "engine/alerts/EmailThread.h"
#include "engine/alerts/ImagePreview.h"
#include "engine/host/HostPorts.h"
#include "fetch/FetchThread.h"
#include "support/HandedListeners.h"
#include "support/IntText.h"
#include "support/Locations.h"
#include "support/TovyText.h"
#include "support/TovyUtils.h"
#include "support/TraceExcerpt.h"
#include "support/TraceStuff.h"

#include <QGuiApplication>
#include <QHostAddress>
#include <QPushButton>
#include <QScreen>
#include <QStringDecoder>
#include <QTimer>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>
#include <exception>
#include <openssl/crypto.h>

namespace {

// Found as exact bytes, so the match is case-sensitive and one tag ends one alert.
const char* const ClosingTag = "</ALERT>";
// The timer of a connection's alert deadline, among the connection's children.
const char* const DeadlineTimer = "alertDeadline";

// Example: 30000 ms gives "30 s", and 1500 ms gives "1500 ms".
std::string limitText(std::chrono::milliseconds limit) {
    const long long ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// An alert is traced whole up to this length (its object and fields are what a technician looks for).
constexpr std::size_t AlertExcerptLimit = 1024;

// Decides whether ParseAlertMessage gives the reader the bytes as UTF-8 or first reads them as
// Latin-1.
bool validUtf8(const std::string& s) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(QByteArrayView(s.data(), static_cast<qsizetype>(s.size())));
    return !decoder.hasError();
}

// Only non-empty ASCII letters, digits and "_" pass, because the text goes into SQL and into
// program arguments. For example, "images" passes, while "images;x" and "" do not.
bool plainName(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// True or False in any case, or an integer (non-zero is true); anything else is false.
bool booleanText(const std::string& s) {
    const std::string u = UpperAscii(s);
    if (u == "TRUE")
        return true;
    if (u == "FALSE")
        return false;
    // Examples: "yes" is neither word and no integer, so it reads false; "-1" reads true; "0"
    // reads false.
    int n = 0;
    return ParseInt32(s, n) && n != 0;
}

// Compared through QString, so letters outside ASCII also match regardless of case.
bool sameNameNoCase(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// Only a loopback peer may stop the engine with TERMINATE!.
bool isLoopback(const QTcpSocket* socket) {
    QHostAddress address = socket->peerAddress();
    bool mapped = false;
    quint32 v4 = address.toIPv4Address(&mapped); // an IPv4 peer on a dual-stack listener
    if (mapped)
        address = QHostAddress(v4);
    return address.isLoopback();
}

// Unmapped the same way, so a trace shows an IPv4 peer in its plain dotted form.
std::string peerText(const QTcpSocket* socket) {
    QHostAddress address = socket->peerAddress();
    bool mapped = false;
    quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        address = QHostAddress(v4);
    return address.toString().toStdString();
}

// Show, raise and activate, so a window that lies behind others comes to the front with the focus.
void bringToFront(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

void showPopup(const std::string& text) {
    bringToFront(OpenAlertPopup(text));
}

// "images" when TABLE is absent or empty.
std::string alertTable(const TAlertMessage& msg) {
    std::string table = msg.AuxValue("TABLE");
    return table.empty() ? std::string("images") : table;
}

// The camera product's multi-image viewer for the ticket. Its arguments come from the message, so
// only a plain table name and a ticket of digits are passed on.
void startViewer(const TAlertSite& site, const TAlertMessage& msg) {
    const std::string table = alertTable(msg);
    const std::string ticket = msg.AuxValue("TICKET_NBR");
    if (!plainName(table)) {
        TraceDev("Alert TABLE is not a plain name; viewer not started.");
        return;
    }
    if (!AllDigits(ticket)) {
        TraceDev("Alert TICKET_NBR is not a number; viewer not started.");
        return;
    }
    // The viewer gets two arguments, for example "table=images" and "value=1234".
    const std::string viewer = Locations::Panomira(site.ViewerFolder());
    if (!site.StartProgram(viewer, {"table=" + table, "value=" + ticket}))
        TraceDev("Error: could not start " + viewer);
}

// The request is built and checked before any window exists, so a refused message opens nothing.
void showPreview(const TAlertSite& site, const TAlertAction& action, const TAlertMessage& msg) {
    std::string refusal;
    const std::string request = AlertImageRequest(alertTable(msg), msg.AuxValue("CAPTURE_SEQ_NBR"),
                                                  msg.AuxValue("LOCATION"), refusal);
    if (request.empty()) {
        TraceDev("Alert image not fetched: " + refusal);
        return;
    }

    auto* frm = new TfrmImagePreview;
    frm->WindowTimeout = action.WindowTimeout;
    // Without a frame, the image sits in the corner, the button is hidden and the window takes the
    // image's size, so only the picture shows.
    if (action.HideFrame) {
        frm->Image1->move(0, 0);
        frm->setWindowFlag(Qt::FramelessWindowHint, true);
        frm->Button1->hide();
        frm->setFixedSize(frm->Image1->size());
    }
    // The whole primary screen, not its work area.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect s = screen->geometry();
        // ImageX and ImageY pick no share, half or all of the free space; e.g. a 1920-pixel-wide
        // screen, a 600-pixel window and factor 1 give x 660.
        frm->move(s.x() + AlertPreviewOffset(s.width(), frm->width(), action.ImageX),
                  s.y() + AlertPreviewOffset(s.height(), frm->height(), action.ImageY));
    }
    bringToFront(frm);

    // The fetch starts only after the window is shown, and carries the checked request and the
    // preview's image widget.
    TFetchThread::CreateEngine(site.ImageServerAddr(), site.ImageServerPort(), request, frm->Image1, nullptr,
                               0, nullptr, "", nullptr, false);
}

void applyAction(const TAlertSite& site, const TAlertAction& action, const TAlertMessage& msg,
                 const std::string& text) {
    const bool passes = AlertPassesFilter(action, msg, site.AlertGroups());
    TraceDev(passes ? "Passes Filter" : "Did not pass filter");
    // A pop-up or e-mail needs a status change or ALWAYSSHOW; the image steps below do not depend
    // on this.
    const bool show = msg.StatusChanged || msg.AlwaysShow;

    if (action.DisplayPopup && show && passes)
        showPopup(text);

    // The schedule is checked against the site's current time and gates only the e-mail.
    const bool inSchedule = action.Schedule.TimeInSchedule(site.AlertNow());
    TraceDev(inSchedule ? "Passes Schedule" : "Did not pass Schedule");

    if (action.SendEmail && show && passes && inSchedule) {
        TraceDev("Creating new email to " + action.EmailAddr +
                 "; gmail=" + (site.AlertMailByGMail() ? "True" : "False"));
        TMailLink link = site.AlertMailLink();
        TEmailThread::Create(action.EmailAddr, "Alert for " + msg.ObjectName, text, link);
        // The local copy's password bytes are overwritten once Create has returned.
        OPENSSL_cleanse(link.Password.data(), link.Password.size());
    }

    // Images are shown only for a camera action that passed its filter and wants images, and only
    // when the message reports the object online.
    if (action.AlertType != TAlertType::alrtCamera || !passes || !action.ShowImageFlag || !msg.Online)
        return;
    // ShowAllImages takes precedence over ShowIndividualImage, and each needs its own field to be
    // non-empty.
    if (action.ShowAllImages) {
        if (msg.AuxGiven("TICKET_NBR"))
            startViewer(site, msg);
    } else if (action.ShowIndividualImage) {
        if (msg.AuxGiven("CAPTURE_SEQ_NBR"))
            showPreview(site, action, msg);
    }
}

} // namespace

// The first entry with exactly this name, compared with case; "" when there is none, so an absent
// field and an empty one look alike to AuxGiven.
std::string TAlertMessage::AuxValue(const std::string& Name) const {
    for (const auto& [name, value] : Aux)
        if (name == Name)
            return value;
    return {};
}

bool TAlertMessage::AuxGiven(const std::string& Name) const {
    return !AuxValue(Name).empty();
}

bool ParseAlertMessage(const std::string& Xml, TAlertMessage& Msg, std::string& Error) {
    // Reset first, so a failed parse leaves no field of an earlier message behind.
    Msg = TAlertMessage{};
    // Its bytes are read as the declaration says, UTF-8 when it names none; a writer of undeclared
    // single-byte text (bytes that are not UTF-8) is read as Latin-1. Fields come out as UTF-8.
    QXmlStreamReader xml;
    if (validUtf8(Xml))
        xml.addData(QByteArray::fromStdString(Xml));
    else
        xml.addData(QString::fromLatin1(Xml.data(), static_cast<qsizetype>(Xml.size())));
    // The root element's name is not checked; any root serves.
    if (!xml.readNextStartElement()) {
        Error = xml.hasError() ? xml.errorString().toStdString() : std::string("no root element");
        return false;
    }
    // With root children A, B and C, A's elements become the fields read below, B's become Aux in
    // document order, and C is skipped with all its content.
    std::vector<std::pair<std::string, std::string>> fields;
    int child = 0;
    while (xml.readNextStartElement()) {
        if (child < 2) {
            auto& target = child == 0 ? fields : Msg.Aux;
            while (xml.readNextStartElement()) {
                std::string name = xml.name().toString().toStdString();
                // Text of nested elements is joined into the value, and the value is trimmed.
                std::string value =
                    Trim(xml.readElementText(QXmlStreamReader::IncludeChildElements).toStdString());
                target.emplace_back(std::move(name), std::move(value));
            }
        } else {
            xml.skipCurrentElement();
        }
        ++child;
    }
    // An error anywhere, even after both children, rejects the whole message, so no field of it is
    // applied.
    if (xml.hasError()) {
        Error = xml.errorString().toStdString() + " (line " + std::to_string(xml.lineNumber()) + ", column " +
                std::to_string(xml.columnNumber()) + ")";
        return false;
    }

    // Of duplicated names, the first one wins.
    auto field = [&fields](const char* name) -> const std::string* {
        for (const auto& f : fields)
            if (f.first == name)
                return &f.second;
        return nullptr;
    };
    // HasAlertType stays false when the text is not an integer, and ProcessAlert then drops the
    // message.
    if (const std::string* type = field("ALERTTYPE"))
        Msg.HasAlertType = ParseInt32(*type, Msg.AlertType);
    if (const std::string* object = field("OBJECTNAME")) {
        Msg.HasObjectName = true;
        Msg.ObjectName = *object;
    }
    // Online only when the text starts with an uppercase T: "True" and "T" count, while "true"
    // reads false, unlike booleanText.
    if (const std::string* online = field("ONLINE"))
        Msg.Online = !online->empty() && online->front() == 'T';
    // Having the field at all, even as false, switches AlertText to its "is now" form.
    if (const std::string* changed = field("STATUSCHANGED")) {
        Msg.HasStatusChanged = true;
        Msg.StatusChanged = booleanText(*changed);
    }
    if (const std::string* always = field("ALWAYSSHOW"))
        Msg.AlwaysShow = booleanText(*always);
    return true;
}

std::string AlertText(const TAlertMessage& Msg) {
    // Example: object "Cam 3", STATUSCHANGED given and not online gives "Cam 3 is now down. ",
    // followed by "\r\nNAME: value" for each Aux entry in order.
    std::string text = Msg.HasStatusChanged ? Msg.ObjectName + " is now " + (Msg.Online ? "OK. " : "down. ")
                                            : "Alert for " + Msg.ObjectName;
    for (const auto& [name, value] : Msg.Aux)
        text += "\r\n" + name + ": " + value;
    return text;
}

// One entry must match both the ID and the group name; the name is compared with case.
bool ATMinGroup(const TATMList& List, int DevID, const std::string& Group) {
    for (const TATMInfo& info : List)
        if (info.DevID == DevID && info.Group == Group)
            return true;
    return false;
}

bool AlertPassesFilter(const TAlertAction& Action, const TAlertMessage& Msg, const TATMList& Groups) {
    switch (Action.AlertType) {
    case TAlertType::alrtCamera:
        return Action.AllCameras ||
               std::any_of(Action.CameraList.begin(), Action.CameraList.end(),
                           [&Msg](const std::string& name) { return sameNameNoCase(name, Msg.ObjectName); });
    case TAlertType::alrtATM: {
        // The device ID is word 2 of the object name split at blanks, e.g. "ATM 1042 offline"
        // gives "1042".
        const std::string word = GetField(Msg.ObjectName, 2, ' ');
        switch (Action.ATMFilter) {
        case TATMFilter::devNone:
            return true;
        case TATMFilter::DevID:
            if (Action.ATMorGroup == "(All Devices)")
                return true;
            // Compared as text against the trimmed part before ':', so "1042: Lobby" matches
            // "1042", while "01042" would not.
            return !word.empty() && Trim(GetField(Action.ATMorGroup, 1, ':')) == word;
        case TATMFilter::devGroup: {
            int id = 0;
            // The word must parse as an integer, and that device must be listed under the action's
            // group.
            return ParseInt32(word, id) && ATMinGroup(Groups, id, Action.ATMorGroup);
        }
        }
        // A filter number outside 0..2 lets nothing pass.
        return false;
    }
    case TAlertType::alrtDatabase:
    case TAlertType::alrtService:
    case TAlertType::alrtOther:
        return true;
    }
    // A type number outside the enum lets nothing pass.
    return false;
}

std::string AlertImageRequest(const std::string& Table, const std::string& SeqNbr,
                              const std::string& Location, std::string& Refusal) {
    if (!plainName(Table)) {
        Refusal = "TABLE is not a plain name.";
        return {};
    }
    // A number with more than MaxSeqNbrDigits digits is refused along with non-digits.
    if (!AllDigits(SeqNbr) || SeqNbr.size() > MaxSeqNbrDigits) {
        Refusal = "CAPTURE_SEQ_NBR is not a number of 1 to " + std::to_string(MaxSeqNbrDigits) + " digits.";
        return {};
    }
    // Table and SeqNbr go in bare, which the checks above allow only because of their narrow
    // character sets.
    std::string sql = "select * from " + Table + " where capture_seq_nbr=" + SeqNbr;
    if (!Location.empty()) {
        std::string literal = "'";
        for (char ch : Location) {
            const unsigned char c = static_cast<unsigned char>(ch);
            // Braces and "!" end the request's text; control characters have no place in a location.
            if (ch == '{' || ch == '}' || ch == '!' || c < 32 || c == 127) {
                Refusal = "LOCATION holds a character the request cannot carry.";
                return {};
            }
            literal += ch;
            // Each single quote is doubled inside the literal, e.g. O'Hare becomes 'O''Hare'.
            if (ch == '\'')
                literal += '\'';
        }
        sql += " and location=" + literal + "'";
    }
    // Example: "fetch sql={select * from images where capture_seq_nbr=42 and
    // location='Lobby'}!FETCH BLOB!".
    return "fetch sql={" + sql + "}!FETCH BLOB!";
}

// Factor 0, 1 or 2 places the window at the start, centre or end of the screen, with a half pixel
// rounded to the even neighbour. For example, with 1319 free pixels and factor 1, twice is 1319, q
// is 659 (odd), r is 1, and the result is 660; with 1317 free pixels, q is 658 (even) and stays.
int AlertPreviewOffset(int ScreenSize, int WindowSize, int Factor) {
    // Widened, so the product of the difference and the factor cannot overflow an int.
    const long long twice = static_cast<long long>(ScreenSize - WindowSize) * Factor;
    // twice / 2 rounded to the nearest integer, a half to the even neighbour.
    long long q = twice / 2;
    const long long r = twice % 2;
    if (r != 0) {
        // Exactly a half away from q (towards the sign of r): take the even one of q and q + r.
        if (q % 2 != 0)
            q += r;
    }
    return static_cast<int>(q);
}

TAlertListener::TAlertListener(const TAlertSite& Site) : Site(Site) {
    connect(this, &QTcpServer::newConnection, this, [this]() {
        // One signal may stand for several connections, so all pending ones are taken.
        while (QTcpSocket* socket = nextPendingConnection()) {
            // An accepted socket is already a child of the server and counts itself, so it is
            // refused only when it would be number MaxAlertConnections + 1.
            if (OpenConnections() > MaxAlertConnections) {
                // Tracing goes by refusals; the socket is refused either way.
                if (refusals.Allow())
                    TraceDev("Alert connection from " + peerText(socket) +
                             " refused: " + std::to_string(MaxAlertConnections) +
                             " connections are open, the most taken" + refusals.HeldText() + ".");
                socket->abort();
                socket->deleteLater();
                continue;
            }
            // What one read may bring is bounded, whatever the peer sends.
            socket->setReadBufferSize(MaxInputBuffer);
            AlertSocketClientConnect(socket);
        }
    });
}

// Only direct-child sockets still connected are counted, so sockets closing or awaiting
// deleteLater free their place.
int TAlertListener::OpenConnections() const {
    int open = 0;
    for (QTcpSocket* socket : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly))
        if (socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    return open;
}

TAlertListener::~TAlertListener() {
    // The connections go with the listener; none of their handlers may run meanwhile.
    for (QTcpSocket* socket : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly))
        disconnect(socket, nullptr, this, nullptr);
    // Held text goes before the server closes, so no entry points at a socket that is being
    // destroyed.
    AlertInList.clear();
    close();
}

// Both timers are children of the socket, so they die with it; every handler uses this listener as
// context, so none runs after it is gone.
void TAlertListener::AlertSocketClientConnect(QTcpSocket* Socket) {
    // Started again by every read: a peer that went away without closing must not keep its place.
    auto* idle = new QTimer(Socket);
    idle->setSingleShot(true);
    idle->setInterval(IdleLimit);
    connect(idle, &QTimer::timeout, this, [this, Socket]() { AlertSocketClientIdle(Socket); });
    idle->start();
    // Started by the first byte of each alert (AlertSocketClientRead), stopped when it is whole.
    auto* deadline = new QTimer(Socket);
    deadline->setObjectName(QString::fromLatin1(DeadlineTimer));
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, Socket]() { AlertSocketClientOverdue(Socket); });
    connect(Socket, &QTcpSocket::readyRead, this, [this, Socket, idle]() {
        idle->start();
        AlertSocketClientRead(Socket);
    });
    connect(Socket, &QTcpSocket::disconnected, this,
            [this, Socket]() { AlertSocketClientDisconnect(Socket); });
    connect(Socket, &QTcpSocket::errorOccurred, this, [this, Socket](QAbstractSocket::SocketError error) {
        int code = static_cast<int>(error);
        AlertSocketError(Socket, code);
    });
}

void TAlertListener::AlertSocketClientIdle(QTcpSocket* Socket) {
    TraceDev("Alert connection from " + peerText(Socket) + " closed: nothing received for " +
             limitText(IdleLimit) + ".");
    DropConnection(Socket);
}

void TAlertListener::AlertSocketClientOverdue(QTcpSocket* Socket) {
    const TAlertIn* in = FindAlertIn(Socket);
    const std::size_t held = in ? in->strData.size() : 0;
    TraceDev("Alert connection from " + peerText(Socket) + " closed: no whole alert within " +
             limitText(MessageLimit) + " of its first byte; " + std::to_string(held) + " bytes dropped.");
    DropConnection(Socket);
}

// Order matters: signals are cut first, so that abort's disconnected signal cannot also run
// AlertSocketClientDisconnect. The timers stop and the held text goes before the socket is
// aborted. deleteLater is used because this may run from the socket's own signal.
void TAlertListener::DropConnection(QTcpSocket* Socket) {
    disconnect(Socket, nullptr, this, nullptr);
    // Neither limit may fire for a connection already given up on.
    for (QTimer* timer : Socket->findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
        timer->stop();
    RemoveAlertIn(Socket);
    Socket->abort();
    Socket->deleteLater();
}

// Unlike DropConnection, the signals stay connected and there is no abort, since the socket has
// already gone.
void TAlertListener::AlertSocketClientDisconnect(QTcpSocket* Socket) {
    // Text never closed by its tag goes with its connection.
    for (QTimer* timer : Socket->findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
        timer->stop();
    RemoveAlertIn(Socket);
    Socket->deleteLater();
}

void TAlertListener::AlertSocketError(QTcpSocket* Socket, int& ErrorCode) {
    ErrorCode = 0;
}

TAlertIn* TAlertListener::FindAlertIn(QTcpSocket* Socket) const {
    for (const auto& in : AlertInList)
        if (in->Socket == Socket)
            return in.get();
    return nullptr;
}

// Also removes any entry whose Socket is null.
void TAlertListener::RemoveAlertIn(QTcpSocket* Socket) {
    AlertInList.erase(
        std::remove_if(AlertInList.begin(), AlertInList.end(),
                       [Socket](const auto& in) { return in->Socket == Socket || !in->Socket; }),
        AlertInList.end());
}

void TAlertListener::AlertSocketClientRead(QTcpSocket* Socket) {
    try {
        // One read is bounded by the read buffer size set at accept.
        const QByteArray bytes = Socket->readAll();
        if (bytes.isEmpty())
            return;
        // The first byte since the last whole alert starts the next one's deadline (blanks too: a
        // peer that sends only blanks holds its place as well).
        QTimer* deadline =
            Socket->findChild<QTimer*>(QString::fromLatin1(DeadlineTimer), Qt::FindDirectChildrenOnly);
        // Started only if it is not already running, so it counts from the first byte of the
        // alert, not from the latest.
        if (deadline && !deadline->isActive())
            deadline->start(MessageLimit);
        TAlertIn* in = FindAlertIn(Socket);
        // The entry is made on the first bytes; peer and loopback are recorded then, for traces
        // and the TERMINATE! check.
        if (!in) {
            auto made = std::make_unique<TAlertIn>();
            made->Socket = Socket;
            made->Peer = peerText(Socket);
            made->Loopback = isLoopback(Socket);
            in = made.get();
            AlertInList.push_back(std::move(made));
        }
        in->strData.append(bytes.constData(), static_cast<size_t>(bytes.size()));

        // Recognised only when the whole held text, trimmed, is the command; e.g. "
        // TERMINATE!\r\n" counts, while the same word inside or after an alert is ordinary text.
        if (Trim(in->strData) == "TERMINATE!") {
            if (in->Loopback) {
                const std::string cause = "TERMINATE! from " + in->Peer + " on the alert port";
                RemoveAlertIn(Socket); // frees in
                Site.StopEngine(cause);
                return;
            }
            TraceDev("TERMINATE! from " + in->Peer + " ignored: not a local peer.");
            RemoveAlertIn(Socket);
            return;
        }

        // Every alert the text holds, in order; an unfinished one waits for more. The blanks and line
        // ends around each are trimmed on its whole text, so that where the network split it changes
        // nothing inside it.
        std::vector<std::string> alerts;
        const std::string closing = ClosingTag;
        // Example: held text "<X>a</ALERT> <X>b</ALERT><X>c" yields two alerts, and "<X>c" stays
        // held.
        for (std::size_t end; (end = in->strData.find(closing)) != std::string::npos;) {
            alerts.push_back(Trim(in->strData.substr(0, end + closing.size())));
            in->strData.erase(0, end + closing.size());
        }
        // Checked after extraction, so only the unclosed remainder counts against the limit.
        if (in->strData.size() > MaxInputBuffer) {
            TraceDev("Alert input from " + in->Peer + ": " + std::to_string(in->strData.size()) +
                     " bytes without a closing tag (more than " + std::to_string(MaxInputBuffer) +
                     "); dropped.");
            RemoveAlertIn(Socket);
        } else if (Trim(in->strData).empty()) {
            // An empty or blank remainder frees the entry; the next bytes make a new one.
            RemoveAlertIn(Socket);
        }
        // The alerts of this read are whole; text left after them began in this read.
        if (deadline && !alerts.empty()) {
            if (FindAlertIn(Socket))
                deadline->start(MessageLimit);
            else
                deadline->stop();
        }

        // Alerts are processed after the buffer is settled; a malformed one is dropped without
        // affecting those after it.
        for (const std::string& text : alerts) {
            TraceDev("Processing alert " + TraceExcerpt(text, AlertExcerptLimit));
            TAlertMessage msg;
            std::string error;
            if (!ParseAlertMessage(text, msg, error)) {
                TraceDev("Alert message is not well-formed XML: " + TraceExcerpt(error) + "; dropped.");
                continue;
            }
            ProcessAlert(msg);
        }
    } catch (const std::exception& e) {
        TraceDev(std::string("***Exception in AlertSocketClientRead: ") + e.what());
    }
}

// Needs both ALERTTYPE and OBJECTNAME, and a type within 0..4; every action of that type is
// applied in list order, each guarded, so that one failing action does not stop the rest.
void TAlertListener::ProcessAlert(const TAlertMessage& Msg) {
    if (!Msg.HasAlertType || !Msg.HasObjectName)
        return;
    if (Msg.AlertType < static_cast<int>(TAlertType::alrtDatabase) ||
        Msg.AlertType > static_cast<int>(TAlertType::alrtOther))
        return;
    const std::string text = AlertText(Msg);
    for (const auto& action : Site.AlertActionList()) {
        if (!action || static_cast<int>(action->AlertType) != Msg.AlertType)
            continue;
        try {
            applyAction(Site, *action, Msg, text);
        } catch (const std::exception& e) {
            TraceDev(std::string("***Exception in alert action: ") + e.what());
        }
    }
}

std::unique_ptr<TAlertListener> OpenAlertListener(const TAlertSite& Site, int Port) {
    auto listener = std::make_unique<TAlertListener>(Site);
    TraceDev("Opening Alert Listen port on " + std::to_string(Port));
    std::string reason;
    // The port range is checked before opening; on any failure the listener is discarded and null
    // returned.
    if (Port <= 0 || Port > 65535)
        reason = "not a valid port number";
    else if (!OpenListener(*listener, Port))
        reason = listener->errorString().toStdString();
    if (reason.empty())
        return listener;
    TraceDev("***Exception opening alert listen port: " + reason);
    return nullptr;
}
