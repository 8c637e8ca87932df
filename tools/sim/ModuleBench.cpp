#include "tools/sim/ModuleBench.h"

namespace qz::sim {

namespace {

bool IsReadAddress(const CmdFrame& frame)
{
    return frame[0] == ModuleModel::kFixedAddress && frame[1] == 0x25;
}

}  // namespace

ModuleBench::ModuleBench(BenchPlan plan) : plan_(std::move(plan)) {}

void ModuleBench::PlugIfDue(Clock::time_point at)
{
    if (module_ || number_ >= plan_.modules || at < nextPlug_)
        return;
    ++number_;
    const int temperature = plan_.temperature + (plan_.off.count(number_) ? BenchPlan::kOffBy : 0);
    module_.emplace(plan_.address, temperature, plan_.humidity);
    module_->SetKeepsAddress(plan_.stubborn.count(number_) > 0);
    heardOther_ = false;
}

std::vector<BenchExchange> ModuleBench::Feed(std::span<const std::uint8_t> bytes, Clock::time_point at)
{
    // Frames are gathered for whoever is on the line: a module plugged
    // mid-frame hears the rest as noise, as the tool's next frame resyncs.
    std::vector<BenchExchange> heard;
    for (const CmdFrame& request : line_.Feed(bytes, at)) {
        BenchExchange e;
        e.exchange.request = request;
        PlugIfDue(at);
        if (module_ && IsReadAddress(request) && heardOther_) {
            // Taken off: this request finds nobody.
            module_.reset();
            nextPlug_ = at + plan_.gap;
        }
        if (module_) {
            e.module = number_;
            e.exchange.reply = module_->Answer(request);
            heardOther_ = heardOther_ || !IsReadAddress(request);
        }
        heard.push_back(std::move(e));
    }
    return heard;
}

}  // namespace qz::sim
