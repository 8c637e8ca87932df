// Whole reads and writes on a descriptor, retried after a signal, for every
// program of the project: a short count is a real end, never an EINTR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <sys/types.h>

namespace qz::line {

struct IoResult {
    std::size_t done = 0;  // bytes moved, also on failure
    int error = 0;         // errno of the failure; 0 when all went (or, reading, at the end of the file)
    bool ok() const { return error == 0; }
};

// Writes all of bytes (at `offset` with pwrite where given). A descriptor
// opened non-blocking is waited on for up to a second at a time when full;
// a write that takes nothing counts as ENOSPC.
IoResult WriteAll(int fd, std::span<const std::uint8_t> bytes, std::optional<off_t> offset = std::nullopt);
IoResult WriteAll(int fd, std::span<const char> bytes, std::optional<off_t> offset = std::nullopt);

// The same where a full descriptor may hold the writer only so long: at
// most roomWaitMs at a time (0: not at all; EAGAIN then ends it).
IoResult WriteAllWaiting(int fd, std::span<const std::uint8_t> bytes, int roomWaitMs);

// The same on a connected socket, without SIGPIPE: a connection the other
// end closed is EPIPE (also for a send that takes nothing).
IoResult SendAll(int fd, std::span<const std::uint8_t> bytes);

// Reads until `into` is full or the file ends (at `offset` with pread where
// given).
IoResult ReadAll(int fd, std::span<std::uint8_t> into, std::optional<off_t> offset = std::nullopt);
IoResult ReadAll(int fd, std::span<char> into, std::optional<off_t> offset = std::nullopt);

// One read of what is there, retried after a signal: the count, 0 at the
// end of the file, -1 with errno set (EAGAIN: nothing waits).
ssize_t ReadSome(int fd, std::span<std::uint8_t> into);

}  // namespace qz::line
