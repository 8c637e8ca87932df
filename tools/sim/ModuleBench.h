// A production line's bench as the simulator plays it: modules plugged onto
// the line one after another, each fresh from the factory. A module leaves
// the bench at the first read-address after it has heard any other command
// (the station's check that it was taken off), and the next one is plugged
// a moment later. Like ModuleModel: no I/O, the caller passes the times.
#pragma once

#include "tools/sim/FrameGatherer.h"
#include "tools/sim/ModuleModel.h"

#include <chrono>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace qz::sim {

struct BenchPlan {
    int modules = 1;          // how many are plugged in all
    std::uint8_t address = 1; // each comes with this address
    int temperature = 2500;   // and these readings (hundredths)
    int humidity = 6000;
    std::chrono::milliseconds gap{1000};  // from one module's unplugging to the next one's plugging
    std::set<int> stubborn;   // numbers (from 1) of modules that answer change-address but keep their address
    std::set<int> off;        // numbers of modules whose temperature reads kOffBy too high
    static constexpr int kOffBy = 2000;
};

// A valid request heard on the line, the module that heard it (its number
// from 1; 0 while none is plugged) and its reply.
struct BenchExchange {
    Exchange exchange;
    int module = 0;
};

class ModuleBench {
public:
    using Clock = ModuleModel::Clock;

    explicit ModuleBench(BenchPlan plan);

    std::vector<BenchExchange> Feed(std::span<const std::uint8_t> bytes, Clock::time_point at);

    // The module on the line now (0: none), as of the last Feed.
    int Plugged() const { return module_ ? number_ : 0; }

private:
    void PlugIfDue(Clock::time_point at);

    BenchPlan plan_;
    std::optional<ModuleModel> module_;
    int number_ = 0;          // of the module plugged last
    bool heardOther_ = false; // the plugged module has heard a command other than read-address
    Clock::time_point nextPlug_{};
    FrameGatherer line_;      // the line's, not the plugged module's
};

}  // namespace qz::sim
