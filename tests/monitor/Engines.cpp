/*
 * Starts the programs the monitor tests run against, the monitor itself, a mosquitto broker and a
 * mosquitto_sub client, and gives the tests small socket helpers to reach them over loopback. Each
 * program is held as a child process whose output is gathered, and the waiting methods look for a
 * text or a condition in that output until a bound runs out. The broker is the exception: it logs
 * to a file in its folder, and its readiness is read from there. A test usually takes a free port,
 * starts the broker on it, and then starts what connects to it.
 */
#include "tests/monitor/Engines.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qz::test {

using namespace std::chrono_literals;

// Binds to port 0, so the kernel picks an unused port, then closes the socket and returns the
// number. The port is not reserved after that, so start the server on it soon. Returns 0 when
// binding fails.
int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    // The chosen port is not written back by bind; getsockname has to fetch it.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Listens but does not accept. The kernel still completes connections up to the backlog of 16, so
// a client gets connected and then hears nothing, which is what a time-out test needs. The caller
// owns the returned socket and must close it; on failure the result is -1 and port is left as it
// was.
int SilentListener(int& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

int ConnectFrom(const char* source, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Fetches a path over a fresh connection. If connecting or sending fails, or no full HTTP head
// arrives within the bound, the reply comes back as it was constructed.
HttpReply HttpGet(int port, const std::string& path, std::chrono::milliseconds bound)
{
    HttpReply reply;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return reply;
    }
    // Asking the server to close makes the end of the connection mark the end of the reply; the
    // read loop does not look at Content-Length.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection the server has already closed into an error here, where
    // SIGPIPE would end the test program.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return reply;
    }
    std::string raw;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 100 ms so that the bound is looked at again even when nothing
        // arrives.
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    const auto headEnd = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos)
        return reply;
    // "HTTP/1.1 " is nine characters long, so the status code starts at offset 9.
    reply.status = std::atoi(raw.c_str() + 9);
    std::string body = raw.substr(headEnd + 4);
    // A chunked body, as the library sends one of unknown length.
    if (raw.substr(0, headEnd).find("chunked") != std::string::npos) {
        std::string plain;
        // Each chunk is a hexadecimal size, a line end, the data and another line end. For
        // "5\r\nhello\r\n0\r\n\r\n" the first size is 5 and its line end is at 1, so the data
        // starts at 3 and the next chunk at 1 + 2 + 5 + 2 = 10, where size 0 ends the loop.
        std::size_t at = 0;
        while (at < body.size()) {
            const std::size_t size = std::strtoul(body.c_str() + at, nullptr, 16);
            const auto lineEnd = body.find("\r\n", at);
            if (size == 0 || lineEnd == std::string::npos)
                break;
            plain += body.substr(lineEnd + 2, size);
            at = lineEnd + 2 + size + 2;
        }
        body = plain;
    }
    reply.body = body;
    return reply;
}

TempFolder::TempFolder()
{
    // An array and not a pointer to a literal, since mkdtemp writes the chosen name over the X's.
    char pattern[] = "/tmp/qz-monitor-test-XXXXXX";
    if (const char* made = mkdtemp(pattern))
        path_ = made;
    // The broker, dropping root, and a child as nobody must reach it.
    std::filesystem::permissions(path_, std::filesystem::perms::all);
}

TempFolder::~TempFolder()
{
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string MonitorProcess::Program() { return QZ_MONITOR_PATH; }

MonitorProcess::MonitorProcess(std::vector<std::string> args, std::optional<unsigned> runAs, ProcessGroup group)
{
    args.insert(args.begin(), Program());
    ChildOptions options;
    // Both streams end up in one output, so WaitFor finds a text whichever of them the monitor
    // wrote it to.
    options.err = ChildOptions::Stream::ToStdout;
    options.runAs = runAs;
    options.group = group;
    child_ = std::make_unique<ChildProcess>(std::move(args), options);
}

bool MonitorProcess::WaitFor(const std::string& text, std::chrono::milliseconds bound)
{
    return child_->Read(bound, [&](const std::string& out) { return out.find(text) != std::string::npos; });
}

// Reads the port from the monitor's own announcement: in ":9100/metrics 提供读数" the last colon
// before the match is followed by 9100, and atoi stops at the slash. Returns 0 if the announcement
// does not come in time.
int MonitorProcess::MetricsPort()
{
    if (!WaitFor("/metrics 提供读数"))
        return 0;
    const std::string& out = child_->Out();
    const auto end = out.find("/metrics 提供读数");
    const auto colon = out.rfind(':', end);
    return std::atoi(out.c_str() + colon + 1);
}

// Finds the value of one series in the metrics text. The series must be spelled as it is there,
// labels included. The added blank keeps "up" from matching "up_total 3", and the check for a line
// start keeps it from matching "group 1" or a "# HELP up" line.
std::optional<double> Sample(const std::string& metrics, const std::string& series)
{
    const std::string key = series + " ";
    std::size_t at = 0;
    while ((at = metrics.find(key, at)) != std::string::npos) {
        if (at == 0 || metrics[at - 1] == '\n')
            return std::strtod(metrics.c_str() + at + key.size(), nullptr);
        at += key.size();
    }
    return std::nullopt;
}

Broker::Broker(int port, std::string folder, bool persistent)
    : port_(port), folder_(std::move(folder)), persistent_(persistent)
{
}

Broker::~Broker() { Stop(); }

// Writes the configuration and starts the broker. The listener lines and the anonymous setting are
// read here, so a change to them takes effect at the next start.
bool Broker::Start()
{
    const std::string program = FindInPath("mosquitto").empty() ? "/usr/sbin/mosquitto" : FindInPath("mosquitto");
    const std::string conf = folder_ + "/mosquitto.conf";
    std::error_code ignored;
    const auto size = std::filesystem::file_size(LogPath(), ignored);
    // Remembers where the log ends now. After a restart in the same folder, the " running" of the
    // earlier run would otherwise count as this one's. A log that does not exist yet gives -1,
    // taken as 0.
    logFrom_ = size == static_cast<std::uintmax_t>(-1) ? 0 : size;
    // The log to a file: a pipe that nobody reads once the broker is up
    // would fill with its lines of every packet, and stop the broker.
    std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\n"
                        << listenerLines << "allow_anonymous " << (anonymous ? "true" : "false") << "\n"
                        << "persistence " << (persistent_ ? "true" : "false") << "\n"
                        << "persistence_location " << folder_ << "/\n"
                        << "max_queued_messages 0\n"
                        << "log_dest file " << LogPath() << "\n"
                        << "log_type all\n"
                        << (getuid() == 0 ? "user root\n" : "");
    ChildOptions options;
    options.err = ChildOptions::Stream::ToStdout;
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{program, "-c", conf}, options);
    if (!child_->Started()) {
        error_ = child_->Error();
        return false;
    }
    // Ready once its listening socket is open; an end before that is a failure.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Log().find(" running") == std::string::npos) {
        // This short read also paces the loop between looks at the log.
        if (std::chrono::steady_clock::now() > until || child_->Read(20ms)) {
            error_ = "mosquitto did not come up: " + child_->Out() + Log();
            return false;
        }
    }
    return true;
}

std::string Broker::LogPath() const { return folder_ + "/mosquitto.log"; }

std::string Broker::Log() const
{
    std::ifstream in(LogPath());
    in.seekg(static_cast<std::streamoff>(logFrom_));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Can be called again, or before any start, and then returns true. False means the broker gave no
// exit status within ten seconds of SIGTERM. The child is dropped either way, so Start can follow.
bool Broker::Stop()
{
    if (!child_)
        return true;
    const auto status = child_->Stop(SIGTERM, 10s);
    child_.reset();
    return status.has_value();
}

// Subscribes at QoS 1 with a fixed client id and, through -c, a session that the broker keeps. A
// second subscriber with the same id can thus receive what was published while the first was gone.
// With -v a line holds the topic and then the payload.
Subscriber::Subscriber(int port, const std::vector<std::string>& topics, const std::string& clientId)
{
    // Line by line: its stdout to a pipe is otherwise held back in blocks.
    std::vector<std::string> args = {FindInPath("stdbuf"), "-oL", FindInPath("mosquitto_sub"), "-h", "127.0.0.1",
                                     "-p", std::to_string(port), "-v", "-q", "1", "-c", "-i", clientId};
    for (const std::string& t : topics) {
        args.push_back("-t");
        args.push_back(t);
    }
    child_ = std::make_unique<ChildProcess>(std::move(args));
}

// Returns complete lines only. An unfinished tail is left out until its newline has come: "a 1\nb"
// gives just "a 1".
std::vector<std::string> Subscriber::Lines() const
{
    std::vector<std::string> lines;
    const std::string& out = child_->Out();
    std::size_t at = 0;
    while (true) {
        const auto end = out.find('\n', at);
        if (end == std::string::npos)
            return lines;
        lines.push_back(out.substr(at, end - at));
        at = end + 1;
    }
}

// The condition gets the lines from the start of the output, not just the new ones, so a test
// waiting for a second message has to count.
bool Subscriber::WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                         std::chrono::milliseconds bound)
{
    return child_->Read(bound, [&](const std::string&) { return done(Lines()); });
}

}  // namespace qz::test
