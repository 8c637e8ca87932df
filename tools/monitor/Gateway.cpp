/*
 * Serves Modbus TCP clients on one thread and passes their requests to the queue of a bus that
 * others use too. The thread polls a wake-up event, the listener and the clients; Read cuts the
 * incoming bytes into frames, and Request either refuses a frame or submits it. A finished request
 * comes back through a callback, which may run on another thread and so only stores the result
 * under doneMutex_ and writes the event. Settle then finds the client by its id and answers it on
 * the gateway's own thread, which is why the client list needs no lock while that thread runs. The
 * counters have their own mutex, because Samples may be called from elsewhere.
 */
#include "tools/monitor/Gateway.h"

#include "protocol/foreign.h"
#include "protocol/mbap.h"
#include "tools/monitor/Listen.h"
#include "tools/monitor/Log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qz::monitor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kFixedAddress = 0xFA;
constexpr std::uint8_t kBusy = 0x06;
// A client that reads nothing while its replies pile up is dropped.
constexpr std::size_t kMostUnsent = 64 * 1024;

// In the order of Outcome, whose value is the index here and in requests_; a new outcome needs its
// name at the same place.
constexpr const char* kOutcomeNames[] = {"ok", "exception", "timeout", "damaged", "closed", "busy"};

std::string PeerText(const sockaddr_storage& peer)
{
    char host[INET6_ADDRSTRLEN] = {};
    // An address of another family leaves the zeroed buffer as it is and gives an empty text.
    if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, host, sizeof host);
    else if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, host, sizeof host);
    return host;
}

// An exception reply in RTU form (its checksum's place left empty: MBAP carries none).
std::vector<std::uint8_t> Exception(std::uint8_t unit, std::uint8_t function, std::uint8_t code)
{
    // Modbus marks an exception by the top bit of the function code: a refused 0x03 goes back as
    // 0x83.
    return {unit, static_cast<std::uint8_t>(function | 0x80), code, 0, 0};
}

std::string Number(double v)
{
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return ec == std::errc() ? std::string(buffer, end) : "NaN";
}

}  // namespace

// One connection. A descriptor of -1 marks it as dropped until Run erases it; the struct does not
// close the descriptor itself, Drop and Stop do.
struct Gateway::Client {
    // Callbacks carry this number instead of a pointer, since the client may be gone before its
    // reply. A descriptor would not do, because the system gives it out again.
    int id = 0;
    int fd = -1;
    std::string peer;  // its address, without the port: a label of low cardinality
    MbapGatherer mbap;
    std::vector<std::uint8_t> unsent;
    std::size_t waiting = 0;  // requests in the queue or on the bus
    // When bytes last came in or an answer was last queued; the idle limit counts from here.
    Clock::time_point active{};
};

Gateway::Gateway(GatewayOptions options, BusQueue& queue) : o_(std::move(options)), queue_(queue) {}

Gateway::~Gateway()
{
    Stop();
    if (wake_ >= 0)
        close(wake_);
}

bool Gateway::Start(std::string& error)
{
    Listening l = ListenOn(o_.listen, 16);
    if (l.fd < 0) {
        error = "线路 " + o_.line + " 的网关：" + l.error;
        return false;
    }
    listener_ = l.fd;
    // Accept loops until nothing is pending, so a blocking listener would hold up the whole thread
    // at the last turn.
    fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
    host_ = l.host;
    port_ = l.port;
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    stop_ = false;
    // Last, because Run uses the listener and the event from its first pass.
    thread_ = std::thread([this] { Run(); });
    return true;
}

void Gateway::Stop()
{
    if (thread_.joinable()) {
        // The flag comes before the event: the write ends a poll that could otherwise sleep for up
        // to a second, and the thread must then find the flag set.
        stop_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
        thread_.join();
    }
    // Only after the join, since the thread works on this list without a lock. A second Stop finds
    // no thread, no clients and no listener, and does nothing.
    for (auto& c : clients_)
        close(c->fd);
    clients_.clear();
    connected_ = 0;
    if (listener_ >= 0)
        close(listener_);
    listener_ = -1;
    // The wake-up stays open until the end: a line may still settle a request of ours.
}

std::string Gateway::Address() const
{
    // Listening on every address: a client of this machine finds it on loopback.
    const std::string host = host_ == "0.0.0.0" ? "127.0.0.1" : host_ == "::" ? "::1" : host_;
    const bool v6 = host.find(':') != std::string::npos;
    return "tcp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port_);
}

void Gateway::Run()
{
    std::vector<pollfd> fds;
    while (!stop_) {
        fds.clear();
        fds.push_back({wake_, POLLIN, 0});
        fds.push_back({listener_, POLLIN, 0});
        // Client i stands at fds[i + 2]. POLLOUT is asked for only while bytes are left over; a
        // socket with room would otherwise end each poll at once.
        for (const auto& c : clients_)
            fds.push_back({c->fd, static_cast<short>(POLLIN | (c->unsent.empty() ? 0 : POLLOUT)), 0});
        // The one-second limit lets the idle check below run even when nothing arrives.
        const int ready = poll(fds.data(), fds.size(), 1000);
        if (ready < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            // The read sets the event back to zero and must come before Settle: a result stored
            // after Settle has taken its list then raises the event anew and wakes the next pass.
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = read(wake_, &count, sizeof count);
            Settle();
        }
        if (fds[1].revents & POLLIN)
            Accept();
        const auto now = Clock::now();
        // Bounded by fds, not clients_: clients just accepted stand behind the polled ones and
        // wait for the next pass. Erasing is left until after the loop, because it would shift the
        // indexes.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            Client& c = *clients_[i - 2];
            if (c.fd < 0)
                continue;
            if (fds[i].revents & POLLOUT)
                Flush(c);
            // A hang-up or error goes to Read as well, where read() reports it and the client is
            // dropped.
            if (c.fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                Read(c);
            // A client whose request still waits for the bus, or whose reply is not fully sent,
            // does not count as idle.
            if (c.fd >= 0 && c.waiting == 0 && c.unsent.empty() && now - c.active > std::chrono::seconds(o_.idleS))
                Drop(c, "空闲超过 " + std::to_string(o_.idleS) + " 秒");
        }
        std::erase_if(clients_, [](const auto& c) { return c->fd < 0; });
        connected_ = static_cast<int>(clients_.size());
    }
}

void Gateway::Accept()
{
    for (;;) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (static_cast<long>(clients_.size()) >= o_.clients) {
            Say("线路 " + o_.line + "：网关已有 " + std::to_string(o_.clients) + " 个客户端，拒绝 " + PeerText(peer) +
                " 的连接（gateway_clients）");
            // Accepted first and then closed, which takes the connection off the listener's
            // backlog; left there, it would make each poll return at once.
            close(fd);
            continue;
        }
        const int on = 1;
        // Replies are small, and Nagle's algorithm could hold one back until an earlier one is
        // acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto c = std::make_unique<Client>();
        c->id = nextClient_++;
        c->fd = fd;
        c->peer = PeerText(peer);
        c->active = Clock::now();
        clients_.push_back(std::move(c));
        connected_ = static_cast<int>(clients_.size());
    }
}

void Gateway::Read(Client& c)
{
    std::uint8_t buffer[1024];
    for (;;) {
        const ssize_t n = read(c.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Zero means that the client closed its side. That is ordinary, so the empty reason keeps
        // it out of the log.
        if (n <= 0) {
            Drop(c, {});
            return;
        }
        c.active = Clock::now();
        for (auto& frame : c.mbap.Feed(std::span(buffer, static_cast<std::size_t>(n))))
            Request(c, frame.transaction, std::move(frame.frame));
        // Tested after the frames that Feed returned have been handled. The header has no start
        // mark, so after a bad one the next frame's beginning cannot be found.
        if (c.mbap.Broken()) {
            Drop(c, "不是 Modbus TCP 的报文头");
            return;
        }
    }
}

void Gateway::Request(Client& c, std::uint16_t transaction, std::vector<std::uint8_t> frame)
{
    // The frame is in RTU form and must not be empty. Address, function and two checksum bytes
    // make four, so anything shorter has no function and counts as 0.
    const std::uint8_t unit = frame[0], function = frame.size() > 3 ? frame[1] : 0;
    if (function == 0 || function >= 0x80) {
        // The mask takes off the exception bit, which Exception sets again: a request with 0x83 is
        // answered with 0x83.
        Refuse(c, transaction, unit, function & 0x7F, kIllegalFunction, Outcome::Exception);
        return;
    }
    // Unit 0 (broadcast) has no reply to pass back; no module has an address above 247 but FA.
    if (unit == 0 || (unit > 247 && unit != kFixedAddress)) {
        Refuse(c, transaction, unit, function, kGatewayPathUnavailable, Outcome::Closed);
        return;
    }
    // With 16 waiting, the seventeenth is refused at once. That refusal overtakes the earlier
    // replies, and the client tells them apart by the transaction id.
    if (c.waiting >= kMostWaiting) {
        Refuse(c, transaction, unit, function, kBusy, Outcome::Busy);
        return;
    }
    // Counted up here and down in Settle, both on the gateway's thread, so it needs no lock.
    ++c.waiting;
    BusRequest r;
    r.client = c.id;
    r.frame = std::move(frame);
    // Runs on whichever thread settles the request, so it touches only done_ and the event, never
    // a Client. The lock is released before the write.
    r.done = [this, id = c.id, transaction, unit, function](BusReply reply) {
        {
            const std::lock_guard lock(doneMutex_);
            done_.push_back({id, transaction, unit, function, std::move(reply)});
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
    };
    queue_.Submit(std::move(r));
}

void Gateway::Settle()
{
    std::vector<Done> settled;
    {
        const std::lock_guard lock(doneMutex_);
        // Swapped out so that the lock is not held while replies are sent; a line settling a
        // request meanwhile waits only for the swap.
        settled.swap(done_);
    }
    for (Done& d : settled) {
        const auto it = std::find_if(clients_.begin(), clients_.end(),
                                     [&](const auto& c) { return c->id == d.client && c->fd >= 0; });
        if (it == clients_.end())
            continue;  // gone meanwhile: nobody to answer
        Client& c = **it;
        --c.waiting;
        switch (d.reply.kind) {
        case BusReply::Kind::Reply: {
            // As it came: the reply's own address (a module answering FA tells its own).
            const bool refused = d.reply.frame.size() > 1 && (d.reply.frame[1] & 0x80);
            Count(c.peer, refused ? Outcome::Exception : Outcome::Ok, &d.reply);
            Answer(c, MbapFrame(d.transaction, d.reply.frame));
            break;
        }
        case BusReply::Kind::NoAnswer:
            Count(c.peer, Outcome::Timeout, &d.reply);
            Answer(c, MbapFrame(d.transaction, Exception(d.unit, d.function, kGatewayNoAnswer)));
            break;
        case BusReply::Kind::Damaged:
            Count(c.peer, Outcome::Damaged, &d.reply);
            Answer(c, MbapFrame(d.transaction, Exception(d.unit, d.function, kGatewayDamagedAnswer)));
            break;
        case BusReply::Kind::LineClosed:
            Refuse(c, d.transaction, d.unit, d.function, kGatewayPathUnavailable, Outcome::Closed);
            break;
        }
    }
}

// For answers that carry no wait for the bus: the null reply keeps them out of the wait histogram.
void Gateway::Refuse(Client& c, std::uint16_t transaction, std::uint8_t unit, std::uint8_t function,
                     std::uint8_t code, Outcome outcome)
{
    Count(c.peer, outcome, nullptr);
    Answer(c, MbapFrame(transaction, Exception(unit, function, code)));
}

void Gateway::Answer(Client& c, const std::vector<std::uint8_t>& mbap)
{
    // Behind whatever is still unsent, so replies never mix their bytes; Flush then tries at once
    // instead of waiting for the next poll.
    c.unsent.insert(c.unsent.end(), mbap.begin(), mbap.end());
    c.active = Clock::now();
    Flush(c);
}

void Gateway::Flush(Client& c)
{
    while (!c.unsent.empty()) {
        // Without MSG_NOSIGNAL, a client that has closed its end could end the whole process with
        // SIGPIPE.
        const ssize_t n = send(c.fd, c.unsent.data(), c.unsent.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.unsent.erase(c.unsent.begin(), c.unsent.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Looked at only when the socket takes no more, so a large backlog that still flows is
            // no reason to drop the client.
            if (c.unsent.size() > kMostUnsent)
                Drop(c, "不读取应答");
            return;
        }
        Drop(c, {});
        return;
    }
}

void Gateway::Drop(Client& c, const std::string& why)
{
    if (!why.empty())
        Say("线路 " + o_.line + "：网关关闭客户端 " + c.peer + " 的连接：" + why);
    // The Client stays in the list, because callers still hold a reference to it and Run goes by
    // index.
    queue_.Forget(c.id);
    close(c.fd);
    c.fd = -1;
}

void Gateway::Count(const std::string& peer, Outcome outcome, const BusReply* reply)
{
    const std::lock_guard lock(statsMutex_);
    ++requests_[peer][static_cast<std::size_t>(outcome)];
    if (reply && outcome != Outcome::Closed) {
        // The first bound not below the wait: 0.03 s counts under 0.05, and exactly 0.01 under
        // 0.01, as le demands. A wait above 1 s enters no bucket and shows only in +Inf, through
        // waits_.
        const auto bucket = std::lower_bound(kWaitBuckets.begin(), kWaitBuckets.end(), reply->waitedS);
        if (bucket != kWaitBuckets.end())
            ++waitBuckets_[static_cast<std::size_t>(bucket - kWaitBuckets.begin())];
        ++waits_;
        waitSum_ += reply->waitedS;
    }
}

// The number is the index into Render's kFamilies: 0 the requests, 1 the clients, anything else
// the waits.
std::string Gateway::Samples(int family) const
{
    const std::lock_guard lock(statsMutex_);
    const std::string line = "line=\"" + o_.line + "\"";
    std::string out;
    if (family == 0) {
        for (const auto& [peer, counts] : requests_) {
            for (std::size_t r = 0; r < counts.size(); ++r)
                out += "qz7731r_gateway_requests_total{" + line + ",client=\"" + peer + "\",result=\"" +
                       kOutcomeNames[r] + "\"} " + std::to_string(counts[r]) + "\n";
        }
    } else if (family == 1) {
        out += "qz7731r_gateway_clients{" + line + "} " + std::to_string(connected_.load()) + "\n";
    } else {
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < kWaitBuckets.size(); ++b) {
            cumulative += waitBuckets_[b];
            out += "qz7731r_gateway_wait_seconds_bucket{" + line + ",le=\"" + Number(kWaitBuckets[b]) + "\"} " +
                   std::to_string(cumulative) + "\n";
        }
        out += "qz7731r_gateway_wait_seconds_bucket{" + line + ",le=\"+Inf\"} " + std::to_string(waits_) + "\n";
        out += "qz7731r_gateway_wait_seconds_sum{" + line + "} " + Number(waitSum_) + "\n";
        out += "qz7731r_gateway_wait_seconds_count{" + line + "} " + std::to_string(waits_) + "\n";
    }
    return out;
}

std::string Gateway::Render(const std::vector<const Gateway*>& gateways)
{
    if (gateways.empty())
        return {};
    static const struct {
        const char* name;
        const char* type;
        const char* help;
    } kFamilies[] = {
        {"qz7731r_gateway_requests_total", "counter", "Requests through the line's gateway, by client and outcome."},
        {"qz7731r_gateway_clients", "gauge", "Clients connected to the line's gateway."},
        {"qz7731r_gateway_wait_seconds", "histogram",
         "Time a gateway request waited for its turn on the bus."},
    };
    std::string out;
    // Families outside, gateways inside: with two lines, each header still appears once, followed
    // by the samples of both.
    for (int f = 0; f < 3; ++f) {
        out += std::string("# HELP ") + kFamilies[f].name + " " + kFamilies[f].help + "\n# TYPE " +
               kFamilies[f].name + " " + kFamilies[f].type + "\n";
        for (const Gateway* g : gateways)
            out += g->Samples(f);
    }
    return out;
}

}  // namespace qz::monitor
