// Who holds a device's flock, as /proc/locks tells it without opening the
// device: another process's program and pid, shared or exclusive; never
// this process's own lock, nor a lock on another node.
#include "line/DeviceLock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qz::line::DeviceLock;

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
        if (write(ready[1], "x", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char said = 0;
    // The child's end closes if it fails or dies: no wait without an end.
    ASSERT_EQ(read(ready[0], &said, 1), 1) << "the child took no lock";
    close(ready[0]);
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

}  // namespace
