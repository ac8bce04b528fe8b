#pragma once
// One-way messages to the camera server: capture requests and forwarded "MAP" commands. Each goes
// over a connection of its own through a fire-and-forget sender; no reply is read. Values placed into
// a message are checked first, and a message with a refused value is not sent.
#include "support/Money.h"

#include <string>

// Receipt number of a track-2 value code: its characters 8-13 (the ticket's 6 characters). A code
// without its start sentinel is taken from character 7.
std::string SnaporaReceiptFromTrack(const std::string& ValueCode);

// Receipt number with secure barcodes: the ticket's last 6 characters, zero-padded to 6, then "0000".
std::string SnaporaSecureReceipt(const std::string& Ticket);

// The amount as a decimal number with "." and no trailing zeros ("12.5", "12", "0.0001").
std::string FormatSnaporaAmount(TMoney Amount);

// Capture on encode, for a device whose camera link asks for capture: "capture camera_name=<...>
// receipt_nbr=<...>amount=<...>!" to Addr:Port. With the address, a port above 0 or the camera name
// missing it traces "No Snapora capture due to missing config params." and sends nothing; a camera
// name holding any of < > { } ! or a receipt number that is not all digits is refused and traced.
// Traces "Sending capture message to Snapora." when it sends. True when the message was handed to
// a sender.
bool SendSnaporaCapture(const std::string& Addr, int Port, const std::string& CamName,
                        const std::string& Receipt, TMoney Amount);

// Capture for a host's track that failed verification: TrackData is the track without its
// sentinels; the receipt number is its characters 7-12. Sent only when the address, a port above 0
// and the camera name are all set (silently skipped otherwise); refused values as above, traced
// without any track content.
bool SendSnaporaTrackCapture(const std::string& Addr, int Port, const std::string& CamName,
                             const std::string& TrackData);

// Forwards a host's "MAP" command: the command trimmed plus "!", unchanged otherwise. Traces
// "Calling snapora with " and the text sent. A command holding "!" itself is refused (it would reach
// the server as more than one request).
bool ForwardSnaporaMap(const std::string& Addr, int Port, const std::string& Command);
