// The benchmarks' client of the home screen: one request on a loopback connection of its own.
#pragma once

#include <string>

// Sends request (which asks for the connection to be closed) and reads the answer until the
// server closes the connection; "" when the connection or the send fails.
std::string Exchange(int port, const std::string& request);
