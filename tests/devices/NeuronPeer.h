#pragma once
// The serial card reader/encoder's side of its link, played by a test on a SerialPeer.
#include "SerialPeer.h"

#include <string>

namespace neuron {

const char ENQ = 0x05, ACK = 0x06, EOT = 0x04, CAN = 0x18, STX = 0x02, ETX = 0x03, US = 0x1F;
const std::string AckEot{ACK, EOT};

inline std::string s(char c) {
    return std::string(1, c);
}

// A frame as the link carries it: STX, the text, ETX, and the exclusive-or of the text and the ETX.
inline std::string Frame(const std::string& text) {
    char x = ETX;
    for (char c : text)
        x = static_cast<char>(x ^ c);
    return STX + text + ETX + x;
}

// The device's side of a read up to the point where its reply is due.
inline void PlayReadUpToReply(SerialPeer& line, const std::string& command) {
    ASSERT_EQ(line.read(1), s(ENQ));
    line.write(s(ACK));
    ASSERT_EQ(line.read(Frame(command).size()), Frame(command));
    line.write(s(ACK));
    ASSERT_EQ(line.read(1), s(EOT));
    line.write(s(ENQ));
    ASSERT_EQ(line.read(1), s(ACK));
}

// The device's side of an encode up to the point where the write's reply is due. The device answers
// each set-up command with a reply of its own; the engine takes the line back with ENQ. cwcAtOnce:
// the device's input after the second set-up holds an EOT, so the write command follows at once.
inline void PlayEncodeUpToReply(SerialPeer& line, const std::string& cwcText, bool cwcAtOnce) {
    ASSERT_EQ(line.read(1), s(ENQ));
    line.write(s(ACK));
    ASSERT_EQ(line.read(Frame("CHMF").size()), Frame("CHMF"));
    line.write(s(ACK));
    ASSERT_EQ(line.read(1), s(EOT));
    line.write(s(ENQ));
    ASSERT_EQ(line.read(1), s(ACK));
    line.write(Frame("CHM" + s(US) + "O"));
    ASSERT_EQ(line.read(1), s(ENQ));
    line.write(s(ACK));
    ASSERT_EQ(line.read(Frame("CIS000").size()), Frame("CIS000"));
    line.write(s(ACK));
    ASSERT_EQ(line.read(1), s(EOT));
    if (cwcAtOnce) {
        line.write(AckEot);
    } else {
        line.write(Frame("CIS" + s(US) + "O"));
        ASSERT_EQ(line.read(1), s(ENQ));
        line.write(s(ACK));
    }
    ASSERT_EQ(line.read(Frame(cwcText).size()), Frame(cwcText));
    line.write(s(ACK));
    ASSERT_EQ(line.read(1), s(EOT));
    line.write(s(ENQ));
    ASSERT_EQ(line.read(1), s(ACK));
}

// The command text of a write of this track image.
inline std::string WriteCommand(const std::string& track) {
    return "CWC" + s(US) + track + s(US);
}

} // namespace neuron
