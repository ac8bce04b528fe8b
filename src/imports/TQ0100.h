#pragma once
// The coin-hopper control, as the vendor library libtq0100.so exports it: an abstract control made
// and freed by two C entry points. Hoppers are numbered from 0; amounts are whole cents.
#include <cstddef>
#include <cstdint>
#include <string>

// Result codes of the control's operations.
enum TQ0100Result : std::int32_t {
    tqOK = 0,           // done
    tqShortPaid = 1,    // DispenseByAmount paid less than asked: the hoppers could not make it up
    tqNotOpen = 2,      // the connection to the hoppers could not be opened
    tqBadHopper = 3,    // no such hopper
    tqBadArgument = 4,  // an argument out of range (negative amount, unknown protocol)
    tqHardwareFault = 5 // the hoppers reported a fault; nothing was paid
};

class ITQ0100 {
public:
    // Property CommunicationChannel (written): true for a serial connection.
    virtual void SetCommunicationChannel(bool serial) = 0;
    // 0 for a serial connection, 2 otherwise.
    virtual std::int32_t SetProtocol(std::int16_t protocol) = 0;
    // Property CommBaud (written): 0 = 1200, 1 = 2400, 2 = 4800, 3 = 9600, 4 = 19200, 5 = 38400.
    virtual void SetCommBaud(std::int16_t code) = 0;
    virtual std::int32_t ClearSensorStatus() = 0;
    virtual std::int32_t ClearMachineStatus() = 0;
    // "<model>=<d0>-<d1>-...": the hoppers' denominations in whole cents, in hopper order.
    virtual std::int32_t GetBinConfiguration(std::string& config) = 0;
    // The hopper's cumulative number of coins paid out since the last ClearColumnHistory.
    virtual std::int32_t GetBinHistory(std::int16_t hopper, std::int32_t& count) = 0;
    // Pays coins worth the amount; returns when done.
    virtual std::int32_t DispenseByAmount(std::int32_t cents) = 0;
    // Starts every hopper's cumulative count again from 0.
    virtual std::int32_t ClearColumnHistory() = 0;

protected:
    ~ITQ0100() = default; // freed through tq0100_destroy only
};

extern "C" {
// Creates a control; nullptr on failure, with a NUL-terminated reason written into error (when it
// is not null and errorSize > 0).
ITQ0100* tq0100_create(char* error, std::size_t errorSize);
void tq0100_destroy(ITQ0100* control);
}

using TQ0100CreateFn = ITQ0100* (*)(char*, std::size_t);
using TQ0100DestroyFn = void (*)(ITQ0100*);

constexpr const char* TQ0100Library = "libtq0100.so";
constexpr const char* TQ0100CreateSymbol = "tq0100_create";
constexpr const char* TQ0100DestroySymbol = "tq0100_destroy";
