#pragma once
// Listening sockets handed to a program by whoever started it. A supervisor (or a test) that binds a
// configured port itself names the listening descriptors it lets the program inherit in
// KIOVAHUB_LISTEN_FDS (decimal descriptor numbers separated by commas); a listener of the program
// then takes the one bound to its port instead of binding the port again, so that nobody can take
// the port in between.
class QTcpServer;

inline constexpr const char* HandedListenersVariable = "KIOVAHUB_LISTEN_FDS";

// A new descriptor (close-on-exec, owned by the caller) of the handed listening TCP socket bound to
// Port; -1 when none was handed for it, or when a listener already holds it. The handed descriptor
// itself stays open, so that a listener opened again after the first one is gone finds it again.
// Each call makes the handed listening descriptors close-on-exec: the programs this one starts do not
// inherit them.
int TakeHandedListener(int Port);

// Opens Server on Port of every address: on the handed listener for Port when there is one (held until
// Server is destroyed), else by binding the port. False (with the server's error) when neither works.
bool OpenListener(QTcpServer& Server, int Port);
