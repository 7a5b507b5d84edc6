// The benchmarks' client of the home screen: one request on a loopback connection of its own.
#pragma once

#include <string>

// A socket connected to 127.0.0.1 at the port, with TCP_NODELAY; -1 when the connection fails.
int ConnectLoopback(int port);

// Sends request (which asks for the connection to be closed) and reads the answer until the
// server closes the connection; "" when the connection or the send fails.
std::string Exchange(int port, const std::string& request);
