#pragma once
// The one table of what a piece of a host's input can be, in the order the input is looked at, each
// row with what carries it out. The command processor cuts the pieces from a connection's input (how
// each kind is found stands beside its kind below) and hands each to its row's handler, a command
// read once (ReadHostCommand). Adding a command touches its row and its handler.
#include "engine/host/HostCommand.h"
#include "support/HostConnection.h"

#include <span>
#include <string>

class TEncoder;
struct TEngineState;

enum class THostInputKind {
    WholeInput,   // the whole input is the row's name (not the rest of one); looked at on any device
    Track,        // the general path from here on: a track, ";" ... "?"
    ReadRequest,  // "READ" CR LF
    Word,         // a "!"-ended command whose first word is the row's name
    Pair,         // a "!"-ended command holding a pair of the row's name, whatever its first word
    ImageRequest, // a text holding "GET" and an empty line (CR LF CR LF)
};

// Where a piece is carried out. Input is what is left of the connection's input; the kinds that take
// all of it have taken it before their handler runs. Device is null for the whole-input rows, which are
// looked at before the device is.
struct THostInputAt {
    TEngineState& Engine;
    const THostConnectionPtr& Connection;
    std::string& Input;
    TEncoder* Device;
    int DeviceIndex;
};

// One piece of input as its handler takes it. Place is the piece's place in its connection's replies
// (null for the whole-input rows, which are not answered; every row a command is found at gets the
// same place). Command is the command read once; for a track, Text is the track.
struct THostPiece {
    THostConnectionPtr Place;
    THostCommand Command;
};

struct THostInputRow {
    THostInputKind Kind;
    const char* Name;
    void (*Handler)(const THostInputAt& At, const THostPiece& Piece);
};

// The rows in the order the input is looked at: the command rows stand together, and a command is
// carried out at every one of them it is found at, in this order.
std::span<const THostInputRow> HostInputRows();

// The command is found at the row (a Word or Pair row).
bool CommandFoundAt(const THostInputRow& Row, const THostCommand& Command);
