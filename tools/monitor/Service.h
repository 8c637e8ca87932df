// The monitor as a whole: its configuration, the line workers, the store,
// the HTTP server, the textfile, the MQTT publisher, and the signals
// (SIGTERM and SIGINT end it after the current request, SIGHUP reloads).
#pragma once

#include "tools/monitor/Config.h"
#include "tools/monitor/Gateway.h"
#include "tools/monitor/LineWorker.h"
#include "tools/monitor/MetricsServer.h"
#include "tools/monitor/Mqtt.h"
#include "tools/monitor/Readings.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qz::monitor {

inline constexpr int kExitDone = 0;
inline constexpr int kExitConfig = 1;  // a bad command line or configuration
inline constexpr int kExitListen = 2;  // the metrics address cannot be had (in use)

class Service final : public ReadingSink {
public:
    explicit Service(std::vector<std::string> args);
    ~Service() override;
    int Run();

    void OnReading(const std::string& line, int address, const Reading& reading) override;
    void OnAvailability(const std::string& line, int address, bool online) override;
    void OnMoved(const std::string& line, int from, int to) override;

private:
    // Brings up what `next` asks for beside what runs; an exit code, or 0.
    // At a reload (not `starting`) a part that cannot come up is told in
    // the log and the lines run on.
    int Apply(Config next, bool starting);
    void StopLines();
    void Reload();
    void Tick();
    // Writes the textfile; false when it could not, told once per change.
    bool WriteTextfileOnce();
    int ClearExclusive(const Config& c);
    // /metrics: the store's and the gateways'.
    std::string RenderAll();

    std::vector<std::string> args_;
    Config config_;
    ReadingsStore store_;
    std::unique_ptr<MetricsServer> server_;
    // Swapped at a reload while the lines' threads publish through it.
    std::mutex mqttMutex_;
    std::unique_ptr<MqttPublisher> mqtt_;
    std::vector<std::unique_ptr<LineWorker>> workers_;
    std::mutex gatewaysMutex_;  // the scrapes' thread reads them
    std::vector<std::unique_ptr<Gateway>> gateways_;
    // The modules watched: the configuration's, with the moves through a gateway since.
    std::mutex modulesMutex_;
    std::vector<std::pair<std::string, int>> modules_;
    std::uint64_t writtenGeneration_ = ~std::uint64_t{0};
    std::string textfileFailure_;  // as last told; empty while it is written
};

}  // namespace qz::monitor
