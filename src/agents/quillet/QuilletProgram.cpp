#include "agents/quillet/QuilletProgram.h"

#include "agents/quillet/SigObjects.h"
#include "agents/quillet/SigResult.h"
#include "agents/quillet/SigStatus.h"
#include "support/ProgramArguments.h"
#include "support/SlaveSender.h"
#include "support/TraceStuff.h"

#include <QApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// How long the program waits at its end for the trigger message to be sent.
constexpr int TriggerWaitMs = 5000;

} // namespace

int QuilletProgram(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Taken before the application object strips the arguments it knows.
    std::vector<std::string> args;
    if (std::optional<int> code = ReadProgramArguments(
            {"quillet",
             "Takes one signature on the pad for the engine. The arguments, joined with blanks, are the\n"
             "request's tagged pairs (SIG_ID=<...> ... RESULTFILE=<...>).",
             {{"<pairs>...", "The request's tagged pairs."}}},
            ArgumentsOf(argc, argv), args))
        return *code;
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    int code = 0;
    {
        std::unique_ptr<TfrmSigStatus> status;
        try {
            status = std::make_unique<TfrmSigStatus>(args);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "quillet: %s\n", e.what());
            WriteResultWord(RequestResultFile(args), "FAILED");
            return 1;
        }
        // Every way out answers the engine at once.
        if (!status->Armed()) {
            status->WriteResult("FAILED");
            return status->StartupError().empty() ? 0 : 1;
        }
        status->show();

        std::unique_ptr<TfrmSigObjects> objects;
        try {
            objects = std::make_unique<TfrmSigObjects>();
        } catch (const std::exception& e) {
            const std::string text = std::string("***Exception: ") + e.what();
            TraceWrite(text);
            status->WriteResult("FAILED");
            ShowBoundedMessage(status.get(), text);
            return 1;
        }
        status->SetSigObjects(objects.get());
        QObject::connect(status.get(), &TfrmSigStatus::Finished, &app, &QCoreApplication::quit,
                         Qt::QueuedConnection);
        app.exec();
        if (!status->WaitForCapture(5000))
            std::_Exit(1);
        status->WriteResult("FAILED");
    }
    // The trigger message is waited for, a bounded while; one still on its way after that must not
    // see the process tear down what it uses.
    if (!TSlaveSender::WaitForAll(TriggerWaitMs)) {
        TraceWrite("***Error: the trigger message was still being sent; it is dropped.");
        std::_Exit(code);
    }
    return code;
}
