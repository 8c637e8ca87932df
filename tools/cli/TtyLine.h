// The command-line tool's serial line: a tty (or pseudo-terminal) opened by
// path and driven straight over termios, one command and its reply at a time.
#pragma once

#include "tools/cli/ReplyCheck.h"

#include <chrono>
#include <csignal>
#include <span>
#include <string>

namespace qz::cli {

class TtyLine {
public:
    using Clock = std::chrono::steady_clock;

    TtyLine() = default;
    ~TtyLine();
    TtyLine(TtyLine&& other) noexcept;
    TtyLine& operator=(TtyLine&& other) noexcept;
    TtyLine(const TtyLine&) = delete;
    TtyLine& operator=(const TtyLine&) = delete;

    // Opens the device for this process alone, raw 8N1 at baud. On failure
    // Error() holds the errno (EACCES: the user may not use the device).
    bool Open(const std::string& path, long baud);
    bool IsOpen() const { return fd_ >= 0; }
    int Error() const { return error_; }
    int Fd() const { return fd_; }

    bool SetRate(long baud);
    // Drops whatever was received and not read: stray bytes, or the tail of
    // an earlier reply, are never read as the next command's reply.
    void Discard();
    bool Write(std::span<const std::uint8_t> bytes);

    enum class Wait { Complete, TimedOut, Interrupted, LineLost };
    // Reads into `reply` what it still needs, until it is complete or the
    // deadline passes. Bytes beyond the reply stay unread. `stop` (set by a
    // signal handler) ends the wait early.
    Wait Read(ReplyReader& reply, Clock::time_point deadline,
              const volatile std::sig_atomic_t* stop = nullptr);

private:
    void Close();

    int fd_ = -1;
    int error_ = 0;
};

}  // namespace qz::cli
