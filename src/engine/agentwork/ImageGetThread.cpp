// The frame of the two "GET" workers, around their requests.
#include "engine/agentwork/LicThreads.h"

#include "engine/agentwork/LicWork.h"

using namespace LicWork;

template <class Role>
TImageGetThread<Role>::TImageGetThread(TEngineState& Engine, TEncoder& Device, Role& TheScanner,
                                       THostConnectionPtr Socket)
    : TLicThreadBase(Engine, std::move(Socket), claimKeyOf(Device)), Scanner(TheScanner) {}

// False, with nothing started or sent, when the device takes no scanner of this role; true means
// Start was called, even if it then refused a busy device with the failure reply.
template <class Role>
bool TImageGetThread<Role>::CreateOn(TEngineState& Engine, TEncoder& Device, THostConnectionPtr Socket) {
    Role* scanner = RoleOf(Device);
    if (!scanner)
        return false;
    Start(std::unique_ptr<TLicThreadBase>(new TImageGetThread(Engine, Device, *scanner, std::move(Socket))),
          What());
    return true;
}

template <class Role> void TImageGetThread<Role>::SendLoaded(bool Loaded, const std::string& Error) {
    if (Loaded) {
        ThreadTrace("Image loaded.");
        Scanner.SendImage(MySocket);
        // The scanner's own reply answered the host, so only the flag is set, which keeps
        // FailUnlessReplied silent afterwards.
        Replied();
    } else {
        ThreadTrace(Error);
        Send(ImageEndReply());
    }
}

template <class Role> void TImageGetThread<Role>::Execute() {
    try {
        Get();
    } catch (...) {
        ThreadTrace("***Error: " + errorText(std::current_exception()));
        FailUnlessReplied();
    }
    ReleaseSocket();
    Nap(EndPause);
    ThreadTrace("Thread terminating.");
}

// Explicit instantiations for both roles; their specialised RoleOf, What and Get are defined in
// their own files.
template class TImageGetThread<TIdScanner>;
template class TImageGetThread<TFingerprintScanner>;
