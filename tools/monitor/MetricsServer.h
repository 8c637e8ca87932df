// /metrics over HTTP through libmicrohttpd: a small C library whose own
// thread answers the scrapes, so a scrape never waits for a bus and a bus
// never waits for a scrape.
#pragma once

#include <functional>
#include <string>

struct MHD_Daemon;

namespace qz::monitor {

class MetricsServer {
public:
    using Render = std::function<std::string()>;
    explicit MetricsServer(Render render) : render_(std::move(render)) {}
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Listens on HOST:PORT ([V6]:PORT); false with a Chinese text, and
    // errno EADDRINUSE where another program has the address.
    bool Start(const std::string& listen, std::string& error);
    void Stop();
    // The port listened on (the one asked for, or the system's choice for 0).
    int Port() const { return port_; }

    // Called by the library's thread.
    std::string Body() const { return render_(); }

private:
    Render render_;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
};

}  // namespace qz::monitor
