// The card-reader agent built for tests: KIOVAHUB_ONDREL_TEST_KEYS holds text that is typed into the
// window as a reader would type it, one key per character, a line feed standing for Enter.
#include "agents/ondrel/OndrelMain.h"
#include "agents/ondrel/OndrelProgram.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QTimer>
#include <cstdlib>

namespace {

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

int main(int argc, char** argv) {
    const char* keys = std::getenv("KIOVAHUB_ONDREL_TEST_KEYS");
    return OndrelProgram(argc, argv, [keys](TForm1& form) {
        if (keys)
            QTimer::singleShot(0, &form,
                               [&form, text = QString::fromLatin1(keys)] { TypeTestKeys(form, text); });
    });
}
