#include "TessaroProgram.h"

#include "scanshellmain.h"

#include <QApplication>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A test's replacement of a limit, or Default when it is not set or not a positive number.
std::chrono::milliseconds TestLimit(const char* Name, std::chrono::milliseconds Default) {
    const char* text = std::getenv(Name);
    if (!text || !*text)
        return Default;
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (*end != '\0' || ms <= 0)
        return Default;
    return std::chrono::milliseconds(ms);
}

} // namespace

int TessaroProgram(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // After the application has taken its own options out of argv.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);

    TForm4 form(args);
    form.SetPaperLimit(TestLimit("KIOVAHUB_TESSARO_TEST_PAPER_LIMIT", TForm4::PaperLimit));
    form.StartHangGuard(TestLimit("KIOVAHUB_TESSARO_TEST_HANG_LIMIT", TForm4::HangLimit));
    QObject::connect(&form, &TForm4::Done, &app, [](int code) { QCoreApplication::exit(code); });
    form.show();
    if (form.Finished())
        return form.ExitCode();
    return QApplication::exec();
}
