// The real programs the monitor's tests talk to, each started and stopped
// by the test through its own handle, on free ports of 127.0.0.1: the
// monitor itself, Debian's mosquitto broker and a mosquitto_sub reading
// back, Debian's prometheus; and a plain HTTP GET.
#pragma once

#include "tests/support/ChildProcess.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz::test {

// A TCP port of 127.0.0.1 that nobody listens on just now.
int FreePort();
// A socket listening on a free port of 127.0.0.1 (its port in `port`),
// which nobody accepts on: the kernel completes connections to it.
int SilentListener(int& port);
// A TCP connection from `source` (an address of 127/8) to 127.0.0.1:port;
// -1 when refused.
int ConnectFrom(const char* source, int port);

struct HttpReply {
    int status = 0;  // 0: no answer
    std::string body;
};
HttpReply HttpGet(int port, const std::string& path, std::chrono::milliseconds bound = std::chrono::seconds(5));

// A fresh folder below /tmp, removed with the object.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// qz7731r-monitor with its stderr in its stdout.
class MonitorProcess {
public:
    // `runAs`: as that uid and gid (root only), from a staged copy.
    explicit MonitorProcess(std::vector<std::string> args, std::optional<unsigned> runAs = std::nullopt,
                            ProcessGroup group = ProcessGroup::Shared);
    ChildProcess& Child() { return *child_; }
    // Reads its output until `text` shows in it, or the bound.
    bool WaitFor(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(20));
    // The port of its /metrics, from the line that announces it; 0 until then.
    int MetricsPort();
    const std::string& Output() const { return child_->Out(); }
    static std::string Program();

private:
    std::unique_ptr<ChildProcess> child_;
};

// A value of /metrics: the sample's line as "name{labels}"; none when absent.
std::optional<double> Sample(const std::string& metrics, const std::string& series);

class Broker {
public:
    // On `port`, keeping its sessions and retained messages in `folder`
    // across a restart (unless not `persistent`: a restart forgets all).
    Broker(int port, std::string folder, bool persistent = true);
    ~Broker();
    bool Start();
    // SIGTERM, and waits for its end.
    bool Stop();
    int Port() const { return port_; }
    // Lines for its listener (TLS files, a password file), set before Start;
    // and whether clients without a user name are let in.
    std::string listenerLines;
    bool anonymous = true;
    const std::string& Error() const { return error_; }
    // What it logged since its last Start: every packet, each connection's end and why.
    std::string Log() const;

private:
    std::string LogPath() const;

    int port_;
    std::string folder_;
    bool persistent_;
    std::uintmax_t logFrom_ = 0;
    std::unique_ptr<ChildProcess> child_;
    std::string error_;
};

// mosquitto_sub -v on the given topics, QoS 1, with a session that the
// broker keeps while it is away (and across the broker's restart).
class Subscriber {
public:
    Subscriber(int port, const std::vector<std::string>& topics, const std::string& clientId);
    // Reads until `done` holds for the lines so far ("topic payload" each).
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds bound = std::chrono::seconds(20));
    std::vector<std::string> Lines() const;
    ChildProcess& Child() { return *child_; }

private:
    std::unique_ptr<ChildProcess> child_;
};

}  // namespace qz::test
