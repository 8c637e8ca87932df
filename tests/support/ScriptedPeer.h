// One TCP connection's far side on loopback, played by a script on its own
// thread: for what no server we can run does on purpose (a reply late or
// in the other framing, a stale one half in at the next request).
#pragma once

#include "line/LineAddress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qz::test {

class ScriptedPeer {
public:
    // `script` plays each of `connections` connections in turn.
    explicit ScriptedPeer(std::function<void(int fd)> script, int connections = 1)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, script, connections] {
            for (int i = 0; i < connections; ++i) {
                const int fd = accept(listener_, nullptr, nullptr);
                if (fd < 0)
                    return;
                script(fd);
                close(fd);
            }
        });
    }
    ~ScriptedPeer()
    {
        thread_.join();
        close(listener_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int Port() const { return port_; }
    line::LineAddress Address(line::LineAddress::Kind kind) const
    {
        line::LineAddress a;
        a.kind = kind;
        a.host = "127.0.0.1";
        a.port = static_cast<std::uint16_t>(port_);
        return a;
    }

    // Reads n bytes (fewer when the other side closes).
    static std::vector<std::uint8_t> Take(int fd, std::size_t n)
    {
        std::vector<std::uint8_t> bytes(n);
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = read(fd, bytes.data() + got, n - got);
            if (r <= 0)
                break;
            got += static_cast<std::size_t>(r);
        }
        bytes.resize(got);
        return bytes;
    }
    static void Send(int fd, const std::vector<std::uint8_t>& bytes)
    {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // An MBAP frame carrying an RTU frame's unit and PDU under transaction `id`.
    static std::vector<std::uint8_t> Mbap(std::uint16_t id, const std::vector<std::uint8_t>& rtu)
    {
        std::vector<std::uint8_t> b{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0, 0,
                                    static_cast<std::uint8_t>(rtu.size() - 2)};
        b.insert(b.end(), rtu.begin(), rtu.end() - 2);
        return b;
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace qz::test
