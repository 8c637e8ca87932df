// A line behind a serial device server, as the user writes it:
// rtu+tcp://HOST:PORT (RTU frames through a transparent server) or
// tcp://HOST:PORT (Modbus TCP). HOST is a name, an IPv4 address or [IPv6].
// Plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

enum class NetFraming {
    RtuOverTcp,  // rtu+tcp://
    ModbusTcp,   // tcp://, MBAP header, the unit identifier is the module's address
};

struct NetAddress {
    NetFraming framing = NetFraming::RtuOverTcp;
    std::string host;  // without the brackets of an IPv6 address
    std::uint16_t port = 0;
};

struct NetAddressParse {
    std::optional<NetAddress> address;
    std::string problem;  // in Chinese, where there is no address
};

NetAddressParse ParseNetAddress(std::string_view text);
// Written back as the user writes it.
std::string FormatNetAddress(const NetAddress& address);

}  // namespace qz
