/*
 * Opens a serial line under its port lock, sets its rate and, if asked, RS-485 mode, then sends
 * and receives frames with a silence kept between them. Open comes first, since the rest works on
 * the descriptor the lock holds. Write and Receive tell gap_ when bytes were on the line, and the
 * next Write waits by it. mayHoldBytes_ decides whether Discard flushes.
 */
#include "line/TtyLink.h"

#include "line/Io.h"
#include "line/Poll.h"
#include "line/ReadReply.h"
#include "line/TtyRate.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace qz::line {

TtyLink::TtyLink(TtyLink&& other) noexcept { *this = std::move(other); }

TtyLink& TtyLink::operator=(TtyLink&& other) noexcept
{
    if (this != &other) {
        Close();
        lock_ = std::move(other.lock_);
        error_ = other.error_;
        failedStep_ = other.failedStep_;
        holder_ = std::move(other.holder_);
        // The source drops its duty to restore the RS-485 settings, so its own Close later leaves
        // the port this link now holds alone.
        rs485Set_ = std::exchange(other.rs485Set_, false);
        rs485Before_ = other.rs485Before_;
        mayHoldBytes_ = other.mayHoldBytes_;
        baud_ = other.baud_;
        chosenGap_ = other.chosenGap_;
        gap_ = other.gap_;
    }
    return *this;
}

void TtyLink::Close()
{
    // The old settings go back while the descriptor is still held; after Release there is no port
    // to send them to.
    if (lock_.Held() && rs485Set_)
        ioctl(lock_.Fd(), TIOCSRS485, rs485Before_.data());
    rs485Set_ = false;
    lock_.Release();
}

// The errno arrives as a copy made before Close runs, whose system calls may overwrite it.
bool TtyLink::Fail(Step step, int error)
{
    failedStep_ = step;
    error_ = error;
    Close();
    return false;
}

bool TtyLink::Open(const std::string& path, long baud, Mode mode)
{
    Close();
    mayHoldBytes_ = true;
    failedStep_ = Step::None;
    holder_.clear();
    if (!lock_.Take(path)) {
        holder_ = lock_.Holder();
        return Fail(lock_.FailedStep() == DeviceLock::Step::Held ? Step::Held : Step::Device, lock_.Error());
    }
    const int fd = lock_.Fd();
    if (mode.rs485) {
        static_assert(sizeof(serial_rs485) <= sizeof rs485Before_);
        serial_rs485 before{};
        serial_rs485 rs485{};
        rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        // The old settings are read before ours go in, and rs485Set_ turns true only once both
        // calls succeed, so Close does not write back settings that were not read.
        if (ioctl(fd, TIOCGRS485, &before) != 0 || ioctl(fd, TIOCSRS485, &rs485) != 0)
            return Fail(Step::Rs485, errno);
        std::memcpy(rs485Before_.data(), &before, sizeof before);
        rs485Set_ = true;
    }
    if (!tty::SetRaw8N1(fd, baud))
        return Fail(Step::Settings, errno);
    SetCharTime(baud);
    baud_ = baud;
    chosenGap_ = mode.frameGap;
    gap_.Set(baud, chosenGap_);
    Discard();
    return true;
}

bool TtyLink::SetRate(long baud)
{
    mayHoldBytes_ = true;  // what came at the old rate is noise at the new one
    if (tty::SetRaw8N1(lock_.Fd(), baud)) {
        SetCharTime(baud);
        baud_ = baud;
        gap_.Set(baud, chosenGap_);
        return true;
    }
    error_ = errno;
    return false;
}

// A character takes 10 bits on the wire (start, 8 data, stop), hence 10^10 ns over the rate: 9600
// baud gives 1,041,666 ns. A rate of 0 or less gives zero, which turns off the wait in Receive.
void TtyLink::SetCharTime(long baud)
{
    charTime_ = baud > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000 / baud))
                         : Clock::duration{};
}

bool TtyLink::Discard()
{
    if (!mayHoldBytes_)
        return true;
    // Bytes dropped unread came no later than now: the silence counts from here.
    int waiting = 0;
    if (ioctl(lock_.Fd(), FIONREAD, &waiting) == 0 && waiting > 0)
        gap_.Saw(Clock::now());
    tcflush(lock_.Fd(), TCIFLUSH);
    mayHoldBytes_ = false;
    return true;
}

bool TtyLink::Write(std::span<const std::uint8_t> frame)
{
    if (Clock::now() < gap_.ReadyAt()) {
        if (const int lost = gap_.Keep(lock_.Fd(), nullptr); lost != 0) {
            error_ = lost;
            return false;
        }
    }
    mayHoldBytes_ = true;  // the reply, and whatever follows it
    writtenAt_ = Clock::now();
    const IoResult r = WriteAll(lock_.Fd(), frame);
    if (!r.ok())
        error_ = r.error;
    // The driver sends the bytes on at the line's rate: the last one leaves then.
    gap_.Saw(Clock::now() + FrameGap::ByteTime(baud_) * static_cast<long>(frame.size()));
    return r.ok();
}

// Got::Bytes can come with got at 0, after a wake-up or an EAGAIN, so a caller has to look at got
// as well.
Link::Got TtyLink::Receive(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline,
                           StopFlag stop)
{
    got = 0;
    pollfd pfd{lock_.Fd(), POLLIN, 0};
    switch (PollUntil(pfd, deadline, stop)) {
    case Polled::Deadline: return Got::Deadline;
    case Polled::Interrupted: return Got::Interrupted;
    case Polled::Woken: return Got::Bytes;
    case Polled::Failed: error_ = errno; return Got::Lost;
    case Polled::Ready: break;
    }
    if (!(pfd.revents & POLLIN)) {
        error_ = EIO;
        return Got::Lost;
    }
    // The rest of what is asked for (all but the one byte that shows whether
    // something follows) comes a character time apart on a real line: it is
    // waited for at once, within the deadline, rather than read a byte a time.
    int queued = 0;
    if (charTime_.count() > 0 && into.size() > 2 && ioctl(lock_.Fd(), FIONREAD, &queued) == 0 && queued >= 1 &&
        static_cast<std::size_t>(queued) + 1 < into.size()) {
        // With room for 8 and 3 queued, 8 - 1 - 3 = 4 character times are waited, about 4.2 ms at
        // 9600 baud; with 7 queued the read follows at once.
        const auto rest = charTime_ * static_cast<long>(into.size() - 1 - static_cast<std::size_t>(queued));
        if (Pause(std::min(deadline, Clock::now() + rest), stop) == Wait::Interrupted)
            return Got::Interrupted;
    }
    const ssize_t n = ReadSome(lock_.Fd(), into);
    if (n > 0) {
        got = static_cast<std::size_t>(n);
        mayHoldBytes_ = true;
        gap_.Heard(Clock::now());
    } else if (!(n < 0 && errno == EAGAIN)) {
        // A read of 0 bytes sets no errno, so EIO stands in for it.
        error_ = n < 0 ? errno : EIO;
        return Got::Lost;
    }
    return Got::Bytes;
}

}  // namespace qz::line
