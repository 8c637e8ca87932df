// Real servers for the network lines of the tests, each a child process on
// a free port of a loopback address: Debian's ser2net as a serial device
// server in front of a pty, and a pymodbus server (Modbus TCP, or RTU
// frames through its RTU framer). Plain C++ and POSIX.
#pragma once

#include "tests/support/ChildProcess.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace qz::test {

// A TCP port of host that nothing listens on right now, or 0.
int FreeTcpPort(const std::string& host = "127.0.0.1");

// Whether something listens on 127.0.0.1:port now, from the kernel's table:
// no connection is spent on asking (a server that takes one at a time).
bool ListensOnLoopback(int port);

// Waits until a connection to host:port is taken, up to the bound.
bool AcceptsConnections(const std::string& host, int port,
                        std::chrono::milliseconds bound = std::chrono::seconds(10));

// A server child listening on Port(), stopped by its own pid.
class ServerProcess {
public:
    ServerProcess() = default;
    virtual ~ServerProcess() { Stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool Running() const { return running_; }
    int Port() const { return port_; }
    const std::string& Error() const { return error_; }
    // SIGTERM, then SIGKILL after a bound: its connections close.
    void Stop();

protected:
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
    bool running_ = false;
    std::string error_;
};

// What a ser2net of the tests may do otherwise than by default.
struct Ser2netOptions {
    int port = 0;                // 0: a free one; else this one (standing in for one that went away)
    long baud = 9600;
    int maxConnections = 0;      // 0: ser2net's own; with kickOldUser false, further ones are refused
    bool kickOldUser = true;
    std::vector<std::string> more;  // further connection options ("chardelay: false")
};

class Ser2netProcess : public ServerProcess {
public:
    // ser2net passing the bytes of device unchanged to TCP connections on
    // host (a new connection takes over from the one before).
    explicit Ser2netProcess(const std::string& device, const std::string& host = "127.0.0.1");
    Ser2netProcess(const std::string& device, const Ser2netOptions& options);
    Ser2netProcess(const std::string& device, const std::string& host, const Ser2netOptions& options);
    ~Ser2netProcess() override;

private:
    std::string dir_;
};

class ModbusServerProcess : public ServerProcess {
public:
    enum class Framing { Mbap, Rtu };
    // Holding and input registers from 0 on: 2500 and 6000, as the
    // simulator's first two; unit is the module's address.
    explicit ModbusServerProcess(Framing framing, int unit = 1, const std::string& host = "127.0.0.1");
    // Every unit id answered (pymodbus's single context), as a gateway in
    // front of one device does.
    static constexpr int kAnyUnit = 0;
};

// A hostile server on a free port of 127.0.0.1, on a thread of the test: it
// sends junk to each connection without a pause, never reading, until it
// is destroyed.
class FloodServer {
public:
    FloodServer();
    ~FloodServer();
    FloodServer(const FloodServer&) = delete;
    FloodServer& operator=(const FloodServer&) = delete;
    int Port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qz::test
