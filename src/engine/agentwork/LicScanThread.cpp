// GET on an ID scanner: the scanned image through the ID-scanner agent.
#include "engine/agentwork/LicThreads.h"

#include "engine/agentwork/LicWork.h"

using namespace LicWork;

TLicScanThread::TLicScanThread(TEngineState& Engine, TEncoder& Device, TIdScanner& TheScanner,
                               THostConnectionPtr Socket)
    : TLicThreadBase(Engine, std::move(Socket), claimKeyOf(Device)), Scanner(TheScanner) {}

bool TLicScanThread::CreateOn(TEngineState& Engine, TEncoder& Device, THostConnectionPtr Socket) {
    TIdScanner* scanner = Device.AsIdScanner();
    if (!scanner)
        return false;
    Start(std::unique_ptr<TLicThreadBase>(new TLicScanThread(Engine, Device, *scanner, std::move(Socket))),
          "the ID scan");
    return true;
}

void TLicScanThread::Execute() {
    try {
        ThreadTrace("Entering TLicScanThread.Execute");
        ThreadTrace("Last Scan at " + hhmmss(ScanTimeCaptured(Scanner)));
        if (fresh(ScanTimeCaptured(Scanner))) {
            ThreadTrace("Sending old image.");
            Scanner.SendImage(MySocket);
            Replied();
        } else {
            ThreadTrace("Performing new scan.");
            Scanner.ScanLines().clear();
            forgetCapture(Scanner);
            const std::string dir = GetTempDir();
            if (dir.empty())
                throw std::runtime_error("no private exchange folder");
            const std::string image = dir + ScanImageFile;
            // A file left from an earlier scan must never be sent as this one.
            if (!removeFile(image))
                throw std::runtime_error("could not delete " + image);

            TAgentRun run;
            if (StartAgent("tessaro", {image, "NOOCR"}, run)) {
                if (!run.WaitForEnd(Waits.ScanProcess, ProcessPoll))
                    EndAgent(run);
                if (fileExists(image)) {
                    std::string error;
                    const bool loaded = loadScan(image, Scanner.ScanImage(), error);
                    removeFile(image);
                    if (loaded) {
                        ThreadTrace("Image loaded.");
                        setTimeCaptured(Scanner, QDateTime::currentDateTime());
                        Scanner.SendImage(MySocket);
                        Replied();
                    } else {
                        ThreadTrace("***Error: the scanned image cannot be used: " + error);
                        Send(ImageEndReply());
                    }
                } else {
                    // No document in the agent's time, or the person cancelled: the host is told
                    // that no image comes rather than left waiting for one.
                    ThreadTrace("No image scanned; sending EOF!.");
                    Send(ImageEndReply());
                }
            } else {
                FailUnlessReplied();
            }
        }
    } catch (...) {
        ThreadTrace("***Error: " + errorText(std::current_exception()));
        FailUnlessReplied();
    }
    ReleaseSocket();
    Nap(EndPause);
    ThreadTrace("Thread terminating.");
}
