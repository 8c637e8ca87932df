/*
 * Keeps the latest state of each watched module and line behind one mutex, so that polling code
 * can write while others read. Watch sets which modules exist; Record and LineDown then move them
 * between up and down and return only the changes, and Take copies everything out in one
 * consistent piece. Generation rises with module and line updates, while SetMqtt leaves it as it
 * is.
 */
#include "tools/monitor/Readings.h"

#include <algorithm>

namespace qz::monitor {

void ReadingsStore::Watch(const std::vector<std::pair<std::string, int>>& modules)
{
    const std::lock_guard lock(mutex_);
    // Modules that stay keep their counters and up state; new ones start from a default state, and
    // those no longer listed are dropped.
    std::map<std::pair<std::string, int>, ModuleState> kept;
    for (const auto& key : modules) {
        const auto old = modules_.find(key);
        kept[key] = old != modules_.end() ? old->second : ModuleState{};
    }
    modules_ = std::move(kept);
    // Replaced together with modules_ under one lock: Take looks up each key of order_ with at(),
    // which throws on a missing one.
    order_ = modules;
    std::map<std::string, std::uint64_t> frames;
    for (const auto& key : modules)
        frames[key.first] = otherMasterFrames_[key.first];
    otherMasterFrames_ = std::move(frames);
    ++generation_;
}

ReadingsStore::Change ReadingsStore::Record(const std::string& line, int address, Result result,
                                            std::optional<double> seconds, const std::optional<Reading>& reading,
                                            int missedForDown, bool answeredUnread)
{
    const std::lock_guard lock(mutex_);
    const auto it = modules_.find({line, address});
    if (it == modules_.end())
        return Change::None;
    ModuleState& m = it->second;
    ++generation_;
    ++m.requests[static_cast<std::size_t>(result)];
    if (seconds) {
        // The first bound not below the time, so a reply exactly on a bound counts there. Buckets
        // are not cumulative, and a reply slower than the last bound shows only in responses and
        // responseSum.
        const auto bucket = std::lower_bound(kResponseBuckets.begin(), kResponseBuckets.end(), *seconds);
        if (bucket != kResponseBuckets.end())
            ++m.buckets[static_cast<std::size_t>(bucket - kResponseBuckets.begin())];
        ++m.responses;
        m.responseSum += *seconds;
    }
    if (result == Result::Ok && reading) {
        m.last = reading;
        m.missed = 0;
        const bool was = m.up;
        m.up = true;
        return was ? Change::None : Change::Up;
    }
    // An unread answer ends a run of misses but does not bring a down module up; only a good
    // reading does.
    if (answeredUnread) {
        m.missed = 0;
        return Change::None;
    }
    // Capped at the limit. With missedForDown 3, an up module's third miss in a row returns Down,
    // and a fourth returns None.
    if (m.missed < missedForDown)
        ++m.missed;
    if (m.up && m.missed >= missedForDown) {
        m.up = false;
        return Change::Down;
    }
    return Change::None;
}

std::vector<int> ReadingsStore::LineDown(const std::string& line)
{
    const std::lock_guard lock(mutex_);
    std::vector<int> went;
    for (auto& [key, m] : modules_) {
        if (key.first != line)
            continue;
        // Starts at the limit, as if the misses had already happened; modules already down are not
        // returned again.
        m.missed = kMissedForDown;
        if (m.up)
            went.push_back(key.second);
        m.up = false;
    }
    ++generation_;
    return went;
}

void ReadingsStore::SetMqtt(bool used, bool connected, std::uint64_t queued, std::uint64_t dropped)
{
    const std::lock_guard lock(mutex_);
    mqttUsed_ = used;
    mqttConnected_ = connected;
    mqttQueued_ = queued;
    mqttDropped_ = dropped;
}

void ReadingsStore::CountOtherMaster(const std::string& line, std::uint64_t frames)
{
    const std::lock_guard lock(mutex_);
    // A line that is not watched is not added, so its frames are not counted.
    const auto it = otherMasterFrames_.find(line);
    if (it != otherMasterFrames_.end())
        it->second += frames;
    ++generation_;
}

Snapshot ReadingsStore::Take() const
{
    const std::lock_guard lock(mutex_);
    Snapshot s;
    s.modules.reserve(order_.size());
    for (const auto& key : order_)
        s.modules.emplace_back(key, modules_.at(key));
    s.mqttDropped = mqttDropped_;
    s.mqttQueued = mqttQueued_;
    s.mqttConnected = mqttConnected_;
    s.mqttUsed = mqttUsed_;
    s.otherMasterFrames.assign(otherMasterFrames_.begin(), otherMasterFrames_.end());
    return s;
}

std::uint64_t ReadingsStore::Generation() const
{
    const std::lock_guard lock(mutex_);
    return generation_;
}

}  // namespace qz::monitor
