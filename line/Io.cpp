#include "line/Io.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace qz::line {

IoResult WriteAll(int fd, std::span<const std::uint8_t> bytes, std::optional<off_t> offset)
{
    IoResult r;
    while (r.done < bytes.size()) {
        const std::uint8_t* from = bytes.data() + r.done;
        const std::size_t left = bytes.size() - r.done;
        const ssize_t n = offset ? ::pwrite(fd, from, left, *offset + static_cast<off_t>(r.done))
                                 : ::write(fd, from, left);
        if (n > 0) {
            r.done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 1000) > 0 && (pfd.revents & POLLOUT))
                continue;
        }
        r.error = n < 0 ? errno : ENOSPC;
        return r;
    }
    return r;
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
        if (n == 0)
            return r;
        if (errno == EINTR)
            continue;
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
