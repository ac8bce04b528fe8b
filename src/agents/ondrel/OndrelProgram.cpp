#include "OndrelProgram.h"

#include "Locations.h"
#include "OndrelMain.h"
#include "TraceStuff.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

// For the tests only: KIOVAHUB_ONDREL_TEST_KEYS holds text that is typed into the window as a reader
// would type it, one key per character, a line feed standing for Enter.
void TypeTestKeys(TForm1& form, const QString& text) {
    for (QChar c : text) {
        int key = c.unicode();
        QString typed(c);
        if (c == '\n' || c == '\r') {
            key = Qt::Key_Return;
            typed = "\r";
        } else if (c >= 'a' && c <= 'z') {
            key = c.toUpper().unicode();
        }
        QCoreApplication::postEvent(&form, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, typed));
        QCoreApplication::postEvent(&form, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, typed));
    }
}

} // namespace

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

int OndrelProgram(int argc, char** argv) {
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
    if (const char* keys = std::getenv("KIOVAHUB_ONDREL_TEST_KEYS"))
        QTimer::singleShot(0, &form, [&form, text = QString::fromLatin1(keys)] { TypeTestKeys(form, text); });
    if (!form.Finished())
        app.exec();
    return form.ResultWritten() ? 0 : 1;
}
