// Debian's own device servers as the tests' peers on the loopback
// interface: pymodbus (Modbus TCP, or RTU over TCP through its RTU framer)
// and ser2net in front of a pseudo-terminal. Each started on a free port
// and stopped by its own pid.
#pragma once

#include "tests/support/ChildProcess.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qz::test {

// A TCP port of 127.0.0.1 that nothing listens on (bound and let go).
int FreePort();
// Whether 127.0.0.1:port takes a connection now.
bool Accepts(int port);
// Whether something listens on 127.0.0.1:port (no connection made).
bool Listens(int port);

class PymodbusServer {
public:
    enum class Framing { Mbap, Rtu };
    // anyUnit: the server answers every unit id (pymodbus's single context),
    // as a gateway that serves one device does.
    explicit PymodbusServer(Framing framing, bool anyUnit = false);
    ~PymodbusServer();
    bool Running() const { return port_ > 0; }
    int Port() const { return port_; }
    const std::string& Error() const { return error_; }
    // "tcp://127.0.0.1:PORT" or "rtu+tcp://127.0.0.1:PORT".
    std::string Address() const;

private:
    std::unique_ptr<ChildProcess> child_;
    Framing framing_;
    int port_ = 0;
    std::string error_;
};

class Ser2net {
public:
    // ser2net serving `device` at `baud` (8N1) on a free port of 127.0.0.1,
    // or on `port` when given (to stand in for one that went away), with
    // further connection options ("chardelay: false").
    Ser2net(const std::string& device, long baud, int maxConnections = 1, int port = 0,
            const std::vector<std::string>& options = {});
    ~Ser2net();
    bool Running() const { return running_; }
    int Port() const { return port_; }
    const std::string& Error() const { return error_; }
    std::string Address() const { return "rtu+tcp://127.0.0.1:" + std::to_string(port_); }
    void Stop();

private:
    std::unique_ptr<ChildProcess> child_;
    std::string dir_;
    int port_ = 0;
    bool running_ = false;
    std::string error_;
};

}  // namespace qz::test
