/*
 * Starts servers for network tests and tells when they can be used. Both child process classes
 * start a child in the constructor, wait for a sign that it listens, and set running_ last; a
 * failure returns early with the reason in error_. The ser2net child is given its port in a config
 * file, while the pymodbus child reports its own on standard output. The flood server has no
 * child: its thread shares the listener and a stop flag with the object, which joins it on
 * destruction.
 */
#include "tests/support/NetServers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace qz::test {

namespace {

using Clock = std::chrono::steady_clock;

// A socket address for a numeric host and port; false when host is neither
// an IPv4 nor an IPv6 address.
bool AddressOf(const std::string& host, int port, sockaddr_storage& address, socklen_t& length)
{
    // Both pointers view the same storage, so the numeric form that parses decides the family. The
    // length handed back is that family's own size, not the size of the whole storage, as bind and
    // connect expect.
    std::memset(&address, 0, sizeof address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
        return true;
    }
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
        return true;
    }
    return false;
}

std::string Ser2netProgram()
{
    // Falls back to the sbin directory, which is often missing from an ordinary user's PATH.
    const std::string found = FindInPath("ser2net");
    return found.empty() ? "/usr/sbin/ser2net" : found;
}

}  // namespace

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// socket is closed before returning, so the number is not reserved for the caller.
int FreeTcpPort(const std::string& host)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!AddressOf(host, 0, address, length))
        return 0;
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                            : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    ::close(fd);
    return port;
}

// Each attempt uses a new socket, and the successful one is closed at once, so the server sees one
// short connection before the test's own. A bound of zero makes no attempt and returns false.
bool AcceptsConnections(const std::string& host, int port, std::chrono::milliseconds bound)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!AddressOf(host, port, address, length))
        return false;
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
        ::close(fd);
        if (taken)
            return true;
        // Refused: the server is not listening yet. Ask again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

Ser2netProcess::Ser2netProcess(const std::string& device, const std::string& host)
    : Ser2netProcess(device, host, Ser2netOptions{})
{
}

Ser2netProcess::Ser2netProcess(const std::string& device, const Ser2netOptions& options)
    : Ser2netProcess(device, "127.0.0.1", options)
{
}

bool ListensOnLoopback(int port)
{
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
        if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos)
            return true;
    }
    return false;
}

Ser2netProcess::Ser2netProcess(const std::string& device, const std::string& host, const Ser2netOptions& options)
{
    char pattern[] = "/tmp/qz7731r-ser2net-XXXXXX";
    if (!::mkdtemp(pattern)) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = pattern;
    // A port given in the options is used as it is, without checking that it is free.
    port_ = options.port > 0 ? options.port : FreeTcpPort(host);
    if (port_ == 0) {
        error_ = "no free port on " + host;
        return;
    }
    const std::string config = dir_ + "/ser2net.yaml";
    {
        // The inner block ends the stream's life, which flushes and closes the file before ser2net
        // is started to read it.
        std::ofstream file(config);
        // A transparent device server: raw bytes both ways, the line's
        // settings fixed here, a new client taking the line over.
        file << "connection: &qz\n"
             << "  accepter: tcp," << host << "," << port_ << "\n"
             << "  connector: serialdev," << device << "," << options.baud << "n81,local\n"
             << "  options:\n"
             << "    kickolduser: " << (options.kickOldUser ? "true" : "false") << "\n"
             << "    mdns: false\n";
        if (options.maxConnections > 0)
            file << "    max-connections: " << options.maxConnections << "\n";
        for (const std::string& more : options.more)
            file << "    " << more << "\n";
        if (!file) {
            error_ = "cannot write " + config;
            return;
        }
    }
    // -n: in the foreground, so that it is stopped by its own pid; what it
    // says goes to the test's own stderr.
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{Ser2netProgram(), "-n", "-c", config, "-P", dir_ + "/pid"},
        ChildOptions{.out = ChildOptions::Stream::Discard, .err = ChildOptions::Stream::Inherit, .env = {}});
    if (!child_->Started()) {
        error_ = "ser2net did not start (scripts/deps installs it): " + child_->Error();
        return;
    }
    // A server that takes one connection at a time is asked without one.
    const bool listening = options.kickOldUser || host != "127.0.0.1"
                               ? AcceptsConnections(host, port_)
                               : [this] {
                                     const auto until = Clock::now() + std::chrono::seconds(10);
                                     while (!ListensOnLoopback(port_) && Clock::now() < until)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                     return ListensOnLoopback(port_);
                                 }();
    if (!listening) {
        error_ = "ser2net took no connection on " + host + ":" + std::to_string(port_);
        return;
    }
    running_ = true;
}

void ServerProcess::Stop()
{
    // There is no child when a constructor failed before creating one, so this may be called in
    // that state too.
    running_ = false;
    if (child_)
        child_->Stop(SIGTERM, std::chrono::seconds(5));
}

Ser2netProcess::~Ser2netProcess()
{
    // The server ends before its files are removed, and rmdir needs the directory empty. With
    // child_ reset, the Stop in the base destructor finds nothing left to do.
    Stop();
    child_.reset();
    if (!dir_.empty()) {
        ::unlink((dir_ + "/ser2net.yaml").c_str());
        ::unlink((dir_ + "/pid").c_str());
        ::rmdir(dir_.c_str());
    }
}

// No port is passed to the script; it comes back in the first line of output, which is why
// standard output is captured here but discarded for ser2net. A unit of kAnyUnit, 0, is passed as
// the word "any".
ModbusServerProcess::ModbusServerProcess(Framing framing, int unit, const std::string& host)
{
    // Debian's interpreter, where python3-pymodbus lives (not a PATH's own).
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", QZ_MODBUS_SERVER_SCRIPT, "--framing",
                                 framing == Framing::Rtu ? "rtu" : "mbap", "--unit",
                                 unit == kAnyUnit ? std::string("any") : std::to_string(unit),
                                 "--host", host},
        ChildOptions{.out = ChildOptions::Stream::Capture, .err = ChildOptions::Stream::Inherit, .env = {}});
    if (!child_->Started()) {
        error_ = "python3 did not start: " + child_->Error();
        return;
    }
    // It prints "port N" once it listens.
    const auto hasLine = [](const std::string& out) { return out.find('\n') != std::string::npos; };
    // Waiting for the newline keeps a partly received number from being used: "port 50" could be
    // the start of "port 5020".
    if (!child_->Read(std::chrono::seconds(20), hasLine)) {
        error_ = "the pymodbus server did not report its port (scripts/deps installs python3-pymodbus)";
        return;
    }
    const std::string& line = child_->Out();
    // For "port 5020" the five characters of the prefix are skipped and atoi stops at the newline,
    // giving 5020. Any other text leaves port_ at 0 and is reported below.
    if (line.rfind("port ", 0) == 0)
        port_ = std::atoi(line.c_str() + 5);
    if (port_ <= 0) {
        error_ = "the pymodbus server printed: " + line;
        return;
    }
    running_ = true;
}

FloodServer::FloodServer()
{
    // A failed setup step leaves port_ at 0 and no thread running; the destructor still closes the
    // listener if it was opened.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        const std::vector<std::uint8_t> junk(4096, 0x55);
        // Entry 0 is the listener for the thread's whole life, so the loops over clients start at
        // 1.
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        while (!stop_) {
            for (auto& f : fds)
                f.events = f.fd == listener_ ? POLLIN : POLLOUT;
            // The 50 ms limit lets the loop notice stop_ even when no socket has an event.
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                // A closed client is only marked with -1 here, so the indices stay valid until
                // erase_if below. MSG_NOSIGNAL turns a write to a closed connection into an error
                // instead of a SIGPIPE that could end the test, and MSG_DONTWAIT keeps one full
                // client from holding up the others.
                if (fds[i].revents & (POLLERR | POLLHUP)) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                } else if (fds[i].revents & POLLOUT &&
                           send(fds[i].fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                           errno != EAGAIN) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                }
            }
            std::erase_if(fds, [](const pollfd& f) { return f.fd < 0; });
            if (fds[0].revents & POLLIN) {
                // Accepting after the client loop means fds does not grow while it is walked. The
                // listener is non-blocking, so a connection that vanished since poll gives -1
                // rather than a wait.
                const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    fds.push_back({fd, POLLOUT, 0});
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i)
            close(fds[i].fd);
    });
}

FloodServer::~FloodServer()
{
    // The flag must be set before the join, or the thread would not end. The listener is closed
    // only afterwards, because the thread polls it until then.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        close(listener_);
}

}  // namespace qz::test
