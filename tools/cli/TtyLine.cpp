#include "tools/cli/TtyLine.h"

#include "tools/tty/TtyRate.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace qz::cli {

namespace {

// The lock file's name as UUCP programs and QSerialPort spell it:
// LCK..ttyUSB0, LCK..pts_3 for /dev/pts/3.
std::string LockName(const std::string& device)
{
    std::string name = device.substr(5);
    std::replace(name.begin(), name.end(), '/', '_');
    return "LCK.." + name;
}

constexpr const char* kLockFolders[] = {"/var/lock", "/run/lock"};

// The pid a lock file names, 0 when it names none.
long LockOwner(const std::string& file)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    char text[64] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);  // "  1234\n" (UUCP) or "1234\napp\nhost\n" (Qt)
    return end != text && pid > 0 ? pid : 0;
}

bool Alive(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// A lock file of a live process other than this one, or empty.
std::string HeldLockFile(const std::string& device)
{
    for (const char* folder : kLockFolders) {
        const std::string file = std::string(folder) + "/" + LockName(device);
        const long pid = LockOwner(file);
        if (pid > 0 && pid != getpid() && Alive(pid))
            return file + "（进程 " + std::to_string(pid) + "）";
    }
    return {};
}

}  // namespace

std::string PortHolder(const std::string& path)
{
    char real[PATH_MAX];
    const std::string device = realpath(path.c_str(), real) ? std::string(real) : path;
    const std::string held = device.rfind("/dev/", 0) == 0 ? HeldLockFile(device) : std::string();
    return held.empty() ? held : "锁文件 " + held;
}

namespace {

// Makes this process's lock file, in the format Qt's and UUCP's readers
// both take (the pid on the first line); empty where no folder allows it.
std::string MakeLockFile(const std::string& device)
{
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string text = std::to_string(getpid()) + "\nqz7731r-cli\n" + host + "\n";
    for (const char* folder : kLockFolders) {
        const std::string file = std::string(folder) + "/" + LockName(device);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd >= 0) {
                const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                close(fd);
                if (written)
                    return file;
                unlink(file.c_str());
                break;
            }
            // A lock of a process that is gone is stale, as minicom takes it.
            const long pid = errno == EEXIST ? LockOwner(file) : 0;
            if (pid <= 0 || Alive(pid) || unlink(file.c_str()) != 0)
                break;
        }
    }
    return {};
}

sigset_t StopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, signal);
    return signals;
}

}  // namespace

void BlockStopSignals()
{
    const sigset_t signals = StopSignals();
    sigprocmask(SIG_BLOCK, &signals, nullptr);
}

sigset_t WaitMask()
{
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigdelset(&mask, signal);
    return mask;
}

TtyLine::~TtyLine() { Close(); }

TtyLine::TtyLine(TtyLine&& other) noexcept { *this = std::move(other); }

TtyLine& TtyLine::operator=(TtyLine&& other) noexcept
{
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        error_ = other.error_;
        failedStep_ = other.failedStep_;
        holder_ = std::move(other.holder_);
        lockFile_ = std::exchange(other.lockFile_, {});
        rs485Set_ = std::exchange(other.rs485Set_, false);
        exclusive_ = std::exchange(other.exclusive_, false);
        rs485Before_ = other.rs485Before_;
        mayHoldBytes_ = other.mayHoldBytes_;
    }
    return *this;
}

void TtyLine::Close()
{
    if (!lockFile_.empty() && LockOwner(lockFile_) == getpid())
        unlink(lockFile_.c_str());
    lockFile_.clear();
    if (fd_ >= 0) {
        if (rs485Set_)
            ioctl(fd_, TIOCSRS485, rs485Before_.data());
        // The flag belongs to the device, not to this descriptor: left set,
        // it would keep every later open by a normal user out. Only ours:
        // root opens a port another program holds exclusive, and must not
        // clear that program's flag when it backs off.
        if (exclusive_)
            ioctl(fd_, TIOCNXCL);
        close(fd_);
    }
    fd_ = -1;
    rs485Set_ = false;
    exclusive_ = false;
}

bool TtyLine::Fail(Step step, int error)
{
    failedStep_ = step;
    error_ = error;
    Close();
    return false;
}

bool TtyLine::Open(const std::string& path, long baud) { return Open(path, baud, Mode{}); }

bool TtyLine::Open(const std::string& path, long baud, Mode mode)
{
    Close();
    mayHoldBytes_ = true;
    failedStep_ = Step::None;
    holder_.clear();
    // The real device, so that every name for it shares one lock file.
    char real[PATH_MAX];
    const std::string device = realpath(path.c_str(), real) ? std::string(real) : path;
    const bool underDev = device.rfind("/dev/", 0) == 0;
    if (underDev) {
        if (std::string held = PortHolder(device); !held.empty()) {
            holder_ = held;
            return Fail(Step::Held, EBUSY);
        }
    }
    fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        if (error == EBUSY)
            holder_ = "另一个程序以独占方式打开了它";
        return Fail(error == EBUSY ? Step::Held : Step::Device, error);
    }
    // The window's lock, taken before anything touches the line's settings.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        holder_ = "另一个程序锁定了它（flock）";
        return Fail(error == EWOULDBLOCK ? Step::Held : Step::Device, error == EWOULDBLOCK ? EBUSY : error);
    }
    if (ioctl(fd_, TIOCEXCL) != 0)
        return Fail(Step::Device, errno);
    exclusive_ = true;
    if (underDev)
        lockFile_ = MakeLockFile(device);
    if (mode.rs485) {
        static_assert(sizeof(serial_rs485) <= sizeof rs485Before_);
        serial_rs485 before{};
        serial_rs485 rs485{};
        rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        if (ioctl(fd_, TIOCGRS485, &before) != 0 || ioctl(fd_, TIOCSRS485, &rs485) != 0)
            return Fail(Step::Rs485, errno);
        std::memcpy(rs485Before_.data(), &before, sizeof before);
        rs485Set_ = true;
    }
    if (!tty::SetRaw8N1(fd_, baud))
        return Fail(Step::Settings, errno);
    Discard();
    return true;
}

bool TtyLine::SetRate(long baud)
{
    mayHoldBytes_ = true;  // what came at the old rate is noise at the new one
    if (tty::SetRaw8N1(fd_, baud))
        return true;
    error_ = errno;
    return false;
}

void TtyLine::Discard()
{
    if (!mayHoldBytes_)
        return;
    tcflush(fd_, TCIFLUSH);
    mayHoldBytes_ = false;
}

bool TtyLine::Write(std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd pfd{fd_, POLLOUT, 0};
            if (poll(&pfd, 1, 1000) > 0 && (pfd.revents & POLLOUT))
                continue;
        }
        error_ = n < 0 ? errno : EIO;
        return false;
    }
    return true;
}

TtyLine::Chunk TtyLine::ReadChunk(Clock::time_point deadline, const volatile std::sig_atomic_t* stop,
                                  std::span<std::uint8_t> into, std::size_t& got)
{
    got = 0;
    if (stop && *stop)
        return Chunk::Interrupted;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return Chunk::Deadline;
    // The kernel may end a poll late by 0.1 % of its time-out (50 µs at the
    // least). A long wait therefore stops short by twice that, so that the
    // last, short wait alone decides when the deadline is met.
    if (left > std::chrono::milliseconds(50))
        left -= left / 500;
    const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                           static_cast<long>(left.count() % 1'000'000'000)};
    pollfd pfd{fd_, POLLIN, 0};
    const sigset_t waitMask = WaitMask();
    const int ready = ppoll(&pfd, 1, &timeout, &waitMask);
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return Chunk::Read;
    if (ready < 0 || !(pfd.revents & POLLIN)) {
        error_ = ready < 0 ? errno : EIO;
        return Chunk::Lost;
    }
    const ssize_t n = read(fd_, into.data(), into.size());
    if (n > 0)
        got = static_cast<std::size_t>(n);
    else if (!(n < 0 && (errno == EINTR || errno == EAGAIN))) {
        error_ = n < 0 ? errno : EIO;
        return Chunk::Lost;
    }
    return Chunk::Read;
}

TtyLine::Wait TtyLine::Read(ReplyReader& reply, Clock::time_point deadline,
                            const volatile std::sig_atomic_t* stop)
{
    return ReadInto(reply, deadline, stop);
}

TtyLine::Wait TtyLine::Read(ReplyStream& reply, Clock::time_point deadline,
                            const volatile std::sig_atomic_t* stop)
{
    return ReadInto(reply, deadline, stop);
}

template <class Reply>
TtyLine::Wait TtyLine::ReadInto(Reply& reply, Clock::time_point deadline, const volatile std::sig_atomic_t* stop)
{
    // One read normally takes the whole reply; one byte more than it needs
    // shows that something follows it.
    std::uint8_t buffer[512];
    mayHoldBytes_ = true;
    auto quietBy = Clock::time_point::max();
    while (!reply.Complete()) {
        std::size_t got = 0;
        switch (ReadChunk(std::min(deadline, quietBy), stop, {buffer, std::min(reply.Missing() + 1, sizeof buffer)}, got)) {
        case Chunk::Deadline: return Wait::TimedOut;
        case Chunk::Interrupted: return Wait::Interrupted;
        case Chunk::Lost: return Wait::LineLost;
        case Chunk::Read: break;
        }
        if (reply.Feed({buffer, got}) == got && reply.Complete())
            mayHoldBytes_ = false;
        if constexpr (requires { reply.Settling(); }) {
            if (got > 0 && reply.Settling())
                quietBy = Clock::now() + kSettleQuiet;
        }
    }
    return Wait::Complete;
}

bool TtyLine::TakeWaiting(std::vector<std::uint8_t>& into)
{
    std::uint8_t buffer[256];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) {
        into.insert(into.end(), buffer, buffer + n);
        mayHoldBytes_ = true;
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    error_ = n < 0 ? errno : EIO;
    return false;
}

TtyLine::Wait TtyLine::Idle(Clock::time_point until, const volatile std::sig_atomic_t* stop)
{
    std::uint8_t buffer[512];
    for (;;) {
        std::size_t got = 0;
        switch (ReadChunk(until, stop, buffer, got)) {
        case Chunk::Deadline: return Wait::Complete;
        case Chunk::Interrupted: return Wait::Interrupted;
        case Chunk::Lost: return Wait::LineLost;
        case Chunk::Read: break;
        }
        if (got > 0)
            mayHoldBytes_ = true;  // stray bytes between commands: dropped, and more may follow
    }
}

}  // namespace qz::cli
