#include "DactyraProgram.h"

#include "ExchangeFiles.h"

#include "DactyraMain.h"
#include "Locations.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// For the tests only: KIOVAHUB_DACTYRA_TEST_PRESS ("grab", "skip" or "cancel") presses that button
// once, as soon as the live image first runs.
void PressWhenLive(TForm2& form, const QString& which) {
    QPushButton* button = which == "grab"     ? form.btnLive
                          : which == "skip"   ? form.btnSkip
                          : which == "cancel" ? form.btnCancel
                                              : nullptr;
    if (!button)
        return;
    auto pressed = std::make_shared<bool>(false);
    QObject::connect(&form, &TForm2::LiveStarted, &form, [button, pressed] {
        if (*pressed)
            return;
        *pressed = true;
        QTimer::singleShot(0, button, [button] { button->click(); });
    });
}

} // namespace

std::string AgentFilePath(const std::string& Quoted, const std::string& ExchangeDir) {
    std::string Arg = Quoted;
    if (Arg.size() >= 2 && Arg.front() == '"' && Arg.back() == '"')
        Arg = Arg.substr(1, Arg.size() - 2);
    return ExchangeFilePath(Arg, ExchangeDir);
}

int DactyraRun(const QStringList& Args) {
    if (Args.isEmpty()) {
        QMessageBox::information(nullptr, "CrossMatch Fingerprint Capture",
                                 "Please run with one parameter (filename).");
        return 2;
    }
    const std::string folder = Locations::ExchangeDir();
    const std::string image = AgentFilePath(QFile::encodeName(Args[0]).toStdString(), folder);
    const std::string result =
        Args.size() > 1 ? AgentFilePath(QFile::encodeName(Args[1]).toStdString(), folder) : "";
    if (image.empty() || (Args.size() > 1 && result.empty())) {
        std::fprintf(
            stderr,
            "dactyra: file arguments must be plain file names (in the exchange folder) or absolute paths\n");
        return 2;
    }

    TForm2 form(image, result);
    if (const char* press = std::getenv("KIOVAHUB_DACTYRA_TEST_PRESS"))
        PressWhenLive(form, QString::fromLatin1(press));
    form.show();
    if (!form.Finished())
        QApplication::exec();
    if (form.ResultFailed() || form.Outcome() == "FAILED")
        return 1;
    return 0;
}

int DactyraProgram(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    QStringList args = QApplication::arguments();
    args.removeFirst();
    return DactyraRun(args);
}
