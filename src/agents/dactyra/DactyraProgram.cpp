/*
 * Turns the command line into the two exchange-folder paths the fingerprint window needs, runs
 * that window in the Qt event loop, and maps its outcome to the process's exit code.
 * DactyraProgram checks the options first, then creates the QApplication and passes the positional
 * arguments, decoded as local file names, to DactyraRun. DactyraRun resolves each argument through
 * AgentFilePath and ends with code 2 before any window exists when one is refused. Otherwise it
 * builds the window, lets Prepare adjust it, shows it and waits for it to close.
 */
#include "agents/dactyra/DactyraProgram.h"

#include "support/ExchangeFiles.h"

#include "agents/dactyra/DactyraMain.h"
#include "support/Locations.h"
#include "support/ProgramArguments.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QTimer>
#include <csignal>
#include <cstdio>

std::string AgentFilePath(const std::string& Quoted, const std::string& ExchangeDir) {
    // Drops one pair of double quotes only when both ends carry one: a quoted "a.bmp" becomes
    // a.bmp, while a lone quote character is passed on unchanged.
    std::string Arg = Quoted;
    if (Arg.size() >= 2 && Arg.front() == '"' && Arg.back() == '"')
        Arg = Arg.substr(1, Arg.size() - 2);
    return ExchangeFilePath(Arg, ExchangeDir);
}

int DactyraRun(const QStringList& Args, const std::function<void(TForm2&)>& Prepare) {
    if (Args.isEmpty()) {
        // Nobody may be at the kiosk to close it: the message closes itself, and the program ends.
        QMessageBox box(QMessageBox::Information, "CrossMatch Fingerprint Capture",
                        "Please run with one parameter (filename).", QMessageBox::Ok);
        QTimer::singleShot(MessageBoxMs, &box, [&box] { box.done(QMessageBox::Ok); });
        box.exec();
        return 2;
    }
    const std::string folder = Locations::ExchangeDir();
    const std::string image = AgentFilePath(QFile::encodeName(Args[0]).toStdString(), folder);
    const std::string result =
        Args.size() > 1 ? AgentFilePath(QFile::encodeName(Args[1]).toStdString(), folder) : "";
    // An empty path means refusal; an empty result path counts only when a second argument was
    // given, since without one no result file is written.
    if (image.empty() || (Args.size() > 1 && result.empty())) {
        std::fprintf(stderr, "dactyra: %s.\n", ExchangeFileRefusal("each file argument", folder).c_str());
        return 2;
    }

    TForm2 form(image, result);
    if (Prepare)
        Prepare(form);
    form.show();
    // The loop runs only while the window is still open; the outcome is read from the window after
    // exec returns.
    if (!form.Finished())
        QApplication::exec();
    // SUCCESS, SKIP, CANCEL and TIMEOUT all give 0, and so does the close box, which leaves no
    // outcome.
    if (form.ResultFailed() || form.Outcome() == "FAILED")
        return 1;
    return 0;
}

int DactyraProgram(int argc, char** argv, const std::function<void(TForm2&)>& Prepare) {
    // A write to a closed pipe then fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> positional;
    // When the argument reader yields a code, the program ends with it before the application
    // object exists.
    if (std::optional<int> code =
            ReadProgramArguments({"dactyra",
                                  "Takes one fingerprint: saves the image to the image file and writes "
                                  "SUCCESS, SKIP or CANCEL to\n"
                                  "the result file. Files are named in the private exchange folder.",
                                  {{"<image file>", "Where the fingerprint image goes (.bmp, or .jpg)."},
                                   {"[<result file>]", "Where the result word goes."}}},
                                 ArgumentsOf(argc, argv), positional))
        return *code;
    QApplication app(argc, argv);
    QStringList args;
    for (const std::string& a : positional)
        args << QFile::decodeName(QByteArray::fromStdString(a));
    return DactyraRun(args, Prepare);
}
