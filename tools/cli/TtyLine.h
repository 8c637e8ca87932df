// The command-line tool's serial line: a tty (or pseudo-terminal) opened by
// path and driven straight over termios, one command and its reply at a time.
#pragma once

#include "tools/cli/ReplyCheck.h"

#include <array>
#include <chrono>
#include <csignal>
#include <span>
#include <string>
#include <vector>

namespace qz::cli {

// The signals that stop a wait (SIGINT, SIGTERM, SIGHUP) are blocked while
// the tool works and let through only inside its waits, so that one that
// comes just before a wait ends it instead of being slept through.
void BlockStopSignals();
// The signal mask for a wait: the present one, the stop signals let through.
sigset_t WaitMask();

// Who holds the device by its UUCP lock file ("锁文件 … （进程 N）"), found
// without opening it; empty when no live program does.
std::string PortHolder(const std::string& path);

class TtyLine {
public:
    using Clock = std::chrono::steady_clock;

    TtyLine() = default;
    ~TtyLine();
    TtyLine(TtyLine&& other) noexcept;
    TtyLine& operator=(TtyLine&& other) noexcept;
    TtyLine(const TtyLine&) = delete;
    TtyLine& operator=(const TtyLine&) = delete;

    // What Open does besides the line's rate: the kernel's RS-485 mode only
    // when asked, as USB adapters switch direction themselves and may reject it.
    struct Mode {
        bool rs485 = false;
    };
    // Which step of Open failed.
    enum class Step { None, Device, Held, Rs485, Settings };

    // Opens the device as other serial programs share it: its flock and a
    // UUCP lock file, exclusive (TIOCEXCL) while open and cleared on close;
    // then raw 8N1 at baud. A port another program holds is refused before
    // anything touches its line (Step::Held, Holder() says who). On failure
    // Error() holds the errno (EACCES: the user may not use the device).
    bool Open(const std::string& path, long baud, Mode mode);
    bool Open(const std::string& path, long baud);
    bool IsOpen() const { return fd_ >= 0; }
    int Error() const { return error_; }
    Step FailedStep() const { return failedStep_; }
    const std::string& Holder() const { return holder_; }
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
    // The same for a reply among echo and junk. Once a damaged reply has
    // come, the wait ends early when the line stays quiet for kSettleQuiet.
    Wait Read(ReplyStream& reply, Clock::time_point deadline,
              const volatile std::sig_atomic_t* stop = nullptr);
    // Longer than a USB adapter's pieces of one reply are apart (16 ms).
    static constexpr std::chrono::milliseconds kSettleQuiet{50};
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

    bool Fail(Step step, int error);
    template <class Reply>
    Wait ReadInto(Reply& reply, Clock::time_point deadline, const volatile std::sig_atomic_t* stop);

    int fd_ = -1;
    int error_ = 0;
    Step failedStep_ = Step::None;
    std::string holder_;
    std::string lockFile_;  // the UUCP lock file this line made, removed on close
    bool rs485Set_ = false;
    bool exclusive_ = false;  // TIOCEXCL set by this line
    std::array<std::uint8_t, 64> rs485Before_{};  // the driver's RS-485 settings before ours
    // Whether bytes may be waiting unread; true until the line proves quiet.
    bool mayHoldBytes_ = true;
};

}  // namespace qz::cli
