// The readings on an MQTT broker through libmosquitto: its own thread, its
// reconnects and the last will are the library's; here are the topics, the
// payloads, and the queue that keeps readings while the broker is away.
#pragma once

#include "tools/monitor/Config.h"
#include "tools/monitor/Readings.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct mosquitto;

namespace qz::monitor {

// The JSON of one reading: {"time":"…","temperature":25.0,"humidity":60.0}.
std::string StatePayload(const Reading& reading);
// Home Assistant's discovery messages of one module: (topic, payload), for
// temperature and humidity.
std::vector<std::pair<std::string, std::string>> DiscoveryMessages(const MqttConfig& mqtt, const std::string& service,
                                                                   const std::string& line, int address);

class MqttPublisher {
public:
    MqttPublisher(MqttConfig config, std::string service);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Sets up the client and lets its thread connect (and reconnect); a
    // broker that is not there yet is no error. False only for settings
    // the library refuses.
    bool Start(std::string& error);
    // Publishes offline and lets queued readings go first, for at most `bound`.
    void Stop(std::chrono::milliseconds bound);

    // The modules, for discovery and availability.
    void Watch(const std::vector<std::pair<std::string, int>>& modules);
    void Publish(const std::string& line, int address, const Reading& reading);
    void Availability(const std::string& line, int address, bool online);

    struct Counts {
        bool connected = false;
        std::uint64_t queued = 0;
        std::uint64_t dropped = 0;
        std::uint64_t delivered = 0;
    };
    Counts Take() const;

    // The library's callbacks.
    void OnConnect(int rc);
    void OnDisconnect(int rc);
    void OnPublish(int mid);

private:
    struct Outgoing {
        std::string topic, payload;
        int mid = -1;  // -1 until handed to the library
    };
    // Hands the library the next readings while connected (the mutex held).
    void Pump();
    void PublishRetained(const std::string& topic, const std::string& payload);
    void Send(const std::string& topic, const std::string& payload);
    // Everything the broker keeps, again (the mutex held).
    void Refresh();
    std::string ModuleTopic(const std::string& line, int address, const char* leaf) const;
    std::string ServiceTopic() const;

    MqttConfig config_;
    std::string service_;
    mosquitto* client_ = nullptr;
    mutable std::mutex mutex_;
    bool connected_ = false;
    bool everConnected_ = false;
    std::deque<Outgoing> queue_;
    std::size_t handed_ = 0;  // the first handed_ entries are with the library
    std::uint64_t dropped_ = 0;
    std::uint64_t delivered_ = 0;
    // What the broker keeps (retained): sent again at every connect.
    std::map<std::string, std::string> retained_;
    std::vector<std::pair<std::string, int>> modules_;
    // Retained messages with the library, not yet acknowledged.
    std::set<int> retainedInFlight_;
    // After a reconnect the library first sends again what it held; what
    // is new waits until that is through, so nothing older lands last.
    bool resending_ = false;
    int offlineMid_ = -1;
    bool offlineAcked_ = false;
};

}  // namespace qz::monitor
