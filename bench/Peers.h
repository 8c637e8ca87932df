// The other side of the comparison: a libmodbus master, mbpoll as a program,
// and the bare pseudo-terminal with no Modbus at all.
#pragma once

#include "bench/Stats.h"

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
    ~ModbusMaster();
    ModbusMaster(const ModbusMaster&) = delete;
    ModbusMaster& operator=(const ModbusMaster&) = delete;

    bool ok() const { return connected_; }
    std::optional<double> QueryMicros();

private:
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

// A program run until stopped, with its CPU time from wait4.
class ChildProgram {
public:
    ChildProgram(const std::string& program, std::vector<std::string> args);
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool Running() const { return pid_ > 0; }
    // SIGINT (SIGKILL after a bound), then the child's user + system time.
    std::optional<double> StopAndCpuMicros();

private:
    pid_t pid_ = -1;
};

std::string FindInPath(const std::string& name);
// The first line a program prints (version queries).
std::string FirstLineOf(const std::string& program, const std::vector<std::string>& args);

}  // namespace qz::bench
