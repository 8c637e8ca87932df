// The last readings of every module the monitor watches, and its counts:
// written by the line threads, read by scrapes and the textfile writer, so
// that nobody who reads ever waits for a bus.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qz::monitor {

// The outcome of one request, as qz7731r_requests_total's result label.
enum class Result { Ok, Timeout, Checksum, Exception, Other };
inline constexpr std::array<const char*, 5> kResultNames = {"ok", "timeout", "checksum", "exception", "other"};

struct Reading {
    double temperature = 0;  // °C
    double humidity = 0;     // %RH
    double time = 0;         // Unix time, s
    std::string isoTime;     // the same, local ISO 8601 with offset
};

// Upper bounds of the response-time histogram, s; +Inf follows.
inline constexpr std::array<double, 9> kResponseBuckets = {0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2.5};

// A module's state after a poll.
struct ModuleState {
    std::optional<Reading> last;
    bool up = false;
    int missed = 0;  // polls in a row without a good reading
    std::array<std::uint64_t, kResultNames.size()> requests{};
    std::array<std::uint64_t, kResponseBuckets.size()> buckets{};  // not cumulative
    std::uint64_t responses = 0;
    double responseSum = 0;
};

// Polls in a row without a good reading after which a module is down, by
// default (a line's offline_after).
inline constexpr int kMissedForDown = 3;

struct Snapshot {
    std::vector<std::pair<std::pair<std::string, int>, ModuleState>> modules;  // (line, address), in order
    std::uint64_t mqttDropped = 0;
    std::uint64_t mqttQueued = 0;
    bool mqttConnected = false;
    bool mqttUsed = false;
    // Frames of another master heard on each line, in the order of the lines.
    std::vector<std::pair<std::string, std::uint64_t>> otherMasterFrames;
};

class ReadingsStore {
public:
    // The modules to watch, in the order of the configuration; the state
    // of a module that stays is kept, a module that went is forgotten.
    void Watch(const std::vector<std::pair<std::string, int>>& modules);

    // What availability did: became up (a first good reading after being
    // down), went down, or stayed.
    enum class Change { None, Up, Down };
    // `seconds`: the time from the query's first byte to the reply's last,
    // where a reply came. Down after `missedForDown` polls in a row without
    // a good reading. `answeredUnread`: the module answered, in a reply
    // another master's could not be told from: no reading, and no poll missed.
    Change Record(const std::string& line, int address, Result result, std::optional<double> seconds,
                  const std::optional<Reading>& reading, int missedForDown = kMissedForDown,
                  bool answeredUnread = false);
    // The line is lost or cannot be opened: its modules are down at once.
    std::vector<int> LineDown(const std::string& line);

    void SetMqtt(bool used, bool connected, std::uint64_t queued, std::uint64_t dropped);
    // Frames of another master heard on a line (dropped, never a reading).
    void CountOtherMaster(const std::string& line, std::uint64_t frames);

    Snapshot Take() const;
    // Changes with every record, for a writer that skips an unchanged state.
    std::uint64_t Generation() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, ModuleState> modules_;
    std::vector<std::pair<std::string, int>> order_;
    std::uint64_t generation_ = 0;
    std::uint64_t mqttDropped_ = 0, mqttQueued_ = 0;
    bool mqttConnected_ = false, mqttUsed_ = false;
    std::map<std::string, std::uint64_t> otherMasterFrames_;
};

}  // namespace qz::monitor
