// A tty (or pseudo-terminal) opened by path and driven straight over
// termios, its port locks taken through DeviceLock.
#pragma once

#include "line/DeviceLock.h"
#include "line/FrameGap.h"
#include "line/Link.h"

#include <array>
#include <optional>
#include <string>

namespace qz::line {

class TtyLink final : public Link {
public:
    TtyLink() = default;
    ~TtyLink() override { Close(); }
    TtyLink(TtyLink&& other) noexcept;
    TtyLink& operator=(TtyLink&& other) noexcept;
    TtyLink(const TtyLink&) = delete;
    TtyLink& operator=(const TtyLink&) = delete;

    // What Open does besides the line's rate: the kernel's RS-485 mode only
    // when asked, as USB adapters switch direction themselves and may reject it.
    struct Mode {
        bool rs485 = false;
        // The silence before each request; none: the rule's at the line's rate.
        std::optional<Clock::duration> frameGap;
    };
    // Which step of Open failed.
    enum class Step { None, Device, Held, Rs485, Settings };

    // Takes the port's locks (DeviceLock), then raw 8N1 at baud. On failure
    // Error() holds the errno, FailedStep() the step, Holder() who holds it.
    bool Open(const std::string& path, long baud, Mode mode);
    bool Open(const std::string& path, long baud) { return Open(path, baud, Mode{}); }
    Step FailedStep() const { return failedStep_; }
    const std::string& Holder() const { return holder_; }
    // A line more in the lock file this link made (see DeviceLock::Annotate).
    void Annotate(const std::string& line) { lock_.Annotate(line); }

    bool SetRate(long baud) override;
    // The silence kept before each frame Write sends (see line/FrameGap.h).
    Clock::duration FrameSilence() const override { return gap_.Gap(); }
    Clock::duration WireByte() const override { return gap_.WireByte(); }
    Clock::time_point WrittenAt() const override { return writtenAt_; }

    // Link. Write first waits for what is left of the silence since the
    // line's last byte. Discard knows when nothing can be waiting (the last reply was
    // read to its end and nothing came after it, or Idle watched a quiet
    // line), and then costs no system call.
    bool Discard() override;
    bool Write(std::span<const std::uint8_t> frame) override;
    Got Receive(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline,
                StopFlag stop) override;
    void ReplyTaken(bool nothingFollowed) override { mayHoldBytes_ = mayHoldBytes_ && !nothingFollowed; }
    void Close() override;
    bool IsOpen() const override { return lock_.Held(); }
    int Error() const override { return error_; }
    int PollFd() const override { return lock_.Fd(); }

private:
    bool Fail(Step step, int error);

    DeviceLock lock_;
    int error_ = 0;
    Step failedStep_ = Step::None;
    std::string holder_;
    bool rs485Set_ = false;
    std::array<std::uint8_t, 64> rs485Before_{};  // the driver's RS-485 settings before ours
    // Whether bytes may be waiting unread; true until the line proves quiet.
    bool mayHoldBytes_ = true;
    // One character's time at the line's rate, 8N1: a Receive that finds
    // fewer bytes than it asks for waits for the rest at that rate, so that a
    // reply on a real line is read in one or two reads, not one a byte.
    Clock::duration charTime_{};
    void SetCharTime(long baud);
    long baud_ = 9600;
    std::optional<Clock::duration> chosenGap_;
    FrameGap gap_;
    Clock::time_point writtenAt_{};
};

}  // namespace qz::line
