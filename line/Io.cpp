/*
 * Moves whole buffers through system calls that may move only a part. The writers share WriteLoop
 * and differ in the call they hand it, the wait for room and the error that stands for a call
 * moving nothing. ReadAll loops by itself, because there a zero count is the normal end.
 * IoResult's done is kept up to date on failure as well, so a caller can tell how far the transfer
 * came.
 */
#include "line/Io.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qz::line {

namespace {

// The one write loop: `put` moves some of what is left; a full descriptor
// is waited on up to roomWaitMs at a time; a call that moves nothing counts
// as `nothingMoved`.
template <typename Put>
IoResult WriteLoop(int fd, std::span<const std::uint8_t> bytes, int roomWaitMs, int nothingMoved, Put put)
{
    IoResult r;
    while (r.done < bytes.size()) {
        // The third argument, the count already moved, serves pwrite, which needs an explicit
        // position for each call; write and send ignore it.
        const ssize_t n = put(bytes.data() + r.done, bytes.size() - r.done, r.done);
        if (n > 0) {
            r.done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The wait limits one stall, not the whole transfer: after room appears, the next full
        // descriptor gets a fresh roomWaitMs. With 0 the poll is skipped and EAGAIN is reported
        // below.
        if (n < 0 && errno == EAGAIN) {
            pollfd pfd{fd, POLLOUT, 0};
            if (roomWaitMs > 0 && ::poll(&pfd, 1, roomWaitMs) > 0 && (pfd.revents & POLLOUT))
                continue;
        }
        // A zero count sets no errno, so the caller's nothingMoved stands in; trying again instead
        // could loop forever.
        r.error = n < 0 ? errno : nothingMoved;
        return r;
    }
    return r;
}

}  // namespace

IoResult WriteAll(int fd, std::span<const std::uint8_t> bytes, std::optional<off_t> offset)
{
    return WriteLoop(fd, bytes, 1000, ENOSPC, [fd, offset](const std::uint8_t* from, std::size_t left, std::size_t done) {
        // With offset 100 and 30 bytes done, the next pwrite goes to 130. The descriptor's own
        // position stays where it was.
        return offset ? ::pwrite(fd, from, left, *offset + static_cast<off_t>(done)) : ::write(fd, from, left);
    });
}

IoResult WriteAllWaiting(int fd, std::span<const std::uint8_t> bytes, int roomWaitMs)
{
    return WriteLoop(fd, bytes, roomWaitMs, ENOSPC,
                     [fd](const std::uint8_t* from, std::size_t left, std::size_t) { return ::write(fd, from, left); });
}

IoResult SendAll(int fd, std::span<const std::uint8_t> bytes)
{
    // MSG_NOSIGNAL: a connection the other end closed is an error, not a SIGPIPE.
    return WriteLoop(fd, bytes, 1000, EPIPE, [fd](const std::uint8_t* from, std::size_t left, std::size_t) {
        return ::send(fd, from, left, MSG_NOSIGNAL);
    });
}

IoResult WriteAll(int fd, std::span<const char> bytes, std::optional<off_t> offset)
{
    return WriteAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), offset);
}

IoResult ReadAll(int fd, std::span<std::uint8_t> into, std::optional<off_t> offset)
{
    IoResult r;
    while (r.done < into.size()) {
        std::uint8_t* to = into.data() + r.done;
        const std::size_t left = into.size() - r.done;
        const ssize_t n = offset ? ::pread(fd, to, left, *offset + static_cast<off_t>(r.done)) : ::read(fd, to, left);
        if (n > 0) {
            r.done += static_cast<std::size_t>(n);
            continue;
        }
        // The file ended early: error stays 0 and ok() is true, so a caller that needs the full
        // length must compare done with the size of `into`.
        if (n == 0)
            return r;
        if (errno == EINTR)
            continue;
        // Unlike the write loop, this one does not wait: on an empty non-blocking descriptor it
        // ends with EAGAIN, and done counts what came before.
        r.error = errno;
        return r;
    }
    return r;
}

IoResult ReadAll(int fd, std::span<char> into, std::optional<off_t> offset)
{
    return ReadAll(fd, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(into.data()), into.size()), offset);
}

ssize_t ReadSome(int fd, std::span<std::uint8_t> into)
{
    for (;;) {
        const ssize_t n = ::read(fd, into.data(), into.size());
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

}  // namespace qz::line
