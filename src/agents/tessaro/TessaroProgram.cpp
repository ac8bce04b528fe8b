#include "TessaroProgram.h"

#include "scanshellmain.h"

#include <QApplication>
#include <csignal>
#include <string>
#include <vector>


int TessaroProgram(int argc, char** argv, const std::function<void(TForm4&)>& Prepare) {
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // After the application has taken its own options out of argv.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);

    TForm4 form(args);
    if (Prepare)
        Prepare(form);
    form.StartHangGuard(TForm4::HangLimit); // no second guard when Prepare started one

    QObject::connect(&form, &TForm4::Done, &app, [](int code) { QCoreApplication::exit(code); });
    form.show();
    if (form.Finished())
        return form.ExitCode();
    return QApplication::exec();
}
