// READ: a licence or ID read from a card reader, the E-Seek agent or the ID-scanner agent.
#include "engine/agentwork/LicThreads.h"

#include "engine/agentwork/LicWork.h"

using namespace LicWork;

TLicReadThread::TLicReadThread(TEngineState& Engine, TEncoder& Encoder, THostConnectionPtr Socket,
                               int EncoderIndex)
    : TLicThreadBase(Engine, std::move(Socket), claimKeyOf(Encoder)), fEncoderIndex(EncoderIndex),
      AgentNumber(EncoderIndex), MyEncoder(Encoder) {}

std::uint64_t TLicReadThread::Create(TEngineState& Engine, TEncoder& Encoder, THostConnectionPtr Socket,
                                     int EncoderIndex) {
    std::unique_ptr<TLicReadThread> worker(
        new TLicReadThread(Engine, Encoder, std::move(Socket), EncoderIndex));
    if (Encoder.AsAgentLicenceReader())
        worker->AgentNumber = sectionLessOne(Engine, EncoderIndex);
    return Start(std::move(worker), "the licence read");
}

void TLicReadThread::SendResults(const std::string& Track1, const std::string& Track2,
                                 const std::string& Track3, const THostConnectionPtr& Socket) {
    std::vector<std::string> names, values;
    ParseMagstripeDL(names, values, Track1, Track2, Track3);
    // A card that gave no licence number is no licence read, whatever else it gave.
    if (!HoldsLicenceNumber(names, values)) {
        ThreadTrace("No licence number; sending EOF.");
        if (Socket)
            Socket->Send(ReadEndReply());
        return;
    }
    ThreadTrace("Sending the licence fields.");
    if (Socket)
        Socket->Send(FieldListText(names, values));
}

void TLicReadThread::Execute() {
    ThreadTrace("Entering Execute");
    TDriverCardReader* const reader = MyEncoder.AsDriverCardReader();
    TAgentLicenceReader* const licenceAgent = MyEncoder.AsAgentLicenceReader();
    TIdScanner* const scanner = MyEncoder.AsIdScanner();
    bool opened = false;

    try {
        if (reader) {
            ThreadTrace("Reader is IS380");
            reader->OpenForRead();
            opened = true;
            CardPath(reader);
        } else if (licenceAgent || scanner) {
            try {
                if (licenceAgent)
                    EseekPath(*licenceAgent);
                else
                    ScanShellPath(*scanner);
            } catch (...) {
                ThreadTrace("***Error: " + errorText(std::current_exception()));
                FailUnlessReplied();
            }
            return;
        } else {
            switch (MyEncoder.ReadRoad()) {
            case TReadRoad::SerialCard:
                ThreadTrace("Reader is Neuron");
                CardPath(nullptr);
                break;
            case TReadRoad::Card:
                CardPath(nullptr);
                break;
            case TReadRoad::None:
                break;
            }
        }
    } catch (...) {
        // Licence data that cannot be decoded ends here too: the host is told there are no fields.
        ThreadTrace("***Error: " + errorText(std::current_exception()));
        FailUnlessReplied();
    }
    ReleaseSocket();

    if (opened && reader) {
        try {
            ThreadTrace("Ejecting card.");
            MyEncoder.EjectCard();
        } catch (...) {
            ThreadTrace("***Error: " + errorText(std::current_exception()));
        }
    }
    Nap(EndPause);
    try {
        if (reader) {
            if (opened) {
                ThreadTrace("Closing device.");
                MyEncoder.CloseDevice();
            }
        } else {
            MyEncoder.CloseDevice();
        }
    } catch (...) {
        ThreadTrace("***Error closing device: " + errorText(std::current_exception()));
    }
    ThreadTrace("Thread terminating.");
}

void TLicReadThread::CardPath(TDriverCardReader* Reader) {
    const TReadRoad road = MyEncoder.ReadRoad();
    // The serial reader reads all three tracks itself and reports while it is busy.
    const bool serial = road == TReadRoad::SerialCard;
    if (road == TReadRoad::Card)
        ThreadTrace("Reader is IDTech");

    // Tracks of an earlier card must never answer this read. The serial reader clears its own when
    // the read starts, under its lock: a card write may still hold it, with its image in track 2.
    // The read's waits are its own (Waits): the device's Retries and Timeout, which a card write
    // reads, stay as they are.
    if (!serial) {
        MyEncoder.SetTrack1("");
        MyEncoder.SetTrack2("");
        MyEncoder.SetTrack3("");
    }
    MyEncoder.EjectCard();

    auto until = Clock::now() + Waits.Card;
    while (MyEncoder.CardInserted() && Clock::now() < until)
        Nap(CardPoll);

    MyEncoder.ReadLicenceTracks();
    until = Clock::now() + Waits.Card;

    if (serial) {
        while (MyEncoder.Encoding() && Clock::now() < until)
            Nap(CardPoll);
    }
    if (Reader) {
        bool in = Reader->AllTheWayIn();
        while (!in && Clock::now() < until) {
            Nap(CardPoll);
            in = Reader->AllTheWayIn();
        }
        // Taken while the card is still in the reader: the reader gives no tracks once it is out.
        if (in)
            Reader->FetchTracks();
        Nap(SettleBeforeEject);
        MyEncoder.EjectCard();
        while (MyEncoder.CardInserted() && Clock::now() < until)
            Nap(CardPoll);
    }

    const std::string track2 = MyEncoder.Track2();
    const std::string track1 = MyEncoder.Track1();
    const std::string track3 = MyEncoder.Track3();

    if (!MySocket) {
        Replied();
        return;
    }
    if (!track1.empty()) {
        SendResults(track1, track2, track3, MySocket);
    } else {
        ThreadTrace("No track 1; sending EOF.");
        MySocket->Send(ReadEndReply());
    }
    Replied();
}

void TLicReadThread::EseekPath(TAgentLicenceReader& Reader) {
    ThreadTrace("Reader is ESeek");
    const std::string dir = GetTempDir();
    if (dir.empty()) {
        ThreadTrace("***Error: no private exchange folder.");
        FailUnlessReplied();
        return;
    }
    const std::string text = dir + ScanTextFile;

    ThreadTrace("Deleting file...");
    if (!removeFile(text) || fileExists(text)) {
        // A file that stays could be an earlier licence's fields.
        ThreadTrace("COULD NOT DELETE FILE!!!");
        FailUnlessReplied();
        return;
    }
    ThreadTrace("Deleted.");

    ThreadTrace("Executing pelvana.exe");
    TAgentRun run;
    if (!StartAgent("pelvana", {std::to_string(AgentNumber), text}, run)) {
        FailUnlessReplied();
        return;
    }
    if (!run.WaitForEnd(Waits.EseekProcess, ProcessPoll))
        EndAgent(run);

    std::string content;
    if (!readWhole(text, content)) {
        ThreadTrace("***Timeout while waiting for results.");
        FailUnlessReplied();
        ThreadTrace("Done.");
        return;
    }
    ThreadTrace("Preparing results");
    Reader.TakeFields(splitLines(content));
    ThreadTrace("Closing and deleting file");
    removeFile(text);
    ThreadTrace("Sending results");
    Reader.SendFields(MySocket);
    Replied();
    ReleaseSocket();
    ThreadTrace("Done.");
}

void TLicReadThread::ScanShellPath(TIdScanner& Scanner) {
    ThreadTrace("Reader is ScanShell");
    ThreadTrace("Last Scan at " + hhmmss(ScanTimeCaptured(Scanner)));
    if (fresh(ScanTimeCaptured(Scanner)) && !Scanner.ScanLines().empty()) {
        ThreadTrace("Sending the last scan's fields.");
        Scanner.SendFields(MySocket);
        Replied();
        return;
    }

    const std::string dir = GetTempDir();
    if (dir.empty()) {
        ThreadTrace("***Error: no private exchange folder.");
        FailUnlessReplied();
        return;
    }
    const std::string image = dir + ScanImageFile;
    const std::string text = dir + ScanTextFile;

    ThreadTrace("Deleting file...");
    // Files left from an earlier scan must never be taken for this one.
    if (!removeFile(text) || fileExists(text) || !removeFile(image)) {
        ThreadTrace("COULD NOT DELETE FILE!!!");
        FailUnlessReplied();
        return;
    }
    // Fields and the capture of an earlier person are not an answer to this request, nor to a GET
    // that follows it.
    Scanner.ScanLines().clear();
    forgetCapture(Scanner);

    TAgentRun run;
    if (!StartAgent("tessaro", {image, text, std::to_string(Scanner.ScanRegion())}, run)) {
        FailUnlessReplied();
        return;
    }
    // The agent writes the text file after the image: the scan is complete once it is there. An
    // agent that ends without it has failed, and the host is answered at once.
    if (!run.WaitForFile(text, Waits.ScanText, FilePoll))
        EndAgent(run);

    std::string content;
    if (fileExists(text) && readWhole(text, content)) {
        Scanner.ScanLines() = splitLines(content);
        ThreadTrace("OCR data found.");
    }
    removeFile(text);

    bool captured = false;
    if (fileExists(image)) {
        std::string error;
        if (loadScan(image, Scanner.ScanImage(), error)) {
            captured = true;
            ThreadTrace("Image loaded; time stamp.");
            setTimeCaptured(Scanner, QDateTime::currentDateTime());
        } else {
            ThreadTrace("***Error: the scanned image cannot be used: " + error);
        }
        removeFile(image);
    }

    Scanner.SendFields(MySocket);
    Replied();
    // Fields outlive the request only together with their image, as one scan to reuse.
    if (!captured)
        Scanner.ScanLines().clear();
}
