// The port locks, as other Linux serial programs share a port: the
// device's flock, a UUCP lock file (LCK..ttyUSB0 in /var/lock or /run/lock)
// and TIOCEXCL while held, cleared on release. The window, the CLI and the
// monitor take them here and nowhere else.
#pragma once

#include "line/UniqueFd.h"

#include <string>

namespace qz::line {

// The holder a refused open names when the port is exclusive (TIOCEXCL)
// and no lock file or flock names anyone.
inline constexpr const char* kExclusiveHolder = "另一个程序以独占方式打开了它";
// Whether a refusal is that flag alone: what a program killed (kill -9)
// with the port open leaves on a pseudo-terminal or a device that stays.
bool OnlyExclusiveHolds(int error, const std::string& holder);
// The likely cause of that refusal, and its fix for `device` (the real
// path), in every program's words.
std::string ExclusiveCauseText();
std::string ExclusiveFixText(const std::string& device);

// What ClearLeftExclusive found.
struct ExclusiveCleared {
    enum class Outcome { NotSet, Cleared, InUse, NotAllowed, Failed };
    Outcome outcome = Outcome::NotSet;
    std::string said;  // a sentence for the log, empty for NotSet
};
// Clears a TIOCEXCL that no live program stands behind: no lock file, no
// flock, and no other process with the device open (/proc, which shows
// every process only to root). Opening an exclusive tty at all needs
// CAP_SYS_ADMIN: a normal user gets NotAllowed.
ExclusiveCleared ClearLeftExclusive(const std::string& path);

class DeviceLock {
public:
    // What the taker leaves to others: QSerialPort makes its own lock file
    // and sets TIOCEXCL on its own descriptor, so the window asks only for
    // the check of other programs' lock files and the flock.
    struct Parts {
        bool lockFile = true;   // make our lock file
        bool exclusive = true;  // TIOCEXCL on this descriptor
    };
    enum class Step { None, Device, Held };

    DeviceLock() = default;
    ~DeviceLock() { Release(); }
    DeviceLock(DeviceLock&& other) noexcept;
    DeviceLock& operator=(DeviceLock&& other) noexcept;
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    // Opens the device (read-write, non-blocking, no controlling tty) and
    // locks it. A port another program holds is refused before anything
    // touches its line: Step::Held, Holder() says who. On failure Error()
    // holds the errno (EACCES: the user may not use the device).
    bool Take(const std::string& path, Parts parts);
    bool Take(const std::string& path) { return Take(path, Parts{}); }
    // Clears what this lock set (its TIOCEXCL, its lock file) and closes.
    void Release();

    bool Held() const { return fd_.Valid(); }
    // The descriptor that holds the flock; the line's own for the CLI.
    int Fd() const { return fd_.Get(); }
    // The real device, every name for it resolved.
    const std::string& Device() const { return device_; }
    Step FailedStep() const { return failedStep_; }
    int Error() const { return error_; }
    const std::string& Holder() const { return holder_; }

    // Adds a line to the lock file this lock made, after the pid, program
    // and host: "gateway tcp://HOST:PORT" tells others where the holder
    // shares the line.
    void Annotate(const std::string& line);

    // A lock file of a live process other than this one, with the program
    // that holds it ("/run/lock/LCK..x（qz7731r-monitor，进程 1234）"), or empty;
    // where the holder shares the line through a gateway, the way there
    // follows ("；可经由其网关：--port tcp://127.0.0.1:1502").
    static std::string HeldLockFile(const std::string& device);
    // The program of another process that holds the device's flock, as
    // /proc/locks names it by the node's inode ("picocom（进程 1234）"), or
    // empty; the device is not opened.
    static std::string FlockHolder(const std::string& device);

private:
    bool Fail(Step step, int error);

    UniqueFd fd_;
    std::string device_;
    std::string lockFile_;    // the UUCP lock file this lock made, removed on release
    bool exclusive_ = false;  // TIOCEXCL set by this lock
    Step failedStep_ = Step::None;
    int error_ = 0;
    std::string holder_;
};

}  // namespace qz::line
