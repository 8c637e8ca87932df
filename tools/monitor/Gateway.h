// A line's Modbus TCP gateway: a server on the address the configuration
// names, whose clients reach the monitored bus through the line's one
// queue (tools/monitor/BusQueue.h), each frame passed on as it came: the
// unit identifier as the module's address (1 to 247, and the fixed
// address FA), the function and data the client's, the module's own
// commands included. A reply goes back under the client's transaction id.
// Where no good reply came the client gets an exception: 0B nothing within
// the line's time-out, 0A the line not open (at once, and for a unit no
// module can have), 04 bytes that make no valid reply (modules answering
// at once, a damaged frame), 06 more than kMostWaiting requests waiting.
#pragma once

#include "tools/monitor/BusQueue.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qz::monitor {

struct GatewayOptions {
    std::string line;    // the line's name, for the log and /metrics
    std::string listen;  // HOST:PORT, [V6]:PORT
    long clients = 8;    // connections at once
    long idleS = 60;     // a client silent this long is closed
};

class Gateway {
public:
    static constexpr std::size_t kMostWaiting = 16;  // per client
    // Upper bounds of the wait-for-the-bus histogram, s; +Inf follows.
    static constexpr std::array<double, 9> kWaitBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1};

    // Outlives the queue's line: what the line settles after Stop() is dropped here.
    Gateway(GatewayOptions options, BusQueue& queue);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Listens; false with a Chinese text (errno EADDRINUSE where another has it).
    bool Start(std::string& error);
    void Stop();
    // What a client gives as its port: tcp://HOST:PORT (the port the system chose for 0).
    std::string Address() const;

    // The gateways' part of /metrics: requests by line, client and result,
    // the clients connected, each request's wait for the bus.
    static std::string Render(const std::vector<const Gateway*>& gateways);

private:
    struct Client;
    struct Done {
        int client;
        std::uint16_t transaction;
        std::uint8_t unit, function;
        BusReply reply;
    };
    enum class Outcome { Ok, Exception, Timeout, Damaged, Closed, Busy, Count };

    void Run();
    void Accept();
    void Read(Client& client);
    void Request(Client& client, std::uint16_t transaction, std::vector<std::uint8_t> frame);
    void Answer(Client& client, const std::vector<std::uint8_t>& mbap);
    void Refuse(Client& client, std::uint16_t transaction, std::uint8_t unit, std::uint8_t function,
                std::uint8_t code, Outcome outcome);
    void Flush(Client& client);
    void Drop(Client& client, const std::string& why);
    void Settle();
    void Count(const std::string& peer, Outcome outcome, const BusReply* reply);
    std::string Samples(int family) const;

    GatewayOptions o_;
    BusQueue& queue_;
    int listener_ = -1;
    int wake_ = -1;  // eventfd: a reply settled, or the stop
    std::string host_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<std::unique_ptr<Client>> clients_;
    int nextClient_ = 1;

    std::mutex doneMutex_;
    std::vector<Done> done_;

    mutable std::mutex statsMutex_;
    std::map<std::string, std::array<std::uint64_t, static_cast<std::size_t>(Outcome::Count)>> requests_;
    std::array<std::uint64_t, kWaitBuckets.size()> waitBuckets_{};
    std::uint64_t waits_ = 0;
    double waitSum_ = 0;
    std::atomic<int> connected_{0};
};

}  // namespace qz::monitor
