// KiovaHubConfig: the technician's settings editor for the engine.
#include "kiovahubconfigmain.h"

#include <QApplication>
#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    TfrmKiovaConfig form;
    form.show();
    return app.exec();
}
