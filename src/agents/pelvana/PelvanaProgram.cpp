/*
 * Runs the agent in a fixed order. It checks the arguments and resolves the result file before any
 * window exists, so refused input exits with 2 and shows nothing. It then shows one TForm4 and
 * runs the event loop until the form finishes. The exit code comes only from whether the form
 * wrote the result file.
 */
#include "agents/pelvana/PelvanaProgram.h"

#include "support/ExchangeFiles.h"

#include "agents/pelvana/eseekmain.h"
#include "support/Locations.h"
#include "support/ProgramArguments.h"

#include <QApplication>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

std::string ResultFilePath(const std::string& Arg, const std::string& ExchangeDir) {
    return ExchangeFilePath(Arg, ExchangeDir);
}

int PelvanaProgram(int argc, char** argv, const std::function<void(TForm4&)>& Prepare) {
    // Ignored so that writing to a closed pipe gives an error instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> positional;
    if (std::optional<int> code = ReadProgramArguments(
            {"pelvana",
             "Reads one licence from the E-Seek reader and writes its fields to the result file.",
             {{"<device number>", "The reader's device number: its line settings are those of Port<n+1>."},
              {"<result file>", "Where the fields go, in the private exchange folder."}}},
            ArgumentsOf(argc, argv), positional))
        return *code;
    if (positional.size() < 2) {
        std::fprintf(stderr, "usage: pelvana <device number> <result file>\n");
        return 2;
    }
    const std::string exchange = Locations::ExchangeDir();
    const std::string out = ResultFilePath(positional[1], exchange);
    if (out.empty()) {
        std::fprintf(stderr, "pelvana: %s.\n", ExchangeFileRefusal("the result file", exchange).c_str());
        return 2;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName("ESeek Reader");

    TForm4 form(positional[0], out);
    if (Prepare)
        Prepare(form);
    // Shown, it comes to the front.
    form.show();
    // A form that finished before the loop starts, such as one a Prepare ended, has already
    // closed, so the loop is not started.
    if (!form.Finished())
        app.exec();
    return form.ResultWritten() ? 0 : 1;
}
