/*
 * Plays a module's side of the request and reply exchange. Feed passes incoming bytes through the
 * gatherer and hands each complete frame to Answer, which picks a reply by address, function and
 * sometimes the register's high byte. Address and calibration writes stay in the model, so later
 * replies depend on the order of requests.
 */
#include "tools/sim/ModuleModel.h"

namespace qz::sim {

namespace {

std::uint16_t Field(const CmdFrame& frame, std::size_t hi)
{
    return static_cast<std::uint16_t>(frame[hi] << 8 | frame[hi + 1]);
}

}  // namespace

ModuleModel::ModuleModel(std::uint8_t address, int temperature, int humidity)
    : address_(address), readings_{temperature, humidity}
{
}

std::vector<Exchange> ModuleModel::Feed(std::span<const std::uint8_t> bytes, Clock::time_point at)
{
    std::vector<Exchange> exchanges;
    for (const CmdFrame& request : gatherer_.Feed(bytes, at))
        exchanges.push_back({request, Answer(request)});
    return exchanges;
}

Bytes ModuleModel::Answer(const CmdFrame& request)
{
    const std::uint8_t address = request[0];
    const std::uint8_t function = request[1];

    if (address == address_ && (function == 0x03 || function == 0x04))
        return RegisterReply(request);

    if (address == address_ && function == 0x06 && request[2] == 0x0B) {
        if (keepsAddress_)
            return EchoFrom(request[5], request);
        // Stored before the echo, so the reply already carries the new address and later requests
        // must use it.
        address_ = request[5];
        return EchoFrom(address_, request);
    }

    // Works without knowing the module's address: the reply's first byte reveals it.
    if (address == kFixedAddress && function == 0x25)
        return EchoFrom(address_, request);

    if (address == kFixedAddress && function == 0x06 && request[2] == 0x0A) {
        const std::uint8_t selector = request[3];
        if (selector != 0x00 && selector != 0x02)
            return {};
        // Selector 0 sets the temperature offset, 2 the humidity offset. FF 9C is stored as -100,
        // replacing any earlier offset.
        offsets_[selector / 2] = static_cast<std::int16_t>(Field(request, 4));
        return EchoFrom(address_, request);
    }

    return {};
}

std::uint16_t ModuleModel::TemperatureRegister() const
{
    // Negative sums wrap to two's complement: -500 becomes 0xFE0C.
    return static_cast<std::uint16_t>(readings_[0] + offsets_[0]);
}

std::uint16_t ModuleModel::HumidityRegister() const
{
    return static_cast<std::uint16_t>(readings_[1] + offsets_[1]);
}

Bytes ModuleModel::RegisterReply(const CmdFrame& request) const
{
    const int first = Field(request, 2);
    const int count = Field(request, 4);
    // Also keeps the byte count within its single byte: 125 registers give 250.
    if (count > kMaxRegisters)
        return {};

    Bytes reply{request[0], request[1], static_cast<std::uint8_t>(2 * count)};
    for (int r = first; r < first + count; ++r) {
        // Registers other than 0 and 1 read as zero.
        const std::uint16_t value = r == 0 ? TemperatureRegister() : r == 1 ? HumidityRegister() : 0;
        reply.push_back(static_cast<std::uint8_t>(value >> 8));
        reply.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
    AppendCrc(reply);
    return reply;
}

Bytes ModuleModel::EchoFrom(std::uint8_t address, const CmdFrame& request)
{
    // Leaves out the request's checksum, since a changed address needs a new one.
    Bytes reply(request.begin(), request.begin() + 6);
    reply[0] = address;
    AppendCrc(reply);
    return reply;
}

}  // namespace qz::sim
