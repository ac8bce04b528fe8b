// The fingerprint agent built for tests: KIOVAHUB_DACTYRA_TEST_PRESS ("grab", "skip" or "cancel")
// presses that button once, as soon as the live image first runs.
#include "agents/dactyra/DactyraMain.h"
#include "agents/dactyra/DactyraProgram.h"

#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <memory>

namespace {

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

int main(int argc, char** argv) {
    const char* press = std::getenv("KIOVAHUB_DACTYRA_TEST_PRESS");
    return DactyraProgram(argc, argv, [press](TForm2& form) {
        if (press)
            PressWhenLive(form, QString::fromLatin1(press));
    });
}
