#pragma once
// Opening the site database on its thread: the attempts, the keys and groups read once it is open,
// and what the open found handed to the engine on the event thread (the requests that waited for it
// go on then).
#include "engine/sitedb/DBFuncs.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct TEngineState;

// What the step after an open found, handed from the database thread to the event thread.
struct TAfterOpen {
    struct TKey {
        int Index = 0; // the device's place in the engine's device list
        bool Read = false;
        std::string Key, BankCode; // never traced
    };
    bool Opened = false;
    bool Prepared = false; // AfterDBOpen ran to its end
    std::vector<TKey> Keys;
    bool GroupsRead = false;
    TATMList Groups;
};

// Database thread: checks the cards table, reads the database keys of KeyDevices (place in the device
// list, database device id), makes sure of card_seq and reads the group list into Result. Errors of
// the database layer pass to the caller, except those of the key step.
void AfterDBOpen(TCDDB& DB, const std::vector<std::pair<int, int>>& KeyDevices, TAfterOpen& Result);

// Opens the database on its thread (Attempts tries with the start-up pause after each failure but the
// last; CloseFirst drops the connection before, as the refresh does), runs AfterDBOpen, and then, on
// the event thread: takes the keys and groups found, sets the engine's open flag, sets the coin
// dispenser up the first time the database opens (service build, change setting 2), and calls Then
// with true when the database opened and AfterDBOpen ran to its end. The event thread never waits.
void OpenSiteDatabase(TEngineState& Engine, std::function<void(bool Prepared)> Then = {}, int Attempts = 1,
                      bool CloseFirst = false);
