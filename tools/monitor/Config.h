// What the monitor watches and where it sends the readings: read from its
// configuration file (INI-like: [line NAME], [metrics], [mqtt]) or from
// options that say the same. Values are checked here, once; a bad one is
// refused with a Chinese text that names the line and the key.
#pragma once

#include "line/LineAddress.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::monitor {

inline constexpr const char* kDefaultConfigFile = "/etc/qz7731r-tool/monitor.conf";

struct LineConfig {
    std::string name;   // the section's name; for --port the device's base name or HOST_PORT
    std::string port;   // a device path, rtu+tcp://HOST:PORT or tcp://HOST:PORT
    line::LineAddress address;  // the port, read once
    long baud = 9600;
    std::vector<int> addresses;
    long intervalMs = 1000;  // per module; 0: as fast as the line allows
    long timeoutMs = 300;
    long connectTimeoutMs = 3000;  // network lines: how long a connect may take
    long connectDelayMs = 0;       // and the quiet after it before the first request
    int offlineAfter = 3;      // polls in a row without a good reading: the module is offline
    long offlineRetryS = 30;   // how often an offline module is asked
    // RTU lines: the silence before each request; none: the rule's at baud.
    std::optional<long> frameGapMs;
    std::string gateway;       // HOST:PORT of the line's Modbus TCP gateway; empty: none
    long gatewayClients = 8;   // its clients at once
    long gatewayIdleS = 60;    // a client silent this long is closed
    bool operator==(const LineConfig&) const = default;
};

struct MqttConfig {
    std::string url;  // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; empty: no MQTT
    std::string user;
    std::string password;  // from the file (not world-readable) or a password file
    std::string caFile;
    long keepaliveS = 30;
    std::string prefix = "qz7731r";
    std::string discoveryPrefix = "homeassistant";
    long queueLimit = 10000;
};

struct Config {
    std::vector<LineConfig> lines;
    std::string metricsListen;  // HOST:PORT, [V6]:PORT; empty: no HTTP server
    std::string textfileDir;    // empty: no textfile
    MqttConfig mqtt;
    std::string name;           // the service's name on the broker; default the host name
    std::string configFile;     // the file read, empty for options only
};

struct ConfigResult {
    std::optional<Config> config;
    std::string error;   // Chinese, names the file's line, section and key
    bool help = false;
    bool version = false;
    // --clear-exclusive: clear the exclusive flag a killed program left on
    // the configuration's devices, then end (the unit's start, as root).
    bool clearExclusive = false;
};

// The whole configuration from the command line: the file (--config, or the
// default one) unless --port describes a line; then the options given,
// which override what the file says. `files` gives a file's text, or
// nothing with the reason in `failure`.
struct FileReader {
    virtual ~FileReader() = default;
    virtual std::optional<std::string> Read(const std::string& path, std::string& failure) const = 0;
    // Whether others than the owner and the group may read it.
    virtual bool WorldReadable(const std::string& path) const = 0;
};
ConfigResult ParseCommandLine(const std::vector<std::string>& args, const FileReader& files);

// The reader of the real file system.
const FileReader& SystemFiles();

// The line name for --port: the device's base name, or HOST_PORT.
std::string LineNameOfPort(const std::string& port);

// HOST:PORT, [V6]:PORT as the line layer reads it, port 0 meaning one
// the system chooses; none when malformed.
inline std::optional<line::HostPort> ParseHostPort(std::string_view text) { return line::ParseHostPort(text, 0); }

std::string UsageText();

}  // namespace qz::monitor
