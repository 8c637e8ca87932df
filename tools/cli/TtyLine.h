// The command-line tool's serial line: a tty (or pseudo-terminal) opened by
// path and driven straight over termios, one command and its reply at a time.
#pragma once

#include "tools/cli/ReplyCheck.h"

#include <chrono>
#include <csignal>
#include <span>
#include <string>
#include <vector>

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
    // an earlier reply, are never read as the next command's reply. The
    // line knows when nothing can be waiting (the last reply was read to its
    // end and nothing came after it, or Idle watched the line), and then
    // costs no system call.
    void Discard();
    bool Write(std::span<const std::uint8_t> bytes);

    enum class Wait { Complete, TimedOut, Interrupted, LineLost };
    // Reads into `reply` what it still needs, until it is complete or the
    // deadline passes. Bytes that came beyond the reply are dropped, by this
    // read or by the next Discard. `stop` (set by a signal handler) ends the
    // wait early.
    Wait Read(ReplyReader& reply, Clock::time_point deadline,
              const volatile std::sig_atomic_t* stop = nullptr);
    // What has come and waits, appended to `into`, for a caller that waits
    // on several lines at once (through Fd()) and was told input is there;
    // false when the line is lost.
    bool TakeWaiting(std::vector<std::uint8_t>& into);
    // Waits until `until` (as a sleep would, and as punctually), dropping
    // the stray bytes that come meanwhile; Complete at `until`.
    Wait Idle(Clock::time_point until, const volatile std::sig_atomic_t* stop = nullptr);

private:
    void Close();
    enum class Chunk { Read, Deadline, Interrupted, Lost };
    // One wait for input, at most until the deadline, and one read of what
    // came into `into`: Read with `got` bytes (none when the wait ended
    // early: a signal, or a long wait cut short; the caller asks again).
    Chunk ReadChunk(Clock::time_point deadline, const volatile std::sig_atomic_t* stop,
                    std::span<std::uint8_t> into, std::size_t& got);

    int fd_ = -1;
    int error_ = 0;
    // Whether bytes may be waiting unread; true until the line proves quiet.
    bool mayHoldBytes_ = true;
};

}  // namespace qz::cli
