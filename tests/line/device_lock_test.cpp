// Who holds a device's flock, as /proc/locks tells it without opening the
// device: another process's program and pid, shared or exclusive; never
// this process's own lock, nor a lock on another node.
#include "line/DeviceLock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace {

using qz::line::DeviceLock;

// A forked child's word that it holds what it should, then its wait to be
// killed.
[[noreturn]] void ReadyThenWait(int out)
{
    if (write(out, "x", 1) != 1)
        _exit(1);
    pause();
    _exit(0);
}

// The parent's side: the child's end closes if it fails or dies, so this
// never waits without an end.
bool HeardReady(int ready[2])
{
    close(ready[1]);
    char said = 0;
    const bool heard = read(ready[0], &said, 1) == 1;
    close(ready[0]);
    return heard;
}

class FlockHolder : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        file = ::testing::TempDir() + "qz7731r-flock-" + std::to_string(getpid());
        other = file + "-other";
        for (const std::string& path : {file, other})
            ASSERT_EQ(close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
    }
    void TearDown() override
    {
        std::remove(file.c_str());
        std::remove(other.c_str());
    }

    std::string file, other;
};

TEST_P(FlockHolder, NamesAnotherProcessByItsProgram)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The name a terminal program would have in /proc/PID/comm.
        prctl(PR_SET_NAME, "picocom");
        const int fd = open(file.c_str(), O_RDONLY);
        if (fd < 0 || flock(fd, GetParam() | LOCK_NB) != 0)
            _exit(1);
        ReadyThenWait(ready[1]);
    }
    ASSERT_TRUE(HeardReady(ready)) << "the child took no lock";
    EXPECT_EQ(DeviceLock::FlockHolder(file), "picocom（进程 " + std::to_string(child) + "）");
    EXPECT_EQ(DeviceLock::FlockHolder(other), "");
    EXPECT_EQ(DeviceLock::FlockHolder(file + "-missing"), "");
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(DeviceLock::FlockHolder(file), "") << "the holder is gone";
}

TEST_P(FlockHolder, NotThisProcessItself)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, GetParam() | LOCK_NB), 0);
    EXPECT_EQ(DeviceLock::FlockHolder(file), "");
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Locks, FlockHolder, ::testing::Values(LOCK_EX, LOCK_SH),
                         [](const auto& info) { return info.param == LOCK_EX ? "Exclusive" : "Shared"; });

// A lock file names its holder while that process lives and has the device
// open, or made it in the last seconds. A killed program's lock whose pid
// came round again to a process without the device is stale: taken over,
// and removed where no lock file is made here, so Qt's can be.
struct LockFileCase {
    const char* name;
    bool holderHasDevice;
    int ageS;
    bool held;
};

class LockFileHolder : public ::testing::TestWithParam<LockFileCase> {};

TEST_P(LockFileHolder, IsALiveProcessWithTheDeviceOpen)
{
    const LockFileCase& c = GetParam();
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string device = ttyname(slave);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(master);
        if (!c.holderHasDevice)
            close(slave);
        ReadyThenWait(ready[1]);
    }
    ASSERT_TRUE(HeardReady(ready));
    close(slave);

    std::string name = device.substr(5);
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string file = "/var/lock/LCK.." + name;
    {
        std::FILE* out = std::fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fprintf(out, "%d\nqz7731r-monitor\nvm\n", static_cast<int>(child));
        std::fclose(out);
    }
    const utimbuf when{time(nullptr) - c.ageS, time(nullptr) - c.ageS};
    ASSERT_EQ(utime(file.c_str(), &when), 0);

    EXPECT_EQ(DeviceLock::HeldLockFile(device).empty(), !c.held) << DeviceLock::HeldLockFile(device);
    DeviceLock lock;
    EXPECT_EQ(lock.Take(device, {.lockFile = false, .exclusive = false}), !c.held) << lock.Holder();
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st) == 0, c.held) << "a stale lock file is removed, a held one kept";
    lock.Release();

    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::remove(file.c_str());
    close(master);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LockFileHolder,
    ::testing::Values(LockFileCase{"PidReusedWithoutTheDevice", false, 60, false},
                      LockFileCase{"JustMadeBeforeItsMakerOpens", false, 0, true},
                      LockFileCase{"HolderWithTheDeviceOpen", true, 60, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
