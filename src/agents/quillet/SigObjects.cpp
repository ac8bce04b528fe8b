/*
 * Builds the hidden form: a Tahoma 11 pixel font, the drawn sprite sheet, and the pad control made
 * through functions resolved from SigPlusLibrary; construction throws when no control comes back.
 */
#include "agents/quillet/SigObjects.h"

#include "agents/quillet/SigPicture.h"

#include <stdexcept>

TfrmSigObjects::TfrmSigObjects() {
    setObjectName("frmSigObjects");
    QFont f("Tahoma");
    f.setPixelSize(11);
    setFont(f);
    Image1 = DrawSpriteSheet();

    library = std::make_unique<TDriverLibrary>(SigPlusLibrary);
    auto create = library->ResolveAs<SigPlusCreateFn>(SigPlusCreateSymbol);
    destroy = library->ResolveAs<SigPlusDestroyFn>(SigPlusDestroySymbol);
    char error[512] = "";
    SigPlus1 = create(error, sizeof error);
    if (!SigPlus1)
        throw std::runtime_error(std::string("Could not create the signature pad control: ") +
                                 (*error ? error : "no reason given"));
}

TfrmSigObjects::~TfrmSigObjects() {
    // The body runs before library is released, so destroy still points into a loaded library.
    if (SigPlus1 && destroy)
        destroy(SigPlus1);
}
