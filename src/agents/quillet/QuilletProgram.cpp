#include "QuilletProgram.h"

#include "SigObjects.h"
#include "SigStatus.h"
#include "SlaveSender.h"
#include "TraceStuff.h"

#include <QApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

int QuilletProgram(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Taken before the application object strips the arguments it knows.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    int code = 0;
    {
        std::unique_ptr<TfrmSigStatus> status;
        try {
            status = std::make_unique<TfrmSigStatus>(args);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "quillet: %s\n", e.what());
            return 1;
        }
        if (!status->Armed())
            return status->StartupError().empty() ? 0 : 1;
        status->show();

        std::unique_ptr<TfrmSigObjects> objects;
        try {
            objects = std::make_unique<TfrmSigObjects>();
        } catch (const std::exception& e) {
            const std::string text = std::string("***Exception: ") + e.what();
            TraceWrite(text);
            ShowBoundedMessage(status.get(), text);
            return 1;
        }
        status->SetSigObjects(objects.get());
        QObject::connect(status.get(), &TfrmSigStatus::Finished, &app, &QCoreApplication::quit,
                         Qt::QueuedConnection);
        app.exec();
        if (!status->WaitForCapture(5000))
            std::_Exit(1);
    }
    // A trigger still on its way is not waited for; the process must not tear down what it uses.
    if (TSlaveSender::Running() > 0)
        std::_Exit(code);
    return code;
}
