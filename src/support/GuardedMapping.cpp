/*
 * Keeps a fixed table of eight slots for live guarded mappings, which a SIGBUS handler reads; the
 * first Map installs that handler once for the process. When a fault address falls inside a slot's
 * range, the handler maps a private anonymous page of the same protection over the faulting page.
 * It then marks the slot lost, and the access is retried against zeros. Any other SIGBUS goes to
 * the previous handler. TGuardedMapping claims a slot by compare-and-swap. It publishes base only
 * after its mapping exists and clears base before unmapping.
 */
#include "support/GuardedMapping.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// What the handler may read: plain atomics in static storage, no allocation.
struct Slot {
    // Claimed by compare-and-swap in Map, so two mappings cannot claim the same slot.
    std::atomic<bool> used{false};
    std::atomic<char*> base{nullptr};
    std::atomic<std::size_t> length{0};
    std::atomic<int> prot{0};
    // Set by the handler; cleared by TakeLost and by each successful Map.
    std::atomic<bool> lost{false};
};

// With every slot in use, Map returns false.
constexpr int SlotCount = 8;
Slot slotTable[SlotCount];

// Replaced by the system's page size in Install; the handler rounds fault addresses down with it.
std::uintptr_t pageSize = 4096;
struct sigaction previous;
std::once_flag installed;

// The handler that was there before, or the default action.
void PassOn(int sig, siginfo_t* info, void* context) {
    const bool sent = info == nullptr || info->si_code <= 0; // by kill() or raise(), not by an access
    // An ignored SIGBUS stays ignored only when it was sent; for a real fault, returning would run
    // the same access again.
    if (previous.sa_handler == SIG_IGN && sent)
        return;
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        if (previous.sa_flags & SA_SIGINFO)
            previous.sa_sigaction(sig, info, context);
        else
            previous.sa_handler(sig);
        return;
    }
    // With no handler of its own to pass to, SIGBUS gets its default action back.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGBUS, &dfl, nullptr);
    // A faulting access runs again on return and ends the process where it was; a sent one is sent again.
    if (sent)
        ::raise(sig);
}

void OnBusError(int sig, siginfo_t* info, void* context) {
    // errno is saved because the mmap call in the handler may change it under the interrupted
    // code.
    const int savedErrno = errno;
    if (info != nullptr && info->si_code > 0) {
        const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
        for (Slot& s : slotTable) {
            const auto base = reinterpret_cast<std::uintptr_t>(s.base.load(std::memory_order_acquire));
            // Subtracting before comparing avoids overflow in base + length; for example, base
            // 0x1000 with length 0x2000 covers 0x1000 through 0x2FFF.
            if (base == 0 || addr < base || addr - base >= s.length.load(std::memory_order_relaxed))
                continue;
            // The page size is a power of two, so the mask rounds down to the page start; for
            // example, with 4096, 0x1A34 becomes 0x1000.
            void* page = reinterpret_cast<void*>(addr & ~(pageSize - 1));
            if (::mmap(page, pageSize, s.prot.load(std::memory_order_relaxed),
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
                break;
            s.lost.store(true, std::memory_order_relaxed);
            errno = savedErrno;
            return;
        }
    }
    errno = savedErrno;
    PassOn(sig, info, context);
}

void Install() {
    pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction sa = {};
    sa.sa_sigaction = OnBusError;
    // SA_ONSTACK runs the handler on the thread's alternate signal stack when one is set.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &previous);
}

} // namespace

bool TGuardedMapping::Map(int Fd, off_t Offset, std::size_t Length, bool Writable) {
    std::call_once(installed, Install);
    const int prot = Writable ? PROT_READ | PROT_WRITE : PROT_READ;
    // The same length and protection allow a map over the old range with MAP_FIXED, so base never
    // goes null between the two mappings.
    if (data && Length == length && slotTable[slot].prot.load() == prot) {
        // In place: the address stays valid for the handler throughout.
        void* p = ::mmap(data, length, prot, MAP_SHARED | MAP_FIXED, Fd, Offset);
        if (p != MAP_FAILED) {
            slotTable[slot].lost.store(false);
            return true;
        }
    }
    // Otherwise the old mapping and its slot are released before a slot is sought, so a remap
    // never needs two slots.
    Unmap();
    int free = -1;
    for (int i = 0; i < SlotCount && free < 0; ++i) {
        bool expected = false;
        if (slotTable[i].used.compare_exchange_strong(expected, true))
            free = i;
    }
    if (free < 0)
        return false;
    void* p = ::mmap(nullptr, Length, prot, MAP_SHARED, Fd, Offset);
    if (p == MAP_FAILED) {
        slotTable[free].used.store(false);
        return false;
    }
    slot = free;
    data = static_cast<char*>(p);
    length = Length;
    slotTable[slot].length.store(Length);
    slotTable[slot].prot.store(prot);
    slotTable[slot].lost.store(false);
    // base is stored last, with release order, so a handler that loads it with acquire order
    // already sees length and prot.
    slotTable[slot].base.store(data, std::memory_order_release);
    return true;
}

void TGuardedMapping::Unmap() {
    if (!data)
        return;
    // base is cleared before munmap, so a fault in between falls outside every slot.
    slotTable[slot].base.store(nullptr, std::memory_order_release);
    ::munmap(data, length);
    slotTable[slot].used.store(false);
    slot = -1;
    data = nullptr;
    length = 0;
}

bool TGuardedMapping::TakeLost() {
    // The handler runs on the thread whose access faulted: the owner's, under the owner's lock.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // The relaxed load avoids a write in the usual case, and the exchange clears the flag so that
    // each loss is reported once.
    return data && slotTable[slot].lost.load(std::memory_order_relaxed) &&
           slotTable[slot].lost.exchange(false);
}
