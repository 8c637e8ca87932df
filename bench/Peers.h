// The other side of the comparison: a libmodbus master, mbpoll as a program,
// and the bare pseudo-terminal with no Modbus at all.
#pragma once

#include "bench/Stats.h"

#include <chrono>
#include <cmath>

#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

typedef struct _modbus modbus_t;

namespace qz::bench {

// modbus_read_registers of the two registers, timed from the call to the
// two value texts formatted.
class ModbusMaster {
public:
    ModbusMaster(const std::string& device, int rate);
    // Its Modbus TCP client (modbus_new_tcp) on the same reads.
    struct Tcp {
        std::string host;
        int port;
    };
    explicit ModbusMaster(const Tcp& server);
    ~ModbusMaster();
    ModbusMaster(const ModbusMaster&) = delete;
    ModbusMaster& operator=(const ModbusMaster&) = delete;

    bool ok() const { return connected_; }
    std::optional<double> QueryMicros();

private:
    void Connect();

    modbus_t* ctx_ = nullptr;
    bool connected_ = false;
};

// A pty whose master side is a forked process that answers every 8 bytes
// with 9; this side writes 8 and polls/reads until 9 are back.
class PtyFloor {
public:
    PtyFloor();
    ~PtyFloor();
    PtyFloor(const PtyFloor&) = delete;
    PtyFloor& operator=(const PtyFloor&) = delete;

    bool ok() const { return child_ > 0; }
    std::optional<double> ExchangeMicros();

private:
    int slave_ = -1;
    pid_t child_ = -1;
};

// The monotonic times (µs) of the requests the simulator logged (--log),
// those from `from` on.
std::vector<long long> LogTimes(const std::string& path, long long from = 0);

// mbpoll polling a simulator every 50 ms for a span: its CPU per poll from
// wait4, less what a one-shot run (start, one poll, exit) costs, and the
// requests the simulator logged meanwhile.
struct MbpollPolling {
    bool ran = false;
    double cpuPerPoll = NAN;  // µs
    double onceCpu = NAN;     // µs
    double seconds = NAN;
    std::vector<long long> seen;
};
MbpollPolling PollWithMbpoll(const std::string& mbpoll, const std::string& link, const std::string& simLog,
                             std::chrono::milliseconds span);

// mbpoll's options for the two registers at 9600, as the benches run it.
extern const std::vector<std::string> kMbpollCommon;

// The first line a program prints (version queries).
std::string FirstLineOf(const std::string& program, const std::vector<std::string>& args);

}  // namespace qz::bench
