#include "OndrelProgram.h"

#include "Locations.h"
#include "OndrelMain.h"
#include "TraceStuff.h"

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
    if (n == 0 || n > 9)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (Arg[i] < '0' || Arg[i] > '9')
            return false;
    return true;
}

int OndrelProgram(int argc, char** argv, const std::function<void(TForm1&)>& Prepare) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fprintf(stderr, "usage: ondrel <reader number>\n");
        return 2;
    }
    if (!ValidReaderNumber(argv[1])) {
        std::fprintf(stderr, "ondrel: the reader number must be decimal digits\n");
        return 2;
    }
    const std::string number = argv[1];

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
    if (!form.Finished())
        app.exec();
    return form.ResultWritten() ? 0 : 1;
}
