// Runs the module simulator qz7731r-sim as a child process for a test.
#pragma once

#include "tests/support/ChildProcess.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qz::test {

class SimProcess {
public:
    // Starts the simulator with args and "--link <link>" (unless args hold
    // "--device" or "--listen"), then waits up to startBound for the device
    // line it prints (with --listen: the address it is bound to, HOST:PORT).
    // An empty link makes a fresh temporary folder and links its COM1.
    // `group` Own for a simulator the test stops.
    explicit SimProcess(std::vector<std::string> args = {}, std::string link = {},
                        std::chrono::milliseconds startBound = std::chrono::seconds(10),
                        ProcessGroup group = ProcessGroup::Shared);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Started and reported its device.
    bool Running() const { return running_; }
    // The slave device the simulator serves (or the --device it was given,
    // or the address it listens on: "127.0.0.1:40123", "[::1]:40123").
    const std::string& Device() const { return device_; }
    const std::string& Link() const { return link_; }
    const std::string& Error() const { return error_; }
    pid_t Pid() const;

    // SIGTERM, then waits for the child (SIGKILL after the bound). Returns
    // its wait status, or -1 when there was no child to stop.
    int Stop(std::chrono::milliseconds bound = std::chrono::seconds(10));

    // The simulator program this build made.
    static std::string Program();

private:
    void Start(std::vector<std::string> args, std::chrono::milliseconds startBound);

    ProcessGroup group_;
    std::unique_ptr<ChildProcess> child_;
    bool running_ = false;
    std::string device_;
    std::string link_;
    std::string tempDir_;
    std::string error_;
};

}  // namespace qz::test
