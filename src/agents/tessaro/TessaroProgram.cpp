/*
 * Runs the ID-scanner agent. It reads the arguments, makes the Qt application and the scan window,
 * and starts the window's hang guard. It then runs the event loop until the window emits Done,
 * which becomes the process's exit code.
 */
#include "agents/tessaro/TessaroProgram.h"

#include "agents/tessaro/scanshellmain.h"
#include "support/ProgramArguments.h"

#include <QApplication>
#include <csignal>
#include <string>
#include <vector>

int TessaroProgram(int argc, char** argv, const std::function<void(TForm4&)>& Prepare) {
    // Writing to a closed pipe then fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    if (std::optional<int> code = ReadProgramArguments(
            {"tessaro",
             "Scans one document for the engine: the image to the image file and, unless NOOCR, the\n"
             "recognised fields to the text file, in the private exchange folder.",
             {{"<image file>", "Where the scanned image goes."},
              {"<text file | NOOCR>", "Where the recognised fields go; NOOCR for none."},
              {"[<region>]", "0 USA (the default), 1 Canada."}}},
            ArgumentsOf(argc, argv), args))
        return *code;
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    TForm4 form(args);
    if (Prepare)
        Prepare(form);
    // The guard's deadline counts from the window's start, not from this call, so time spent in
    // Prepare counts too.
    form.StartHangGuard(TForm4::HangLimit); // no second guard when Prepare started one

    QObject::connect(&form, &TForm4::Done, &app, [](int code) { QCoreApplication::exit(code); });
    form.show();
    // An end reached before this point, for example inside Prepare, emitted Done before the
    // connection existed, so its code is returned here.
    if (form.Finished())
        return form.ExitCode();
    return QApplication::exec();
}
