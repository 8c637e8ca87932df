#include "tools/sim/ModuleBench.h"

#include <algorithm>

namespace qz::sim {

namespace {

constexpr std::size_t kRequestSize = 8;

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
    if (!pending_.empty() && at - lastByte_ > ModuleModel::kFrameGap)
        pending_.clear();
    if (!bytes.empty())
        lastByte_ = at;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());

    std::vector<BenchExchange> heard;
    std::size_t head = 0;
    while (pending_.size() - head >= kRequestSize) {
        const std::span<const std::uint8_t> candidate(pending_.data() + head, kRequestSize);
        if (!ModuleModel::HasValidChecksum(candidate)) {
            ++head;
            continue;
        }
        BenchExchange e;
        std::copy(candidate.begin(), candidate.end(), e.exchange.request.begin());
        head += kRequestSize;
        PlugIfDue(at);
        if (module_ && IsReadAddress(e.exchange.request) && heardOther_) {
            // Taken off: this request finds nobody.
            module_.reset();
            nextPlug_ = at + plan_.gap;
        }
        if (module_) {
            e.module = number_;
            e.exchange.reply = module_->Answer(e.exchange.request);
            heardOther_ = heardOther_ || !IsReadAddress(e.exchange.request);
        }
        heard.push_back(std::move(e));
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head));
    return heard;
}

}  // namespace qz::sim
