/*
 * Prints receipts one at a time. QueueReceipt appends to a shared queue and starts a worker only
 * when none is draining it, and that worker prints until takeNext finds the queue empty.
 */
#include "EngineState.h"
#include "Receipt.h"
#include "Workers.h"

#include <deque>
#include <mutex>
#include <system_error>

namespace {

std::mutex lock;
std::deque<TReceiptValues> queued;
bool printing = false;  // a worker is draining the queue

// Takes the next receipt, or ends the worker's turn when none is left.
bool takeNext(TReceiptValues& Next) {
    std::lock_guard<std::mutex> hold(lock);
    if (queued.empty()) {
        // The flag is cleared under the same lock QueueReceipt takes, so a receipt queued at this
        // moment starts a new worker instead of being stranded.
        printing = false;
        return false;
    }
    Next = std::move(queued.front());
    queued.pop_front();
    return true;
}

}  // namespace

void QueueReceipt(const TReceiptValues& Values) {
    {
        std::lock_guard<std::mutex> hold(lock);
        queued.push_back(Values);
        if (printing)
            return;
        printing = true;
    }
    try {
        Workers::Start("receipt printer", [] {
            TReceiptValues next;
            while (takeNext(next))
                PrintReceipt(next);
        });
    } catch (const std::system_error& e) {
        // When no worker can start, the whole queue is dropped, not just this receipt. The flag is
        // also cleared so that the next receipt tries again.
        std::size_t dropped = 0;
        {
            std::lock_guard<std::mutex> hold(lock);
            dropped = queued.size();
            queued.clear();
            printing = false;
        }
        TraceDev("Error: " + std::to_string(dropped) + " receipt(s) not printed: " + e.what());
    }
}
