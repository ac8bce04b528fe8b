/*
 * Routes host input to the engine. Each accepted TCP connection and each serial line gets handlers
 * that find their device slot by matching the listener or line against the port list. The handlers
 * pass the bytes to TakeInput, and pass the released signal to ResumeInput. A TCP connection stops
 * reading while its input is held back. A disconnect marks the connection closed and tells every
 * device's relay. TimerProc does the periodic work: the heartbeat trace, the database refresh and
 * retry, and reopening closed serial lines.
 */
#include "engine/SharedObject.h"

#include "devices/Encoders.h"
#include "engine/commands/CommandProcessor.h"
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/LocalZone.h"
#include "engine/state/EngineState.h"
#include "engine/tickets/SiteOpen.h"
#include "support/SettingsStore.h"
#include "support/TraceStuff.h"

#include <QDateTime>
#include <algorithm>
#include <exception>

void TSharedObject::AttachListener(TDeviceListener* listener) {
    // The listener pointer is captured raw, so the handler is valid only while both the listener
    // and this object live.
    listener->OnConnect = [this, listener](const TTcpHostConnectionPtr& conn) {
        SocketClientConnect(listener, conn);
    };
}

void TSharedObject::SocketClientConnect(TDeviceListener* listener, const TTcpHostConnectionPtr& conn) {
    // The handlers find the connection through the listener: they hold no reference of their own.
    TTcpHostConnection* c = conn.get();
    // Capturing the shared pointer would let the connection own itself through its own handlers,
    // so it would never be freed.
    conn->OnData = [this, listener, c](const std::string& bytes) {
        ServerSocketClientRead(listener, c, bytes);
    };
    conn->OnPeerDone = [this, c]() { ForgetRelayHost(c); };
    conn->OnError = [this, c](int code) { SocketClientError(c, code); };
    conn->OnGone = [this, listener, c]() { SocketClientDisconnect(listener, c); };
    conn->OnReleased = [this, listener, c]() { ServerSocketClientResume(listener, c); };
}

namespace {

std::string inputSource(const TTcpHostConnection& conn, int device) {
    return "Input from " + conn.PeerAddress() + " on device " + std::to_string(device);
}

} // namespace

void TSharedObject::SocketClientDisconnect(TDeviceListener* listener, TTcpHostConnection* conn) {
    auto& list = listener->ActiveConnections;
    // The match is by raw address. A second Gone for a connection that was already erased finds
    // nothing and does nothing.
    auto it = std::find_if(list.begin(), list.end(), [conn](const auto& c) { return c.get() == conn; });
    if (it != list.end()) {
        // A worker still holding the handle finds it closed and drops its reply.
        (*it)->MarkClosed();
        ForgetRelayHost(conn);
        // Erasing drops the listener's reference, so the connection now lives only as long as some
        // worker still holds a handle.
        list.erase(it);
    }
}

void TSharedObject::ForgetRelayHost(const TTcpHostConnection* conn) {
    // A relay answering to this connection drops its device's output from now on: what the device
    // says is no reply to a host that has finished sending.
    for (const auto& device : engine.DeviceList)
        if (device)
            device->HostClosed(conn);
}

void TSharedObject::SocketClientError(TTcpHostConnection* /*conn*/, int ErrorCode) {
    TraceDev("Socket error " + std::to_string(ErrorCode));
}

void TSharedObject::ServerSocketClientRead(TDeviceListener* listener, TTcpHostConnection* socket,
                                           const std::string& bytes) {
    // The slot index r is the device number passed on. When the listener is in no slot, the bytes
    // are not handled.
    for (int r = 0; r < engine.DeviceCount(); ++r) {
        THostPort& port = engine.PortList[static_cast<size_t>(r)];
        if (port.Listener.get() != listener)
            continue;
        TTcpHostConnectionPtr conn = listener->Find(socket);
        // When a disconnect has already removed the connection, late data is dropped.
        if (!conn)
            return;
        // A true result pauses reading until the connection's OnReleased handler calls
        // ServerSocketClientResume.
        if (TakeInput(engine, conn, conn->InStr, r, bytes, inputSource(*conn, r), false))
            conn->PauseReading();
        return;
    }
}

void TSharedObject::ServerSocketClientResume(TDeviceListener* listener, TTcpHostConnection* socket) {
    for (int r = 0; r < engine.DeviceCount(); ++r) {
        if (engine.PortList[static_cast<size_t>(r)].Listener.get() != listener)
            continue;
        TTcpHostConnectionPtr conn = listener->Find(socket);
        if (!conn)
            return;
        // The same test decides again: input that is still held keeps reading paused, and
        // otherwise reading restarts.
        if (ResumeInput(engine, conn, conn->InStr, r, inputSource(*conn, r)))
            conn->PauseReading();
        else
            conn->ResumeReading();
        return;
    }
}

void TSharedObject::ComPortRxData(THostLine* line, const std::string& received) {
    for (int n = 0; n < engine.DeviceCount(); ++n) {
        if (engine.PortList[static_cast<size_t>(n)].Line.get() != line)
            continue;
        // Unlike the TCP path, the result is not used, so the serial line is never paused here.
        TakeInput(engine, line->Connection, line->InStr, n, received,
                  "Input on COM" + std::to_string(line->Port()), true);
        return;
    }
}

void TSharedObject::ComPortResume(THostLine* line) {
    for (int n = 0; n < engine.DeviceCount(); ++n) {
        if (engine.PortList[static_cast<size_t>(n)].Line.get() != line)
            continue;
        ResumeInput(engine, line->Connection, line->InStr, n, "Input on COM" + std::to_string(line->Port()));
        return;
    }
}

void TSharedObject::DeviceTraceCallback(const std::string& Msg) {
    TraceDev(Msg);
}

void TSharedObject::TimerProc() {
    try {
        CheckLocalZone();
        QDateTime now = engine.Now();

        // The value is scaled by 1000 before the millisecond comparison, so HeartbeatInterval
        // counts seconds. Resetting LastInputTime spaces the heartbeats one interval apart.
        if (engine.LastInputTime.msecsTo(now) > HeartbeatInterval * 1000) {
            engine.LastInputTime = now;
            TraceDev("Heartbeat");
        }

        // The refresh counts from the last open or use; the retry from the last attempt, so that
        // requests arriving all the time never hold it off.
        if (engine.Database && engine.DBOpen && !engine.DBOpening &&
            engine.LastDBTime.msecsTo(now) > DatabaseRefreshInterval * 1000) {
            TraceDev("Refreshing database");
            // Setting LastDBTry as well makes any retry interval start from this attempt.
            engine.LastDBTime = engine.LastDBTry = now;
            OpenSiteDatabase(engine, {}, 1, true);
        }

        // This runs only while the database is closed and no open is under way. The interval
        // counts from the last attempt, not from the last success.
        if (engine.Database && !engine.DBOpen && !engine.DBOpening &&
            engine.LastDBTry.msecsTo(now) > DatabaseRetryInterval * 1000) {
            engine.LastDBTry = now;
            TraceDev("Attempting to open DB");
            OpenSiteDatabase(engine);
        }

        for (int p = 0; p < engine.DeviceCount(); ++p) {
            THostLine* line = engine.PortList[static_cast<size_t>(p)].Line.get();
            if (!line || line->Open())
                continue;
            // A line that keeps failing is retried at every tick; its trace lines are rationed so
            // that the circular trace is not overwritten by them.
            qint64 nowMs = now.toMSecsSinceEpoch();
            // A port that fails every tick traces its first failure and then at most one failure
            // per ReopenTraceIntervalMs. A success clears the flag, so the next failure traces at
            // once.
            bool trace = !line->reopenTraced || nowMs - line->lastReopenTraceMs >= ReopenTraceIntervalMs;
            std::string port = std::to_string(line->Port());
            if (trace) {
                TraceDev("Trying to reopen COM" + port + " for device " + std::to_string(p));
                TraceDev("Opening port COM" + port);
            }
            try {
                line->OpenLine();
                line->reopenTraced = false;
            } catch (const std::exception& e) {
                if (trace) {
                    TraceDev("Could not open COM" + port + ":" + e.what());
                    line->reopenTraced = true;
                    line->lastReopenTraceMs = nowMs;
                }
            }
        }
    } catch (const std::exception& e) {
        // A throw ends this tick's work, and any steps or lines that remain wait for the next
        // tick.
        TraceDev(std::string("***Exception in TimerProc: ") + e.what());
    }
}
