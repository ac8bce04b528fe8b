#pragma once
// The stop requests, delivered on the event thread: SIGTERM (systemd's stop) and SIGINT (Ctrl-C at a
// terminal) alike. The signal handler only writes a byte to a pipe, and a notifier on the pipe's other
// end emits Received between two events.
#include <QObject>
#include <memory>
#include <string>

class QSocketNotifier;

class TStopSignal : public QObject {
    Q_OBJECT
public:
    // Installs the handler for both signals. One object per process; the handler stays until the object
    // goes, and the signals' default action then comes back.
    TStopSignal();
    ~TStopSignal() override;

    // False when the pipe or a handler could not be set up (the signal then ends the process).
    bool Installed() const { return installed; }
    // The last stop received, for the trace: "SIGTERM from process 1234".
    const std::string& Cause() const { return cause; }

signals:
    void Received();

private:
    void drain();

    std::unique_ptr<QSocketNotifier> notifier;
    bool installed = false;
    std::string cause;
};
