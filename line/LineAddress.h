// A line as the user names it: a device (COMn is resolved before this, by
// line/PortNumbers.h), rtu+tcp://HOST:PORT (RTU frames through a transparent
// serial device server) or tcp://HOST:PORT (Modbus TCP). HOST is a name, an
// IPv4 address or [IPv6]. Every program reads a line's name here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz::line {

struct LineAddress {
    enum class Kind { Device, RtuOverTcp, ModbusTcp };
    Kind kind = Kind::Device;
    std::string device;  // Kind::Device: the path as given
    std::string host;    // a name, or an address without its brackets
    std::uint16_t port = 0;

    bool IsNetwork() const { return kind != Kind::Device; }
    bool operator==(const LineAddress&) const = default;
    // The name back as the user writes it: "tcp://[::1]:502".
    std::string Text() const;
    // The scheme of the other network framing: "tcp://" for rtu+tcp.
    std::string OtherScheme() const;
    // The same host and port in the other network framing.
    std::string OtherText() const;
};

// HOST:PORT as every program reads it (a line's address, the monitor's
// listen address and broker, the simulator's): HOST a name, an IPv4
// address or [IPv6] (a link-local one may name its interface, %eth0).
struct HostPort {
    std::string host;  // without the brackets
    std::uint16_t port = 0;
};
struct SplitHost {
    enum class Fault {
        None, NoClosingBracket, NoColonAfterBracket, NoHost, BadIPv6, Unbracketed, BadHost, NoPort, BadPort
    };
    std::optional<HostPort> hostPort;
    Fault fault = Fault::None;
    std::string_view host, port;  // the parts as written, for a message
};
// PORT from lowestPort (0: one the system chooses) to 65535.
SplitHost SplitHostPort(std::string_view text, int lowestPort = 1);
std::optional<HostPort> ParseHostPort(std::string_view text, int lowestPort = 1);

struct ParsedLine {
    std::optional<LineAddress> address;
    std::string error;  // when none: what is missing or wrong, in Chinese
};

// Whether text is written as a network address (a scheme "xxx://"), good
// or bad; anything else is a device path.
bool LooksLikeNetwork(std::string_view text);

// Reads a line's name. A device path is taken as it is; a network address
// must have a known scheme, a host and a port 1 to 65535.
ParsedLine ParseLineAddress(std::string_view text);

// A port entry (ports/COMn) that is a regular file holds a network address
// on its one line (line/PortEntry.h): that address, or what is wrong with the
// file in a sentence naming it; none when path is no regular file (a device,
// or a link to one).
std::optional<ParsedLine> AddressInFile(const std::string& path);

}  // namespace qz::line
