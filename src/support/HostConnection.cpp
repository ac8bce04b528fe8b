#include "support/HostConnection.h"

#include "support/EventThread.h"
#include "support/TraceExcerpt.h"
#include "support/TraceStuff.h"

// A command's place in its connection's reply sequence. It keeps the connection, so that the input
// held back behind it is still there for its turn.
class THostConnection::TReplyPlace : public THostConnection {
public:
    TReplyPlace(std::shared_ptr<THostConnection> Of, std::uint64_t Id, TArrivalClock::time_point Arrived) {
        Owner = std::move(Of);
        PlaceId = Id;
        ArrivedAt = Arrived;
    }
    ~TReplyPlace() override { Owner->endPlace(PlaceId); }

    std::string PeerAddress() const override { return Owner->PeerAddress(); }
    bool PeerIsLoopback() const override { return Owner->PeerIsLoopback(); }

protected:
    void WriteNow(const std::string&) override {} // written by the connection itself
};

THostConnection::~THostConnection() = default;

std::string THostConnection::PeerAddress() const {
    return "";
}

bool THostConnection::PeerIsLoopback() const {
    return false;
}

void THostConnection::WriteNow(const std::string&) {}

bool THostConnection::IsClosed() const {
    return owner().closed.load();
}

namespace {

// Commands named at most in the trace of one close, and the characters shown of each: the excerpt is
// made only then, off the road of every command.
constexpr std::size_t UnansweredShown = 3;
constexpr std::size_t CommandShown = 60;

} // namespace

void THostConnection::MarkClosed(const std::string& Cause) {
    THostConnection& conn = owner();
    if (conn.closed.exchange(true))
        return;
    // What was read from the host and is not answered now never will be: the trace tells which.
    std::vector<std::string> unanswered;
    {
        std::lock_guard<std::mutex> l(conn.mu);
        for (const TPlace& p : conn.places)
            if (p.Id != 0 && (!p.Ended || !p.Items.empty()))
                unanswered.push_back(p.Command.empty() ? std::string("a command")
                                                       : TraceExcerpt(p.Command, CommandShown));
    }
    if (unanswered.empty())
        return;
    std::string list;
    for (std::size_t i = 0; i < unanswered.size() && i < UnansweredShown; ++i)
        list += (i ? "; " : "") + unanswered[i];
    if (unanswered.size() > UnansweredShown)
        list += "; and " + std::to_string(unanswered.size() - UnansweredShown) + " more";
    const std::string peer = conn.PeerAddress().empty() ? std::string("the serial host line")
                                                        : "connection from " + conn.PeerAddress();
    TraceWrite("***The " + peer + " closed" + (Cause.empty() ? std::string() : " (" + Cause + ")") +
               " with " + std::to_string(unanswered.size()) + " command(s) unanswered: " + list + ".");
}

void THostConnection::Send(const std::string& bytes) {
    Send(bytes, std::string());
}

void THostConnection::Send(const std::string& bytes, const std::string& TraceLine) {
    if (IsClosed())
        return;
    owner().queue(PlaceId, {bytes, TraceLine, false});
}

void THostConnection::Close() {
    if (IsClosed() || !owner().Closable())
        return;
    owner().queue(PlaceId, {std::string(), std::string(), true});
}

THostConnectionPtr THostConnection::TakeReplyPlace(const std::string& Command,
                                                   TArrivalClock::time_point Arrived) {
    if (Owner)
        return shared_from_this();
    THostConnection& conn = *this;
    std::uint64_t id;
    {
        std::lock_guard<std::mutex> l(conn.mu);
        id = ++conn.lastPlace;
        conn.places.push_back({id, {}, false, Command.substr(0, TraceExcerptLimit)});
        ++conn.open;
    }
    return std::make_shared<TReplyPlace>(conn.shared_from_this(), id, Arrived);
}

TArrivalClock::time_point THostConnection::Arrived() const {
    return Owner ? ArrivedAt : TArrivalClock::now();
}

bool THostConnection::RepliesPending() const {
    const THostConnection& conn = owner();
    std::lock_guard<std::mutex> l(conn.mu);
    if (conn.open > 0)
        return true;
    for (const TPlace& p : conn.places)
        if (!p.Items.empty())
            return true;
    return false;
}

bool THostConnection::InputHeld() const {
    const THostConnection& conn = owner();
    std::lock_guard<std::mutex> l(conn.mu);
    return conn.open > 0;
}

void THostConnection::queue(std::uint64_t Place, TItem Item) {
    {
        std::lock_guard<std::mutex> l(mu);
        TPlace* at = nullptr;
        if (Place != 0) {
            for (TPlace& p : places)
                if (p.Id == Place) {
                    at = &p;
                    break;
                }
        }
        // The connection's own sends, and a place that has already gone out whole, queue at the end.
        if (!at) {
            if (places.empty() || !places.back().Ended || places.back().Id != 0)
                places.push_back({0, {}, true, {}});
            at = &places.back();
        }
        at->Items.push_back(std::move(Item));
    }
    flushSoon();
}

void THostConnection::endPlace(std::uint64_t Place) {
    {
        std::lock_guard<std::mutex> l(mu);
        for (TPlace& p : places)
            if (p.Id == Place && !p.Ended) {
                p.Ended = true;
                --open;
                break;
            }
    }
    // A connection that has gone has nothing more to write or to take in, and the handlers set on it
    // may have gone with the engine that set them: a place let go after that (as late as the stop's
    // end) ends there.
    if (closed.load())
        return;
    const bool fresh = !OnEventThread();
    std::weak_ptr<THostConnection> self = weak_from_this();
    auto released = [self] {
        auto conn = self.lock();
        if (!conn || conn->closed.load())
            return;
        conn->flush();
        if (conn->OnReleased && !conn->InputHeld())
            conn->OnReleased();
    };
    if (fresh) {
        // A fresh event on the event thread: the input may be taken at once.
        PostToEventThread(std::move(released));
        return;
    }
    flush();
    // Not from inside whatever ended the place: the command processor may be running right now.
    if (OnReleased && !InputHeld())
        PostToEventThread(std::move(released));
}

void THostConnection::flushSoon() {
    if (OnEventThread()) {
        flush();
        return;
    }
    std::weak_ptr<THostConnection> self = weak_from_this();
    PostToEventThread([self] {
        if (auto conn = self.lock())
            conn->flush();
    });
}

void THostConnection::flush() {
    // A write that leads back here (a close that ends a place) leaves the rest to the loop below.
    if (flushing)
        return;
    flushing = true;
    struct TDone {
        bool& Flag;
        ~TDone() { Flag = false; }
    } done{flushing};
    for (;;) {
        TItem item;
        {
            std::lock_guard<std::mutex> l(mu);
            while (!places.empty() && places.front().Items.empty() && places.front().Ended)
                places.pop_front();
            if (places.empty() || places.front().Items.empty())
                break;
            std::vector<TItem>& items = places.front().Items;
            item = std::move(items.front());
            items.erase(items.begin());
        }
        if (closed.load())
            continue;
        if (!item.TraceLine.empty())
            TraceWrite(item.TraceLine);
        // What the host is sent is never seen before the lines that led to it.
        TraceWriteHeldLines();
        if (item.Close) {
            CloseNow();
            MarkClosed("closed by the engine");
        } else {
            WriteNow(item.Bytes);
        }
    }
}
