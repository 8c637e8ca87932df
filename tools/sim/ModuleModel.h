// The QZ7731R module as the simulator plays it: request bytes in, reply
// bytes out. No I/O and no clock of its own; the caller passes arrival times.
#pragma once

#include "protocol/frames.h"
#include "tools/sim/FrameGatherer.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace qz::sim {

using Bytes = std::vector<std::uint8_t>;

// One checksum-valid request and what the module sends back (empty: silence).
struct Exchange {
    CmdFrame request{};
    Bytes reply;
};

class ModuleModel {
public:
    using Clock = FrameGatherer::Clock;

    // Register reads beyond this count are not answered (Modbus limit).
    static constexpr int kMaxRegisters = 125;
    static constexpr std::uint8_t kFixedAddress = 0xFA;

    // Readings in hundredths of a degree / of a percent; negative allowed.
    ModuleModel(std::uint8_t address, int temperature, int humidity);

    // Gathers bytes into 8-byte requests (see FrameGatherer) and answers
    // each valid one. Bytes fed with default time points never count as
    // separated by a gap.
    std::vector<Exchange> Feed(std::span<const std::uint8_t> bytes, Clock::time_point at = {});

    // The answer to one frame whose checksum has already been checked.
    Bytes Answer(const CmdFrame& request);

    std::uint8_t Address() const { return address_; }
    // A faulty module: it answers change-address as if it took the new
    // address, and keeps its own.
    void SetKeepsAddress(bool keeps) { keepsAddress_ = keeps; }
    // Register values as sent: base reading plus calibration, 16-bit two's complement.
    std::uint16_t TemperatureRegister() const;
    std::uint16_t HumidityRegister() const;
    std::int16_t TemperatureOffset() const { return offsets_[0]; }
    std::int16_t HumidityOffset() const { return offsets_[1]; }
    std::size_t PendingBytes() const { return gatherer_.PendingBytes(); }

private:
    Bytes RegisterReply(const CmdFrame& request) const;
    static Bytes EchoFrom(std::uint8_t address, const CmdFrame& request);

    std::uint8_t address_;
    bool keepsAddress_ = false;
    int readings_[2];
    std::int16_t offsets_[2] = {0, 0};
    FrameGatherer gatherer_;
};

}  // namespace qz::sim
