// The readings on an MQTT broker through libmosquitto. The client's thread
// and its reconnects are ours (spread with jitter, every failure told once
// with its cause); the protocol and the last will are the library's. Here
// are the topics, the payloads, and the queue that keeps readings while the
// broker is away.
#pragma once

#include "tools/monitor/Config.h"
#include "tools/monitor/Readings.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct mosquitto;

namespace qz::monitor {

// The JSON of one reading: {"time":"…","temperature":25.0,"humidity":60.0}.
std::string StatePayload(const Reading& reading);
// Home Assistant's discovery messages of one module: (topic, payload), for
// temperature, humidity and whether it answers (a diagnostic entity).
std::vector<std::pair<std::string, std::string>> DiscoveryMessages(const MqttConfig& mqtt, const std::string& service,
                                                                   const std::string& line, int address);
// The discovery topics of one module as versions before the monitor's name
// was in them wrote them: cleared once after an upgrade.
std::vector<std::string> FormerDiscoveryTopics(const MqttConfig& mqtt, const std::string& line, int address);
// The client id on the broker: one per monitor name, so that a restarted
// monitor takes over its own session, and two of one name are told.
std::string ClientId(const std::string& service);
// A failure of the library (MOSQ_ERR_*) or a broker's refusal (CONNACK
// reason, MQTT 3.1.1 or 5) in the operator's words.
std::string MqttErrorText(int rc, int error);
std::string RefusalText(int reason);
// What OpenSSL's text says about a TLS handshake that failed.
std::string TlsCause(const std::string& library, const std::string& caFile);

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
    void OnLog(int level, const char* text);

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
    // The client's thread: connects, runs the library's loop, waits and
    // connects again.
    void Run();
    // One attempt: until the connection ends or the service stops; how
    // long it was connected, none when no connection came about.
    std::optional<std::chrono::steady_clock::duration> Session();
    // Another monitor of our name holds the client id: said, with the fix.
    void SayTaken(const std::string& how);
    // Waits `delay` with jitter, or less when the service stops.
    void Pause(std::chrono::milliseconds delay);
    // Says a failure once: again only when its text changes or after a
    // good connection.
    void Problem(const std::string& text);
    std::string TakeLibraryError();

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
    // Dropping readings because the queue is full: said when it starts, and
    // with the count when it stops.
    bool dropping_ = false;
    std::uint64_t droppedBefore_ = 0;

    std::string host_;
    int port_ = 1883;
    bool tls_ = false;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex pauseMutex_;
    std::condition_variable pauseWake_;
    bool connackSeen_ = false;  // with mutex_
    bool shared_ = false;       // with mutex_: another monitor of our name uses our client id
    int refusal_ = 0;           // with mutex_: the last CONNACK's reason
    std::string lastProblem_;   // only the client's thread
    std::mutex libraryMutex_;
    std::string libraryError_;  // the library's last error text (OpenSSL's, for TLS)
};

}  // namespace qz::monitor
