// The one write loop: whole writes, a full descriptor waited on or not, and
// a closed connection told as an error, never as SIGPIPE.
#include "line/Io.h"
#include "line/UniqueFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using qz::line::IoResult;
using qz::line::UniqueFd;

struct Pipe {
    UniqueFd in, out;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            in.Reset(fds[0]);
            out.Reset(fds[1]);
        }
    }
};

TEST(Io, AFullDescriptorIsWaitedOnOnlyWhereAsked)
{
    const Pipe p;
    ASSERT_TRUE(p.in && p.out);
    const int room = fcntl(p.out.Get(), F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(room) + 100, 0x5A);
    // Nobody reads: what fits goes, the rest is refused at once.
    const IoResult r = qz::line::WriteAllWaiting(p.out.Get(), bytes, 0);
    EXPECT_EQ(r.error, EAGAIN);
    EXPECT_EQ(r.done, static_cast<std::size_t>(room));

    std::vector<std::uint8_t> back(bytes.size());
    const IoResult read = qz::line::ReadAll(p.in.Get(), back);
    EXPECT_EQ(read.done, static_cast<std::size_t>(room));
    EXPECT_EQ(read.error, EAGAIN);  // non-blocking and empty: no end of file
}

TEST(Io, AClosedConnectionIsAnErrorNotASignal)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd mine(fds[0]);
    close(fds[1]);  // the other end goes
    const std::uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
    // SIGPIPE's default would end this test program here.
    const IoResult r = qz::line::SendAll(mine.Get(), frame);
    EXPECT_EQ(r.error, EPIPE);
    EXPECT_EQ(r.done, 0u);
}

}  // namespace
