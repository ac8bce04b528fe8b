// KiovaHubConfig: the technician's settings editor for the engine.
#include "config/kiovahubconfigmain.h"

#include "support/ProgramArguments.h"

#include <QApplication>
#include <csignal>

int main(int argc, char** argv) {
    // SIGPIPE is ignored so that a write to a closed pipe or socket gives an error return instead
    // of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> positional;
    // When the argument reader returns a code, the program exits with it before Qt or any window
    // is created; an empty optional goes on to the settings form.
    if (std::optional<int> code = ReadProgramArguments(
            {"kiovahubconfig",
             "Edits the kiosk's settings, restarts the engines and installs the service.",
             {}},
            ArgumentsOf(argc, argv), positional))
        return *code;
    QApplication app(argc, argv);
    TfrmKiovaConfig form;
    form.show();
    return app.exec();
}
