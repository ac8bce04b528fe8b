#include "engine/receipts/Receipt.h"
#include "support/TovyText.h"
#include "support/TraceStuff.h"
#include "support/Workers.h"

#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

std::mutex lock;
struct TQueued {
    TReceiptValues Values;
    TReceiptContext Context;
};
std::deque<TQueued> queued;
bool printing = false; // a worker is draining the queue
std::string current;   // the receipt number of the one being printed; "" between receipts

std::string receiptNumber(const TReceiptValues& Values) {
    for (const auto& [name, value] : Values)
        if (SameText(name, "RECEIPT_NBR"))
            return value.empty() ? std::string("(no number)") : value;
    return "(no number)";
}

// Takes the next receipt, or ends the worker's turn when none is left.
bool takeNext(TQueued& Next) {
    std::lock_guard<std::mutex> hold(lock);
    current.clear();
    if (queued.empty()) {
        printing = false;
        return false;
    }
    Next = std::move(queued.front());
    queued.pop_front();
    current = receiptNumber(Next.Values);
    return true;
}

// Drops what is queued, with a trace, when no thread can be had for it.
void dropQueued(const std::system_error& e) {
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> hold(lock);
        dropped = queued.size();
        queued.clear();
        printing = false;
        current.clear();
    }
    TraceDev("Error: " + std::to_string(dropped) + " receipt(s) not printed: " + e.what());
}

} // namespace

void QueueReceipt(const TReceiptValues& Values, const TReceiptContext& Context) {
    {
        std::lock_guard<std::mutex> hold(lock);
        queued.push_back({Values, Context});
        if (printing)
            return;
        printing = true;
    }
    try {
        // Qt frees a thread's font caches as the thread ends, after its function has returned. The
        // pages are drawn on a thread of their own that the counted worker joins, so that the count
        // drops only once they are freed and a stop never ends the program in the middle of it.
        Workers::Start("receipt printer", [] {
            try {
                std::thread pages([] {
                    TQueued next;
                    while (takeNext(next))
                        PrintReceipt(next.Values, next.Context);
                });
                pages.join();
            } catch (const std::system_error& e) {
                dropQueued(e);
            }
        });
    } catch (const std::system_error& e) {
        dropQueued(e);
    }
}

std::vector<std::string> ReceiptsNotPrinted() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> numbers;
    if (!current.empty())
        numbers.push_back(current);
    for (const TQueued& entry : queued)
        numbers.push_back(receiptNumber(entry.Values));
    return numbers;
}
