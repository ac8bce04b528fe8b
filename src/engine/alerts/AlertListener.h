#pragma once
// The desktop engine's alert listener: the site's monitoring software reports over TCP, one XML
// message per exchange, that an object went down, came back or has a capture to show. Each message is
// handed to every alert action of its kind: a filter on the object, then a pop-up, an e-mail within
// the action's schedule, and for cameras the captured image (a preview fetched from the camera server,
// or the camera product's multi-image viewer). The same port takes "TERMINATE!" from this machine.
#include "engine/alerts/EmailThread.h"
#include "engine/host/HostPorts.h"
#include "engine/sitedb/DBFuncs.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class TAlertAction;

// What the listener needs of the engine it serves, asked at each alert (the engine's settings and
// group list may change while it runs).
class TAlertSite {
public:
    virtual ~TAlertSite() = default;
    // The alert actions in the order of the settings.
    virtual const std::vector<std::unique_ptr<TAlertAction>>& AlertActionList() const = 0;
    virtual const TATMList& AlertGroups() const = 0;
    virtual bool AlertMailByGMail() const = 0;
    // Server, login and password of the alert mail; the caller wipes the password after use.
    virtual TMailLink AlertMailLink() const = 0;
    // The image server an alert's picture is fetched from, and the viewer program's folder.
    virtual std::string ImageServerAddr() const = 0;
    virtual int ImageServerPort() const = 0;
    virtual std::string ViewerFolder() const = 0;
    // Starts a program by full path; false when it could not be started.
    virtual bool StartProgram(const std::string& Program, const std::vector<std::string>& Args) const = 0;
    // Ends the engine's run (a local peer's "TERMINATE!").
    virtual void StopEngine(const std::string& Cause) const = 0;
    // The engine's now, which an action's schedule is checked against.
    virtual QDateTime AlertNow() const = 0;
};

// Text collected from one alert connection until its message is complete.
struct TAlertIn {
    std::string strData;
    QPointer<QTcpSocket> Socket;
    std::string Peer;      // the peer's address, for the trace
    bool Loopback = false; // the peer is on this machine
};

// An alert message's fields as the actions use them. Texts are single-byte (ISO-8859-1), trimmed.
struct TAlertMessage {
    bool HasAlertType = false;
    int AlertType = -1;
    bool HasObjectName = false;
    std::string ObjectName;
    bool Online = false;
    bool HasStatusChanged = false;
    bool StatusChanged = false;
    bool AlwaysShow = false;
    // The second child's elements in order: name and text.
    std::vector<std::pair<std::string, std::string>> Aux;

    // The text of the first extra field with this element name; "" when absent.
    std::string AuxValue(const std::string& Name) const;
    // The field is present with a text that is not empty.
    bool AuxGiven(const std::string& Name) const;
};

// The camera server's capture numbers have at most this many digits.
constexpr std::size_t MaxSeqNbrDigits = 18;
// Connections the alert listener holds at once; a further one is closed at once.
constexpr int MaxAlertConnections = 16;
// A connection that sends nothing for this long is closed, so that peers which went away without
// closing (a monitoring host that crashed) cannot hold the places for good.
constexpr std::chrono::milliseconds AlertIdleLimit{60000};
// An alert must be whole this long after its first byte (any byte after the previous whole alert),
// or its connection is closed: peers that trickle a byte now and then, each well within the idle
// limit, must not hold the places either.
constexpr std::chrono::milliseconds AlertMessageLimit{60000};

// Parses an alert document (single-byte text). False with Error set when it is not well-formed XML or
// has no root element; a document without ALERTTYPE or OBJECTNAME still parses (the fields say so).
bool ParseAlertMessage(const std::string& Xml, TAlertMessage& Msg, std::string& Error);

// The text shown in the pop-up and mailed as the body: "<object> is now OK. " / "... down. " when
// the message tells a status change, else "Alert for <object>"; then "\r\n<name>: <value>" for every
// extra field in order.
std::string AlertText(const TAlertMessage& Msg);

// True when the group list holds an entry with DevID whose Group equals Group exactly.
bool ATMinGroup(const TATMList& List, int DevID, const std::string& Group);

// The action's filter on the message's object (the action's type is not checked here).
bool AlertPassesFilter(const TAlertAction& Action, const TAlertMessage& Msg, const TATMList& Groups);

// The camera server's request for one captured image: "fetch sql={select * from <Table> where
// capture_seq_nbr=<SeqNbr>[ and location='<Location>']}!FETCH BLOB!". Table must be letters, digits
// and underscores, SeqNbr decimal digits; Location (used when not empty) becomes a quoted literal
// with its quotes doubled and must not hold "{", "}", "!" or control characters, which would break
// the request. SeqNbr has 1 to MaxSeqNbrDigits digits. Returns "" with Refusal set when a value is
// refused.
std::string AlertImageRequest(const std::string& Table, const std::string& SeqNbr,
                              const std::string& Location, std::string& Refusal);

// Preview position on a screen of ScreenSize for a window of WindowSize: (screen - window) * X / 2,
// the same for Y, each rounded to the nearest integer with ties to the even one.
int AlertPreviewOffset(int ScreenSize, int WindowSize, int Factor);

// The listener on the alert port. Its connections are its children; each connection that has sent
// text has one TAlertIn in AlertInList.
class TAlertListener : public QTcpServer {
    Q_OBJECT
public:
    explicit TAlertListener(const TAlertSite& Site);
    ~TAlertListener() override;

    std::vector<std::unique_ptr<TAlertIn>> AlertInList;
    // AlertIdleLimit and AlertMessageLimit; tests shorten them before their connections come.
    std::chrono::milliseconds IdleLimit = AlertIdleLimit;
    std::chrono::milliseconds MessageLimit = AlertMessageLimit;

    // Read handler of an alert connection (event thread).
    void AlertSocketClientRead(QTcpSocket* Socket);
    // Error handler of an alert connection: the error is cleared, nothing is traced.
    void AlertSocketError(QTcpSocket* Socket, int& ErrorCode);

    // Applies every action of the message's kind, in list order.
    void ProcessAlert(const TAlertMessage& Msg);

private:
    void AlertSocketClientConnect(QTcpSocket* Socket);
    void AlertSocketClientDisconnect(QTcpSocket* Socket);
    // Closes a connection that sent nothing for IdleLimit, with one trace line.
    void AlertSocketClientIdle(QTcpSocket* Socket);
    // Closes a connection whose alert is not whole MessageLimit after its first byte, with one trace
    // line.
    void AlertSocketClientOverdue(QTcpSocket* Socket);
    // Closes a connection the listener gives up on; its text is dropped.
    void DropConnection(QTcpSocket* Socket);
    TAlertIn* FindAlertIn(QTcpSocket* Socket) const;
    // Connections open now, the one being accepted included.
    int OpenConnections() const;
    const TAlertSite& Site;
    TTraceRation refusals;
    void RemoveAlertIn(QTcpSocket* Socket);
};

// The start-up's step: makes the listener on Port, traces "Opening Alert Listen port on <port>" and
// opens it; on failure traces "***Exception opening alert listen port: <message>" and gives null.
std::unique_ptr<TAlertListener> OpenAlertListener(const TAlertSite& Site, int Port);
