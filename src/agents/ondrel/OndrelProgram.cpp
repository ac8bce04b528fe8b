/*
 * Checks the reader number, starts the trace and runs the card window until it finishes, then maps
 * the outcome to the exit code. No window is made unless both the argument and the exchange folder
 * check out.
 */
#include "agents/ondrel/OndrelProgram.h"

#include "agents/ondrel/OndrelMain.h"
#include "support/Locations.h"
#include "support/ProgramArguments.h"
#include "support/TraceStuff.h"

#include <QApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

bool ValidReaderNumber(const char* Arg) {
    if (!Arg)
        return false;
    const std::size_t n = std::strlen(Arg);
    // Leading zeros are kept as written, so "7" and "007" are both valid and name different files.
    if (n == 0 || n > 9)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (Arg[i] < '0' || Arg[i] > '9')
            return false;
    return true;
}

int OndrelProgram(int argc, char** argv, const std::function<void(TForm1&)>& Prepare) {
    // A write to a closed pipe then returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> positional;
    if (std::optional<int> code = ReadProgramArguments(
            {"ondrel",
             "Reads one card from the keyboard-emulating card reader into licread<n> in the private\n"
             "exchange folder.",
             {{"<reader number>", "The reader's number n (decimal digits)."}}},
            ArgumentsOf(argc, argv), positional))
        return *code;
    if (positional.empty()) {
        std::fprintf(stderr, "usage: ondrel <reader number>\n");
        return 2;
    }
    if (!ValidReaderNumber(positional[0].c_str())) {
        std::fprintf(stderr, "ondrel: the reader number must be decimal digits\n");
        return 2;
    }
    const std::string number = positional[0];

    QApplication app(argc, argv);

    try {
        StartTrace(Locations::TraceFile("rs" + number + ".txt"), Locations::ProgramPath());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ondrel: cannot start the trace: %s\n", e.what());
    }

    const std::string folder = Locations::ExchangeDir();
    if (folder.empty()) {
        TraceWrite("***No private exchange folder; no read made.");
        std::fprintf(stderr, "ondrel: the private exchange folder cannot be used\n");
        return 1;
    }

    TForm1 form(folder + "licread" + number);
    form.show();
    if (Prepare)
        Prepare(form);
    // When Prepare has already finished the read, the event loop is skipped. Otherwise closing the
    // form, the only window, ends app.exec().
    if (!form.Finished())
        app.exec();
    // An empty result, from Cancel or the time limit, still exits 0 when its file was written.
    return form.ResultWritten() ? 0 : 1;
}
