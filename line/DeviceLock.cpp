#include "line/DeviceLock.h"

#include "line/ErrnoText.h"
#include "line/Io.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace qz::line {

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

bool UnderDev(const std::string& device) { return device.rfind("/dev/", 0) == 0; }

// Who a lock file names: its pid (0 when it names none) and, where the file
// says it (Qt's and our format), the program.
struct LockHolder {
    long pid = 0;
    std::string program;
    std::string gateway;  // tcp://HOST:PORT where the holder shares the line
};

LockHolder LockOwner(const std::string& file)
{
    const UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return {};
    char text[512] = {};
    const IoResult r = ReadAll(fd.Get(), std::span(text, sizeof text - 1));
    if (r.done == 0)
        return {};
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);  // "  1234\n" (UUCP) or "1234\napp\nhost\n" (Qt)
    if (end == text || pid <= 0)
        return {};
    LockHolder holder{pid, {}, {}};
    if (*end == '\n') {
        const std::string_view rest(end + 1);
        holder.program = std::string(rest.substr(0, rest.find('\n')));
        constexpr std::string_view kGateway = "\ngateway ";
        if (const auto at = rest.find(kGateway); at != std::string_view::npos) {
            const std::string_view address = rest.substr(at + kGateway.size());
            holder.gateway = std::string(address.substr(0, address.find('\n')));
        }
    }
    return holder;
}

// The program behind a pid, as the kernel names it, where the lock file
// does not say.
std::string ProgramOf(long pid)
{
    const UniqueFd fd(open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
    char text[64] = {};
    const IoResult r = fd ? ReadAll(fd.Get(), std::span(text, sizeof text - 1)) : IoResult{0, errno};
    std::string name(text, r.done);
    return name.substr(0, name.find('\n'));
}

bool Alive(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Whether process pid has device open; true where its descriptors are
// hidden (another user's process) or the device cannot be looked at.
bool HasOpen(long pid, const std::string& device)
{
    struct stat node {};
    if (stat(device.c_str(), &node) != 0 || !S_ISCHR(node.st_mode))
        return true;
    std::error_code ec;
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec)
        return true;
    for (const auto& fd : fds) {
        struct stat st {};
        if (stat(fd.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == node.st_rdev)
            return true;
    }
    return false;
}

// A lock file's holder is its pid while that process lives and has the
// device open: pids come round again (32768 of them by default), and a
// killed program's lock then names an unrelated process. A file made in
// the last seconds still counts, as its maker may not have opened yet.
bool LiveHolder(const std::string& file, long pid, const std::string& device)
{
    if (!Alive(pid))
        return false;
    struct stat st {};
    const bool fresh = stat(file.c_str(), &st) == 0 && time(nullptr) - st.st_mtime < 5;
    return fresh || HasOpen(pid, device);
}

// Removes other programs' lock files on device that no live holder has,
// so that a lock file can be made (Qt's refuses any live pid).
void RemoveStaleLockFiles(const std::string& device)
{
    for (const char* folder : kLockFolders) {
        const std::string file = std::string(folder) + "/" + LockName(device);
        const long pid = LockOwner(file).pid;
        if (pid > 0 && !LiveHolder(file, pid, device))
            unlink(file.c_str());
    }
}

std::string ProgramName()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "qz7731r";
    const std::string full(path, static_cast<std::size_t>(n));
    return full.substr(full.rfind('/') + 1);
}

// Makes this process's lock file, in the format Qt's and UUCP's readers
// both take (the pid on the first line); empty where no folder allows it.
std::string MakeLockFile(const std::string& device)
{
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string text = std::to_string(getpid()) + "\n" + ProgramName() + "\n" + host + "\n";
    for (const char* folder : kLockFolders) {
        const std::string file = std::string(folder) + "/" + LockName(device);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
            if (fd) {
                if (WriteAll(fd.Get(), std::span(text.data(), text.size())).ok())
                    return file;
                unlink(file.c_str());
                break;
            }
            // A lock of a process that is gone is stale, as minicom takes it.
            const long pid = errno == EEXIST ? LockOwner(file).pid : 0;
            if (pid <= 0 || LiveHolder(file, pid, device) || unlink(file.c_str()) != 0)
                break;
        }
    }
    return {};
}

}  // namespace

std::string DeviceLock::HeldLockFile(const std::string& device)
{
    if (!UnderDev(device))
        return {};
    for (const char* folder : kLockFolders) {
        const std::string file = std::string(folder) + "/" + LockName(device);
        const LockHolder holder = LockOwner(file);
        if (holder.pid > 0 && holder.pid != getpid() && LiveHolder(file, holder.pid, device)) {
            const std::string program = holder.program.empty() ? ProgramOf(holder.pid) : holder.program;
            return file + "（" + (program.empty() ? "" : program + "，") + "进程 " + std::to_string(holder.pid) + "）" +
                   (holder.gateway.empty() ? "" : "；可经由其网关：--port " + holder.gateway);
        }
    }
    return {};
}

void DeviceLock::Annotate(const std::string& line)
{
    if (lockFile_.empty() || line.empty())
        return;
    const UniqueFd fd(open(lockFile_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    const std::string text = line + "\n";
    if (fd)
        (void)WriteAll(fd.Get(), std::span(text.data(), text.size()));
}

std::string DeviceLock::FlockHolder(const std::string& device)
{
    struct stat node {};
    if (stat(device.c_str(), &node) != 0)
        return {};
    const UniqueFd fd(open("/proc/locks", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return {};
    std::string locks;
    char chunk[4096];
    for (IoResult r{sizeof chunk, 0}; r.ok() && r.done == sizeof chunk;) {
        r = ReadAll(fd.Get(), std::span(chunk, sizeof chunk));
        locks.append(chunk, r.done);
    }
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:9 0 EOF": the pid, then the
    // device of the node's file system (hex) and the node's inode; a
    // waiter's line ("1: -> FLOCK ...") holds nothing.
    for (std::size_t at = 0; at < locks.size();) {
        const std::size_t end = std::min(locks.find('\n', at), locks.size());
        const std::string line = locks.substr(at, end - at);
        at = end + 1;
        char kind[16] = {};
        long pid = 0;
        unsigned devMajor = 0, devMinor = 0;
        unsigned long inode = 0;
        const int fields =
            std::sscanf(line.c_str(), "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &devMajor, &devMinor, &inode);
        const bool onTheNode = fields == 5 && std::string_view(kind) == "FLOCK" && inode == node.st_ino &&
                               devMajor == major(node.st_dev) && devMinor == minor(node.st_dev);
        if (!onTheNode || pid == getpid())
            continue;
        // A pid of another pid namespace reads 0.
        if (pid <= 0)
            return "另一个程序（flock）";
        const std::string program = ProgramOf(pid);
        return program.empty() ? "进程 " + std::to_string(pid) : program + "（进程 " + std::to_string(pid) + "）";
    }
    return {};
}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept { *this = std::move(other); }

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept
{
    if (this != &other) {
        Release();
        fd_ = std::move(other.fd_);
        device_ = std::move(other.device_);
        lockFile_ = std::exchange(other.lockFile_, {});
        exclusive_ = std::exchange(other.exclusive_, false);
        failedStep_ = other.failedStep_;
        error_ = other.error_;
        holder_ = std::move(other.holder_);
    }
    return *this;
}

void DeviceLock::Release()
{
    if (!lockFile_.empty() && LockOwner(lockFile_).pid == getpid())
        unlink(lockFile_.c_str());
    lockFile_.clear();
    // The flag belongs to the device, not to this descriptor: left set, it
    // would keep every later open by a normal user out. Only ours: root
    // opens a port another program holds exclusive, and must not clear that
    // program's flag when it backs off.
    if (fd_ && exclusive_)
        ioctl(fd_.Get(), TIOCNXCL);
    exclusive_ = false;
    fd_.Reset();
}

bool DeviceLock::Fail(Step step, int error)
{
    failedStep_ = step;
    error_ = error;
    Release();
    return false;
}

bool DeviceLock::Take(const std::string& path, Parts parts)
{
    Release();
    failedStep_ = Step::None;
    error_ = 0;
    holder_.clear();
    // The real device, so that every name for it shares one lock file.
    char real[PATH_MAX];
    device_ = realpath(path.c_str(), real) ? std::string(real) : path;
    if (UnderDev(device_))
        RemoveStaleLockFiles(device_);
    if (std::string held = HeldLockFile(device_); !held.empty()) {
        holder_ = "锁文件 " + held;
        return Fail(Step::Held, EBUSY);
    }
    fd_.Reset(open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd_) {
        const int error = errno;
        if (error == EBUSY)
            holder_ = kExclusiveHolder;
        return Fail(error == EBUSY ? Step::Held : Step::Device, error);
    }
    // The window's lock, taken before anything touches the line's settings.
    if (flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        holder_ = "另一个程序锁定了它（flock）";
        return Fail(error == EWOULDBLOCK ? Step::Held : Step::Device, error == EWOULDBLOCK ? EBUSY : error);
    }
    if (parts.exclusive) {
        if (ioctl(fd_.Get(), TIOCEXCL) != 0)
            return Fail(Step::Device, errno);
        exclusive_ = true;
    }
    if (parts.lockFile && UnderDev(device_))
        lockFile_ = MakeLockFile(device_);
    return true;
}

}  // namespace qz::line

namespace qz::line {

namespace {

// The pseudo-terminal's number of a master descriptor (its fdinfo's
// tty-index), or -1.
long MasterIndex(const std::filesystem::path& fdinfo)
{
    const UniqueFd fd(open(fdinfo.c_str(), O_RDONLY | O_CLOEXEC));
    char text[512] = {};
    const IoResult r = fd ? ReadAll(fd.Get(), std::span(text, sizeof text - 1)) : IoResult{0, errno};
    const std::string_view info(text, r.done);
    const auto at = info.find("tty-index:");
    return at == std::string_view::npos ? -1 : std::strtol(text + at + 10, nullptr, 10);
}

// Another process that has `device` open, as "进程 1234（minicom）"; empty
// when none shows. The owner of a pseudo-terminal's master (a simulator,
// socat) keeps its slave open as part of the pair: that is no user of it.
std::string OtherOpener(const std::string& device)
{
    const bool pts = device.rfind("/dev/pts/", 0) == 0;
    const long index = pts ? std::strtol(device.c_str() + 9, nullptr, 10) : -1;
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos || std::stol(pid) == getpid())
            continue;
        bool opened = false, ownsMaster = false;
        std::error_code inner;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", inner)) {
            std::error_code link;
            const std::string target = std::filesystem::read_symlink(fd.path(), link);
            opened = opened || target == device;
            if (pts && target.ends_with("ptmx"))
                ownsMaster = ownsMaster || MasterIndex(process.path() / "fdinfo" / fd.path().filename()) == index;
        }
        if (opened && !ownsMaster) {
            const std::string program = ProgramOf(std::stol(pid));
            return "进程 " + pid + (program.empty() ? "" : "（" + program + "）");
        }
    }
    return {};
}

}  // namespace

bool OnlyExclusiveHolds(int error, const std::string& holder) { return error == EBUSY && holder == kExclusiveHolder; }

std::string ExclusiveCauseText()
{
    return "它处于独占状态（TIOCEXCL），却没有程序以锁文件或 flock 占用它：另一个程序以独占方式打开了它，"
           "或者某个程序被强行结束（如 kill -9）而没有解除独占";
}

std::string ExclusiveFixText(const std::string& device)
{
    return "没有程序在用它时，这样解除：sudo qz7731r-cli read-address --port " + device +
           "（root 打开一次，关闭时解除独占），或拔下再插上适配器";
}

ExclusiveCleared ClearLeftExclusive(const std::string& path)
{
    char real[PATH_MAX];
    const std::string device = realpath(path.c_str(), real) ? std::string(real) : path;
    ExclusiveCleared r;
    const UniqueFd fd(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == EBUSY) {
            r.outcome = ExclusiveCleared::Outcome::NotAllowed;
            r.said = device + " 处于独占状态（TIOCEXCL），本用户无权解除（需要 root）";
        }
        return r;  // any other failure is the line's own open to tell
    }
    int exclusive = 1;  // a kernel that cannot tell (before 3.8) is taken as set
    if (ioctl(fd.Get(), TIOCGEXCL, &exclusive) == 0 && exclusive == 0)
        return r;
    std::string holder = DeviceLock::HeldLockFile(device);
    if (!holder.empty())
        holder = "锁文件 " + holder;
    else if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
        holder = "另一个程序锁定了它（flock）";
    else
        holder = OtherOpener(device);
    if (!holder.empty()) {
        r.outcome = ExclusiveCleared::Outcome::InUse;
        r.said = device + " 处于独占状态，正被使用（" + holder + "），不解除";
        return r;
    }
    if (ioctl(fd.Get(), TIOCNXCL) != 0) {
        r.outcome = ExclusiveCleared::Outcome::Failed;
        r.said = "无法解除 " + device + " 的独占状态：" + ErrorText(errno, false);
        return r;
    }
    r.outcome = ExclusiveCleared::Outcome::Cleared;
    r.said = "已解除 " + device + " 的独占状态（TIOCEXCL）：没有程序在用它，是被强行结束的程序留下的";
    return r;
}

}  // namespace qz::line
