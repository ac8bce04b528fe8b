#pragma once
// SIGTERM, systemd's stop request, delivered on the event thread: the signal handler only writes a
// byte to a pipe, and a notifier on the pipe's other end emits Received between two events.
#include <QObject>
#include <memory>

class QSocketNotifier;

class TStopSignal : public QObject {
    Q_OBJECT
public:
    // Installs the handler. One object per process; the handler stays until the object goes, and the
    // signal's default action then comes back.
    TStopSignal();
    ~TStopSignal() override;

    // False when the pipe or the handler could not be set up (the signal then ends the process).
    bool Installed() const { return installed; }

signals:
    void Received();

private:
    void drain();

    std::unique_ptr<QSocketNotifier> notifier;
    bool installed = false;
};
