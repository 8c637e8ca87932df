#include "tests/support/NetServers.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qz::test {

namespace {

sockaddr_in Loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Debian puts it in /usr/sbin, which a normal user's PATH may lack.
std::string Ser2netProgram()
{
    const std::string found = FindInPath("ser2net");
    return found.empty() ? "/usr/sbin/ser2net" : found;
}

}  // namespace

int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t length = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool Listens(int port)
{
    // From the kernel's table, so that no connection is spent on asking.
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
        if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos)
            return true;
    }
    return false;
}

bool Accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Loopback(port);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

PymodbusServer::PymodbusServer(Framing framing, bool anyUnit) : framing_(framing)
{
    std::vector<std::string> args{"/usr/bin/python3", QZ_MODBUS_SERVER_SCRIPT, framing == Framing::Rtu ? "rtu" : "socket",
                                  "127.0.0.1"};
    if (anyUnit)
        args.push_back("any-unit");
    child_ = std::make_unique<ChildProcess>(args);
    if (!child_->Started()) {
        error_ = child_->Error();
        return;
    }
    // The script prints "HOST PORT" once it listens.
    const auto hasLine = [](const std::string& out) { return out.find('\n') != std::string::npos; };
    if (!child_->Read(std::chrono::seconds(20), hasLine)) {
        error_ = "pymodbus printed no port in time: " + child_->Err();
        return;
    }
    const std::string& out = child_->Out();
    port_ = std::atoi(out.substr(out.find(' ') + 1).c_str());
    if (port_ <= 0)
        error_ = "pymodbus printed no port: " + out;
}

PymodbusServer::~PymodbusServer()
{
    if (child_ && child_->Started())
        child_->Stop(SIGTERM, std::chrono::seconds(10));
}

std::string PymodbusServer::Address() const
{
    return std::string(framing_ == Framing::Rtu ? "rtu+tcp://" : "tcp://") + "127.0.0.1:" + std::to_string(port_);
}

Ser2net::Ser2net(const std::string& device, long baud, int maxConnections, int port,
                 const std::vector<std::string>& options)
{
    char pattern[] = "/tmp/qz7731r-ser2net-XXXXXX";
    if (!mkdtemp(pattern)) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = pattern;
    port_ = port > 0 ? port : FreePort();
    const std::string config = dir_ + "/ser2net.yaml";
    {
        std::ofstream yaml(config);
        yaml << "connection: &qz\n"
             << "  accepter: tcp,127.0.0.1," << port_ << "\n"
             << "  connector: serialdev," << device << "," << baud << "n81,local\n"
             << "  options:\n"
             << "    max-connections: " << maxConnections << "\n"
             << "    mdns: false\n";
        for (const std::string& option : options)
            yaml << "    " << option << "\n";
    }
    ChildOptions quiet;
    quiet.out = ChildOptions::Stream::Discard;
    quiet.err = ChildOptions::Stream::Discard;
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{Ser2netProgram(), "-n", "-d", "-u", "-c", config, "-P", dir_ + "/pid"}, quiet);
    if (!child_->Started()) {
        error_ = child_->Error();
        return;
    }
    // Ready once it listens; it may take a moment to bind.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Listens(port_)) {
        if (std::chrono::steady_clock::now() > until) {
            error_ = "ser2net did not listen in time";
            return;
        }
        const timespec pause{0, 5'000'000};
        nanosleep(&pause, nullptr);
    }
    running_ = true;
}

void Ser2net::Stop()
{
    if (child_ && child_->Started())
        child_->Stop(SIGTERM, std::chrono::seconds(10));
    running_ = false;
}

Ser2net::~Ser2net()
{
    Stop();
    if (!dir_.empty()) {
        std::remove((dir_ + "/ser2net.yaml").c_str());
        std::remove((dir_ + "/pid").c_str());
        rmdir(dir_.c_str());
    }
}

}  // namespace qz::test
