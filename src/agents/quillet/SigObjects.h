#pragma once
// The hidden form of the signature agent: the pad control, the sprite sheet and the font of the
// contract text. It is never shown.
#include "imports/DriverLoader.h"
#include "imports/SigPlus.h"

#include <QImage>
#include <QWidget>
#include <memory>

class TfrmSigObjects : public QWidget {
    Q_OBJECT
public:
    // Loads the pad control from libsigplus.so and makes it. Raises std::runtime_error (EDriverError
    // for the library) when there is no control.
    TfrmSigObjects();
    ~TfrmSigObjects() override;

    ISigPlus* SigPlus1 = nullptr; // the pad control
    QImage Image1;                // the sprite sheet

private:
    std::unique_ptr<TDriverLibrary> library;
    SigPlusDestroyFn destroy = nullptr;
};
