#pragma once
// Fire-and-forget TCP sender: one text message over a new connection, on a thread of its own.
// The caller gets no result and no error: the message is sent or lost. Failures are traced with the
// address, port and cause, never with the message text.
#include <istream>
#include <string>

class TSlaveSender {
public:
    // Starts a sender (one of the program's counted workers) and returns at once. IPAddress must be a dotted
    // IPv4 address; a host name is not looked up (the message is dropped). Cmd is sent byte for byte, nothing
    // added.
    //
    // Optional attachment, read before Create returns: when FileName is not empty, the file's whole
    // content (an unreadable file gives none); otherwise, when Stream is given, its whole content
    // from its start. With a non-empty attachment only the first 4 bytes of Cmd are sent, followed by
    // the attachment; a Cmd shorter than 4 bytes then sends nothing after connecting.
    static void Create(const std::string& Cmd, const std::string& IPAddress, int Port,
                       const std::string& FileName = "", std::istream* Stream = nullptr);

    // Waits until every sender started so far has ended, at most timeout_ms (< 0: no limit).
    // True when none is left running.
    static bool WaitForAll(int timeout_ms);

    // Number of senders still running.
    static int Running();

    // Limit for connecting and, separately, for sending the whole message.
    static constexpr int TimeoutMs = 30000;

    TSlaveSender() = delete;
};
