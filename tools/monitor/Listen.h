// A listening TCP socket on HOST:PORT ([V6]:PORT) for the monitor's
// servers (/metrics, the gateways), made here so that an address in use is
// told as such.
#pragma once

#include <string>

namespace qz::monitor {

struct Listening {
    int fd = -1;   // -1: failed, `error` says why (errno is set: EADDRINUSE where another has it)
    int port = 0;  // the one asked for, or the system's choice for 0
    int family = 0;
    std::string host;  // the address bound, numeric
    std::string error;
};
Listening ListenOn(const std::string& listen, int backlog);

}  // namespace qz::monitor
