// qz7731r-monitor as a program: against the simulator's bus on a pty,
// Debian's mosquitto and prometheus on the loopback interface.
#include "tests/monitor/Engines.h"
#include "tests/support/NetServers.h"
#include "tests/support/SimProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qz::test {
namespace {

using namespace std::chrono_literals;

// Polls /metrics until `done` holds for its text, or the bound.
bool ScrapeUntil(int port, const std::function<bool(const std::string&)>& done, std::chrono::milliseconds bound = 20s)
{
    // The predicate is called for replies with status 200 alone. Callers often copy the text into
    // a variable inside it, so that after a failure the last scrape can be printed and after
    // success the checks use the very text that met the condition.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        const HttpReply r = HttpGet(port, "/metrics");
        if (r.status == 200 && done(r.body))
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Builds the exact text of a series, labels in the order the monitor writes them: ("qz7731r_up",
// "bench", 2) gives qz7731r_up{line="bench",address="2"}. Further labels go in `more` and begin
// with a comma.
std::string Series(const std::string& name, const std::string& line, int address, const std::string& more = {})
{
    return name + "{line=\"" + line + "\",address=\"" + std::to_string(address) + "\"" + more + "}";
}

// True when each address has exactly this value; 0 asks that all are down. A series that is absent
// equals neither 0 nor 1, so a module not yet polled counts as not there. An empty list is true.
bool AllUp(const std::string& m, const std::string& line, std::vector<int> addresses, double value = 1)
{
    for (const int a : addresses) {
        if (Sample(m, Series("qz7731r_up", line, a)) != value)
            return false;
    }
    return true;
}

// A configuration file of one line, "bench", and `rest` after it.
void WriteBenchLine(const std::string& path, const std::string& link, const std::string& addresses, int intervalMs,
                    const std::string& rest)
{
    // The stream is a temporary, closed at the end of the statement. The file is therefore
    // complete on disk before a caller starts the monitor or signals it to read again. An earlier
    // file at the path is replaced.
    std::ofstream(path) << "[line bench]\nport = " << link << "\naddresses = " << addresses
                        << "\ninterval = " << intervalMs << "\n" << rest;
}

// Gives -1 when the child is still running at the end of the bound, a value no expected exit code
// matches.
int ExitOf(ChildProcess& child, std::chrono::milliseconds bound = 20s)
{
    const auto status = child.Wait(bound);
    return status ? ChildProcess::ExitCode(*status) : -1;
}

TEST(Monitor, ServesTheBusReadingsToAScrape)
{
    SimProcess sim({"--bus", "1,2,3", "--temperature", "21.5", "--humidity", "48"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    // Four addresses for three modules: the fourth shows how an address without a module appears
    // beside working ones.
    MonitorProcess monitor({"--port", sim.Link(), "--addresses", "1-4", "--interval", "100", "--metrics",
                            "127.0.0.1:0"});
    const int port = monitor.MetricsPort();
    ASSERT_GT(port, 0) << monitor.Output();
    std::string last;
    ASSERT_TRUE(ScrapeUntil(port, [&](const std::string& m) {
        last = m;
        // Address 4 has no module: down after three polls, timeouts counted.
        return AllUp(m, "COM1", {1, 2, 3}) &&
               Sample(m, Series("qz7731r_requests_total", "COM1", 4, ",result=\"timeout\"")) >= 3;
    })) << last;
    EXPECT_EQ(Sample(last, Series("qz7731r_temperature_celsius", "COM1", 2)), 21.5);
    // Humidity is served as a ratio, as Prometheus units ask, so 48 %RH reads 0.48. The
    // temperature stays in degrees.
    EXPECT_EQ(Sample(last, Series("qz7731r_relative_humidity_ratio", "COM1", 3)), 0.48);
    EXPECT_EQ(Sample(last, Series("qz7731r_up", "COM1", 4)), 0);
    EXPECT_GE(Sample(last, Series("qz7731r_response_seconds_count", "COM1", 1)), 1);
    // The series for an outcome that has not happened must be there with the value 0. A missing
    // series would not equal 0 and would fail.
    EXPECT_EQ(Sample(last, Series("qz7731r_requests_total", "COM1", 1, ",result=\"checksum\"")), 0);

    // Debian's promtool finds nothing in what was served.
    TempFolder folder;
    std::ofstream(folder.Path() + "/scrape.prom") << last;
    ChildOptions options;
    options.err = ChildOptions::Stream::ToStdout;
    // promtool reads the text on its standard input, hence the shell for the redirection. The path
    // is passed as $0 and not pasted into the command, so it needs no escaping; exec makes
    // promtool's exit code that of the child.
    ChildProcess promtool({"/bin/sh", "-c", "exec promtool check metrics < \"$0\"", folder.Path() + "/scrape.prom"},
                          options);
    promtool.Read(30s);
    EXPECT_EQ(ExitOf(promtool), 0) << promtool.Out();

    EXPECT_EQ(HttpGet(port, "/nothing").status, 404);
    monitor.Child().Signal(SIGTERM);
    EXPECT_EQ(ExitOf(monitor.Child()), 0) << monitor.Output();
}

// The same bus behind the network: RTU frames through a device server, and Modbus TCP.
TEST(Monitor, ReadsANetworkLine)
{
    for (const std::string framing : {"rtu", "mbap"}) {
        SimProcess sim({"--listen", "127.0.0.1:0", "--framing", framing, "--bus", "4,5", "--temperature", "19.25"});
        ASSERT_TRUE(sim.Running()) << sim.Error();
        const std::string address = sim.Device();  // 127.0.0.1:PORT
        const std::string line = "127.0.0.1_" + address.substr(address.rfind(':') + 1);
        MonitorProcess monitor({"--port", (framing == "rtu" ? "rtu+tcp://" : "tcp://") + address, "--addresses",
                                "4,5", "--interval", "100", "--metrics", "127.0.0.1:0"});
        const int port = monitor.MetricsPort();
        ASSERT_GT(port, 0) << monitor.Output();
        // Declared outside the predicate so that the last text scraped is there for the message
        // and for the temperature check.
        std::string last;
        EXPECT_TRUE(ScrapeUntil(port, [&](const std::string& m) {
            last = m;
            return AllUp(m, line, {4, 5});
        })) << framing << "\n" << last << monitor.Output();
        EXPECT_EQ(Sample(last, Series("qz7731r_temperature_celsius", line, 5)), 19.25) << framing;
        monitor.Child().Signal(SIGTERM);
        EXPECT_EQ(ExitOf(monitor.Child()), 0) << monitor.Output();
    }
}

// A server that sends without a pause: SIGTERM ends the monitor within the
// request's time-out (3 s here; the bound is generous beside it), in
// either framing.
TEST(Monitor, SigtermEndsItUnderAFlood)
{
    const qz::test::FloodServer flood;
    ASSERT_GT(flood.Port(), 0);
    for (const std::string scheme : {"rtu+tcp://", "tcp://"}) {
        MonitorProcess monitor({"--port", scheme + "127.0.0.1:" + std::to_string(flood.Port()), "--addresses", "1",
                                "--interval", "0", "--timeout", "3000", "--metrics", "127.0.0.1:0"});
        ASSERT_GT(monitor.MetricsPort(), 0) << monitor.Output();
        // The signal should come while the monitor waits for a reply, with bytes pouring in. Sent
        // at once it might arrive before the first request, and the flood would not be tested.
        std::this_thread::sleep_for(300ms);  // into a request's wait
        const auto signalled = std::chrono::steady_clock::now();
        monitor.Child().Signal(SIGTERM);
        EXPECT_EQ(ExitOf(monitor.Child()), 0) << scheme << monitor.Output();
        // The exit is timed as well as its code: ExitOf alone would accept anything up to its own
        // 20 s.
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s) << scheme;
    }
}

// A loopback listener whose queue is full: further connects stay unanswered.
struct FullListener {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Stays 0 when any step of the set-up fails, which the test asserts before it uses the
    // listener.
    int port = 0;
    std::vector<int> pending;
    FullListener()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        // A queue length of 0 still lets Linux complete a connection, so one connect is not enough
        // to fill it; the loop below makes several.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 || listen(fd, 0) != 0)
            return;
        port = ntohs(a.sin_port);
        for (int i = 0; i < 4; ++i) {  // fill the queue; some stay pending
            // Non-blocking, because the connects beyond the queue get no answer and would hold up
            // the constructor. The sockets are kept open until the end, since closing them could
            // make room in the queue.
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pending.push_back(c);
        }
    }
    ~FullListener()
    {
        // The waiting connections are closed together with the listener; until then the port stays
        // unanswering for as long as the object lives.
        for (const int c : pending)
            close(c);
        close(fd);
    }
};

TEST(Monitor, ANetworkLineConnectsWithinItsConnectTimeout)
{
    const FullListener listener;
    ASSERT_GT(listener.port, 0);
    const std::string address = "tcp://127.0.0.1:" + std::to_string(listener.port);
    MonitorProcess monitor({"--port", address, "--addresses", "1", "--connect-timeout", "300", "--metrics",
                            "127.0.0.1:0"});
    // The message must carry the 300 ms given on the command line, which shows that the monitor's
    // own limit ended the attempt and not the system's, which is far longer.
    EXPECT_TRUE(monitor.WaitFor("无法连接 " + address + "：连接超时（300 毫秒内无响应）")) << monitor.Output();
    monitor.Child().Signal(SIGTERM);
    EXPECT_EQ(ExitOf(monitor.Child()), 0) << monitor.Output();
}

TEST(Monitor, TheConnectDelayIsWaitedBeforeTheFirstRequest)
{
    // A device server of our own: when the connection came, and when its first request did.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    const std::string address = "rtu+tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::vector<std::string> args = {"--port", address, "--addresses", "1", "--metrics", "127.0.0.1:0"};
    // Starts a monitor with the given delay, takes its connection and times the gap until its
    // first bytes arrive. The result is empty when no connection or no request came within 20 s
    // each, so the test can tell a monitor that stayed silent from one that was merely quick.
    const auto firstRequestAfter = [&](const char* delayMs) -> std::optional<std::chrono::milliseconds> {
        std::vector<std::string> withDelay = args;
        withDelay.insert(withDelay.end(), {"--connect-delay", delayMs});
        MonitorProcess monitor(withDelay);
        pollfd in{listener, POLLIN, 0};
        if (poll(&in, 1, 20'000) != 1)
            return std::nullopt;
        const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // The clock starts right after the accept. The request is waited for with poll and not
        // read, as its arrival is all that matters.
        const auto accepted = std::chrono::steady_clock::now();
        pollfd request{server, POLLIN, 0};
        const bool came = poll(&request, 1, 20'000) == 1;
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - accepted);
        close(server);
        monitor.Child().Signal(SIGTERM);
        ExitOf(monitor.Child());
        return came ? std::optional(gap) : std::nullopt;
    };
    const auto delayed = firstRequestAfter("400");
    ASSERT_TRUE(delayed);
    // The monitor's delay starts when its connect completes, a little before
    // the accept here returns: without the delay the request comes at once.
    EXPECT_GE(*delayed, 350ms);
    close(listener);
}

// Polls back to back on a line paced as a real one, whose modules hear
// frames as Modbus RTU marks them: with the silence before each request
// kept (on a tty and through a device server) every poll is answered;
// without it (--frame-gap 0) requests glued to the reply before them are lost.
TEST(Monitor, BackToBackPollsKeepTheSilenceBeforeEachRequest)
{
    // Two cases keep the silence, on a tty and over the network. The third turns it off and must
    // lose requests, which shows that the strict simulator really notices and that the first two
    // do not pass by chance.
    struct {
        const char* name;
        bool network;
        std::vector<std::string> more;
        bool allAnswered;
    } cases[] = {
        {"tty", false, {}, true},
        {"rtu+tcp", true, {}, true},
        {"tty without the silence", false, {"--frame-gap", "0"}, false},
    };
    for (const auto& c : cases) {
        // --strict-gap makes the modules insist on the silence that separates RTU frames, and
        // --pace gives the bytes their time on the line; the silence has a meaning only with both.
        std::vector<std::string> simArgs{"--bus", "1,2,3", "--pace", "--strict-gap"};
        if (c.network)
            simArgs.insert(simArgs.begin(), {"--listen", "127.0.0.1:0"});
        SimProcess sim(simArgs);
        ASSERT_TRUE(sim.Running()) << sim.Error();
        const std::string port = c.network ? "rtu+tcp://" + sim.Device() : sim.Link();
        // The name the line has in the metrics: COM1 for the pty, host and port joined by an
        // underscore for the network.
        const std::string line = c.network ? "127.0.0.1_" + sim.Device().substr(sim.Device().rfind(':') + 1) : "COM1";
        std::vector<std::string> args{"--port", port, "--addresses", "1-3", "--interval", "0",
                                      "--metrics", "127.0.0.1:0"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        MonitorProcess monitor(args);
        const int metrics = monitor.MetricsPort();
        ASSERT_GT(metrics, 0) << c.name << monitor.Output();
        // Adds up one outcome over the three addresses. An address whose series is not there yet
        // counts as 0, so the sum can be taken from the first scrape on.
        const auto total = [&](const std::string& m, const char* result) {
            double sum = 0;
            const std::string which = std::string(",result=\"") + result + "\"";
            for (int a = 1; a <= 3; ++a)
                sum += Sample(m, Series("qz7731r_requests_total", line, a, which)).value_or(0);
            return sum;
        };
        std::string last;
        EXPECT_TRUE(ScrapeUntil(metrics, [&](const std::string& m) {
            last = m;
            // Ends at 60 good answers, about 20 for each module, or at the first time-out,
            // whichever comes first. The third case is therefore over quickly, while the first two
            // must get through all 60 with none lost.
            return total(m, "ok") >= 60 || total(m, "timeout") > 0;
        })) << c.name << "\n" << last;
        // Compares two truths: no time-out seen, and none expected. In the third case 60 good
        // answers without a time-out would fail here.
        EXPECT_EQ(total(last, "timeout") == 0, c.allAnswered) << c.name << "\n" << last;
        monitor.Child().Signal(SIGTERM);
        EXPECT_EQ(ExitOf(monitor.Child()), 0) << monitor.Output();
    }
}

TEST(Monitor, AModuleThatGoesSilentIsDownThenBack)
{
    // The simulator gets a process group of its own, so that a SIGCONT sent to the test's group
    // does not wake it while it is meant to be silent.
    SimProcess sim({"--bus", "1,2"}, {}, 10s, ProcessGroup::Own);
    ASSERT_TRUE(sim.Running()) << sim.Error();
    MonitorProcess monitor({"--port", sim.Link(), "--addresses", "1,2", "--interval", "50", "--timeout", "100",
                            "--offline-retry", "1", "--metrics", "127.0.0.1:0"});
    const int port = monitor.MetricsPort();
    ASSERT_GT(port, 0) << monitor.Output();
    ASSERT_TRUE(ScrapeUntil(port, [](const std::string& m) { return AllUp(m, "COM1", {1, 2}); }));
    // The simulator stopped: nobody answers on the line.
    kill(sim.Pid(), SIGSTOP);
    std::string last;
    const bool down = ScrapeUntil(port, [&](const std::string& m) {
        last = m;
        return AllUp(m, "COM1", {1, 2}, 0);
    });
    // Resumed before anything is asserted. A failed ASSERT leaves the test at once, and the
    // simulator would otherwise still be stopped when it has to be ended.
    kill(sim.Pid(), SIGCONT);
    ASSERT_TRUE(down) << last;
    EXPECT_GE(Sample(last, Series("qz7731r_requests_total", "COM1", 1, ",result=\"timeout\"")), 3);
    // While a module is down its temperature is left out of the metrics altogether, so that an old
    // value is not taken for a current one. The counters stay.
    EXPECT_FALSE(Sample(last, Series("qz7731r_temperature_celsius", "COM1", 1)));
    EXPECT_TRUE(ScrapeUntil(port, [](const std::string& m) { return AllUp(m, "COM1", {1, 2}); }));
    EXPECT_TRUE(monitor.WaitFor("地址 1 的模块连续 3 次无正确应答"));
}

TEST(Monitor, AMetricsAddressInUseIsExit2)
{
    int port = 0;
    // Takes a port and holds it, and writes its number into `port`. It is closed only after the
    // monitor has ended, so the address is in use all through the monitor's start.
    const int fd = SilentListener(port);
    ASSERT_GE(fd, 0);
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    // A working line, so that the metrics address is the one thing wrong and exit code 2 can be
    // put down to it.
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    MonitorProcess monitor({"--port", sim.Link(), "--addresses", "1", "--metrics", listen});
    monitor.Child().Read(20s);
    EXPECT_EQ(ExitOf(monitor.Child()), 2) << monitor.Output();
    EXPECT_NE(monitor.Output().find("监听地址已被占用：" + listen), std::string::npos) << monitor.Output();
    close(fd);
}

TEST(Monitor, ABadConfigurationNamesTheLineAndKeyAndIsExit1)
{
    TempFolder folder;
    const std::string conf = folder.Path() + "/monitor.conf";
    // The bad value stands on the fourth line of the file, after the section head, port and
    // addresses. The message must name that line, the section and the key.
    std::ofstream(conf) << "[line cabinet-3]\nport = /dev/ttyUSB0\naddresses = 1-5\ninterval = soon\n";
    MonitorProcess monitor({"--config", conf});
    monitor.Child().Read(20s);
    EXPECT_EQ(ExitOf(monitor.Child()), 1);
    EXPECT_NE(monitor.Output().find("配置文件 " + conf + " 第 4 行：[line cabinet-3] interval 的值有误"),
              std::string::npos)
        << monitor.Output();
}

// Takes one running monitor through three reloads: a good file, one with an error, and one whose
// metrics address is taken. The metrics port is learned once at the start and used throughout, so
// the test also relies on a reload leaving the listener where it is.
TEST(Monitor, SighupReadsTheFileAgain)
{
    SimProcess sim({"--bus", "1,2"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    TempFolder folder;
    const std::string conf = folder.Path() + "/monitor.conf";
    const auto write = [&](const std::string& addresses) {
        WriteBenchLine(conf, sim.Link(), addresses, 100, "[metrics]\nlisten = 127.0.0.1:0\n");
    };
    write("1");
    MonitorProcess monitor({"--config", conf});
    const int port = monitor.MetricsPort();
    ASSERT_GT(port, 0) << monitor.Output();
    ASSERT_TRUE(ScrapeUntil(port, [](const std::string& m) { return AllUp(m, "bench", {1}); }));
    // The file is written completely before the signal. The other way round the monitor could read
    // the old one.
    write("1,2");
    monitor.Child().Signal(SIGHUP);
    ASSERT_TRUE(monitor.WaitFor("已重新读取配置")) << monitor.Output();
    EXPECT_TRUE(ScrapeUntil(port, [](const std::string& m) { return AllUp(m, "bench", {1, 2}); }));
    // A bad file keeps the running configuration.
    std::ofstream(conf) << "[line bench]\nbaud = quick\n";
    monitor.Child().Signal(SIGHUP);
    ASSERT_TRUE(monitor.WaitFor("重新读取配置失败，继续使用原来的配置")) << monitor.Output();
    // Both modules must still be up after the failed reload, although the bad file names neither a
    // port nor an address.
    EXPECT_TRUE(ScrapeUntil(port, [](const std::string& m) { return AllUp(m, "bench", {1, 2}); }));
    // A new metrics address that is taken: the old one serves on, and the lines poll on.
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // Port 0 lets the system choose; the number is read back afterwards and put into the file as
    // the address that is already taken.
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &length);
    std::ofstream(conf) << "[line bench]\nport = " << sim.Link() << "\naddresses = 1\ninterval = 100\n"
                        << "[metrics]\nlisten = 127.0.0.1:" << ntohs(a.sin_port) << "\n";
    monitor.Child().Signal(SIGHUP);
    ASSERT_TRUE(monitor.WaitFor("监听地址已被占用")) << monitor.Output();
    // The count of good polls after the failed change is the starting point. It must grow by more
    // than 3, so from 40 to at least 44, which shows both that the old address still serves and
    // that polling goes on. Address 1 is in the old file and the new one, so the check does not
    // depend on which list of addresses is in force.
    const auto polled = Sample(HttpGet(port, "/metrics").body,
                               Series("qz7731r_requests_total", "bench", 1, ",result=\"ok\""));
    ASSERT_TRUE(polled);
    EXPECT_TRUE(ScrapeUntil(port, [&](const std::string& m) {
        return Sample(m, Series("qz7731r_requests_total", "bench", 1, ",result=\"ok\"")) > *polled + 3;
    }));
    close(taken);
    // SIGINT here, where other tests use SIGTERM: both must end the monitor with 0.
    monitor.Child().Signal(SIGINT);
    EXPECT_EQ(ExitOf(monitor.Child()), 0) << monitor.Output();
}

// Under systemd (Type=notify): ready once up, the watchdog fed while the
// lines go round, a reload and the end announced; read here on a socket of
// the test's own, as systemd's NOTIFY_SOCKET.
TEST(Monitor, TellsSystemdItsStateAndFeedsTheWatchdog)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    TempFolder folder;
    const std::string socketPath = folder.Path() + "/notify";
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // Bound before the monitor starts, because datagrams sent to a path where nobody is bound are
    // lost to the test.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string conf = folder.Path() + "/monitor.conf";
    std::ofstream(conf) << "[line a]\nport = " << sim.Link() << "\naddresses = 1\ninterval = 100\n"
                        << "[metrics]\nlisten = 127.0.0.1:0\n";
    ChildOptions options;
    options.err = ChildOptions::Stream::Discard;
    options.out = ChildOptions::Stream::Discard;
    // 2000000 µs is a watchdog of 2 s. systemd expects a sign of life within that time, so the
    // first comes well inside the 20 s this test waits.
    options.env = {"NOTIFY_SOCKET=" + socketPath, "WATCHDOG_USEC=2000000"};
    ChildProcess monitor({MonitorProcess::Program(), "--config", conf}, options);
    std::string said;
    // Reads the datagrams until `text` came, or the bound.
    const auto waitFor = [&](const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        // `said` gathers everything received, since one wait may also read what the next one looks
        // for. The wait in poll is 100 ms at most, so the deadline is looked at again even when
        // nothing comes.
        while (said.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            // A datagram can hold several assignments, and a line end is added after each so that
            // two of them do not run together.
            if (n > 0)
                said.append(buffer, static_cast<std::size_t>(n)).push_back('\n');
        }
        return said.find(text) != std::string::npos;
    };
    EXPECT_TRUE(waitFor("READY=1"));
    said.clear();
    EXPECT_TRUE(waitFor("WATCHDOG=1"));
    // Cleared before the reload, or the READY=1 of the start would pass for the one after it. It
    // is not cleared between the next two waits, as both messages may be read during the first.
    said.clear();
    monitor.Signal(SIGHUP);
    EXPECT_TRUE(waitFor("RELOADING=1"));
    EXPECT_TRUE(waitFor("READY=1"));
    monitor.Signal(SIGTERM);
    EXPECT_TRUE(waitFor("STOPPING=1"));
    EXPECT_EQ(ExitOf(monitor), 0);
    close(fd);
}

TEST(Monitor, ACommandLineRunOnAMonitoredLineIsRefusedNamingTheMonitor)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    MonitorProcess monitor({"--port", sim.Link(), "--addresses", "1", "--interval", "100", "--metrics",
                            "127.0.0.1:0"});
    // The line must be open before the CLI tries it; sooner, the CLI could get the port itself and
    // nothing would be refused.
    ASSERT_TRUE(monitor.WaitFor("已打开")) << monitor.Output();
    ChildOptions options;
    options.err = ChildOptions::Stream::ToStdout;
    ChildProcess cli({QZ_CLI_PATH, "read", "--port", sim.Link()}, options);
    cli.Read(20s);
    EXPECT_EQ(ExitOf(cli), 2) << cli.Out();
    EXPECT_NE(cli.Out().find("串口已被占用"), std::string::npos) << cli.Out();
    EXPECT_NE(cli.Out().find("qz7731r-monitor，进程 " + std::to_string(monitor.Child().Pid())), std::string::npos) << cli.Out();
}

// ------------------------------------------------------------------- MQTT

struct MqttRig {
    TempFolder folder;
    // The order of the members matters: the broker's initializer uses the folder and the port,
    // which must exist by then. In reverse it means the broker goes before its folder.
    int port = FreePort();
    Broker broker{port, folder.Path()};
};

// The readings of one module, as received: their times in order.
std::vector<std::string> StateTimes(const std::vector<std::string>& lines, const std::string& topic)
{
    std::vector<std::string> times;
    for (const std::string& l : lines) {
        // The space after the topic makes this a match of the whole topic, and rfind from position
        // 0 asks whether the line starts with it.
        if (l.rfind(topic + " ", 0) != 0)
            continue;
        const auto at = l.find("\"time\":\"");
        // The eight characters of "time":" are skipped and the text is taken up to the next quote,
        // so {"time":"T1","temperature":25.0} gives T1. Each line of the topic must therefore
        // carry a time.
        times.push_back(l.substr(at + 8, l.find('"', at + 8) - at - 8));
    }
    return times;
}

// Compares whole lines, topic and payload, unlike a search for a part. "…/availability online" is
// not met by a longer topic or another payload.
bool Has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(MonitorMqtt, ReadingsDiscoveryAndAvailability)
{
    MqttRig rig;
    ASSERT_TRUE(rig.broker.Start()) << rig.broker.Error();
    SimProcess sim({"--bus", "1,2", "--temperature", "25", "--humidity", "60"}, {}, 10s, ProcessGroup::Own);
    ASSERT_TRUE(sim.Running()) << sim.Error();
    // Subscribes before the monitor starts, so that the readings are counted from the first and no
    // message is missed.
    Subscriber sub(rig.port, {"qz7731r/#", "homeassistant/#"}, "test-readings");
    MonitorProcess monitor({"--port", sim.Link(), "--addresses", "1,2", "--interval", "200", "--offline-retry", "1",
                            "--mqtt", "mqtt://127.0.0.1:" + std::to_string(rig.port), "--name", "cab3"});
    // Three readings are waited for besides the availability messages, which shows that readings
    // keep coming and not just a first one.
    ASSERT_TRUE(sub.WaitFor([](const auto& lines) {
        return Has(lines, "qz7731r/cab3/availability online") && Has(lines, "qz7731r/cab3/COM1/2/availability online") &&
               StateTimes(lines, "qz7731r/cab3/COM1/1/state").size() >= 3;
    })) << sub.Child().Out() << monitor.Output();
    const auto lines = sub.Lines();
    // The same identifier has to appear in the topic and as unique_id in the payload. It is made
    // of the monitor's name, the line, the address and the quantity.
    for (const char* id : {"qz7731r_cab3_COM1_1_temperature", "qz7731r_cab3_COM1_1_humidity", "qz7731r_cab3_COM1_2_temperature"}) {
        const std::string topic = std::string("homeassistant/sensor/") + id + "/config ";
        const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(topic, 0) == 0; });
        ASSERT_NE(it, lines.end()) << id;
        EXPECT_NE(it->find("\"unique_id\":\"" + std::string(id) + "\""), std::string::npos) << *it;
    }
    const auto state = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.rfind("qz7731r/cab3/COM1/1/state ", 0) == 0; });
    ASSERT_NE(state, lines.end());
    EXPECT_NE(state->find(",\"temperature\":25.0,\"humidity\":60.0}"), std::string::npos) << *state;
    // The payload begins directly after the topic and its space, and with the time. Together with
    // the check above this fixes both ends of the JSON text.
    EXPECT_EQ(state->find("{\"time\":\""), std::string("qz7731r/cab3/COM1/1/state ").size()) << *state;

    // A module that goes silent reads offline, and online again when it answers.
    const auto count = [](const std::vector<std::string>& l, const std::string& line) {
        return std::count(l.begin(), l.end(), line);
    };
    // Counted and not just looked for: an earlier message with the same text is still among the
    // lines, so a new one shows only as a higher count.
    const auto offlineBefore = count(sub.Lines(), "qz7731r/cab3/COM1/2/availability offline");
    const auto onlineBefore = count(sub.Lines(), "qz7731r/cab3/COM1/2/availability online");
    kill(sim.Pid(), SIGSTOP);
    const bool offline = sub.WaitFor(
        [&](const auto& l) { return count(l, "qz7731r/cab3/COM1/2/availability offline") > offlineBefore; });
    // Resumed before the result is checked, so the simulator runs again whatever came of the wait.
    kill(sim.Pid(), SIGCONT);
    EXPECT_TRUE(offline) << monitor.Output();
    EXPECT_TRUE(sub.WaitFor(
        [&](const auto& l) { return count(l, "qz7731r/cab3/COM1/2/availability online") > onlineBefore; }));

    // A clean end says offline.
    monitor.Child().Signal(SIGTERM);
    // The message must be sent by the monitor itself before it leaves, since a broker drops the
    // last will when a client disconnects in order.
    EXPECT_TRUE(sub.WaitFor([](const auto& l) { return Has(l, "qz7731r/cab3/availability offline"); }));
    EXPECT_EQ(ExitOf(monitor.Child()), 0) << monitor.Output();
}

// Killed (its socket closed by the kernel) or hung (the socket open, silent):
// the broker's last will says offline, at once or once 1.5 keepalives pass
// without a packet. mosquitto 2.0 counts them in whole seconds and looks
// only every 6 s, so for a keepalive of 5 s the will comes 7 to 14 s after
// the last packet; the bound leaves room for a loaded machine. The hung one
// is stopped in a process group of its own, where no SIGCONT meant for the
// test's group ends its hang.
TEST(MonitorMqtt, AKilledOrHungMonitorReadsOfflineByItsLastWill)
{
    MqttRig rig;
    ASSERT_TRUE(rig.broker.Start()) << rig.broker.Error();
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    constexpr int kKeepalive = 5;
    for (const int signal : {SIGKILL, SIGSTOP}) {
        // Each round has its own name and so its own topic. The offline message kept from the
        // first round can therefore not satisfy the second.
        const std::string name = signal == SIGKILL ? "killed" : "hung";
        Subscriber sub(rig.port, {"qz7731r/" + name + "/availability"}, "test-will-" + name);
        MonitorProcess monitor({"--port", sim.Link(), "--addresses", "1", "--mqtt",
                                "mqtt://127.0.0.1:" + std::to_string(rig.port), "--name", name, "--keepalive",
                                std::to_string(kKeepalive)},
                               std::nullopt, ProcessGroup::Own);
        const std::string topic = "qz7731r/" + name + "/availability ";
        ASSERT_TRUE(sub.WaitFor([&](const auto& l) { return Has(l, topic + "online"); })) << monitor.Output();
        monitor.Child().Signal(signal);
        // Twelve keepalives are 60 s, against the 14 s the will should take at most.
        EXPECT_TRUE(sub.WaitFor([&](const auto& l) { return Has(l, topic + "offline"); },
                                std::chrono::seconds(kKeepalive * 12)))
            << name << "\n" << rig.broker.Log();
        // SIGKILL also ends a stopped process, where a SIGTERM would stay pending until it is
        // resumed. In the first round the process is already gone.
        monitor.Child().Signal(SIGKILL);
        monitor.Child().Wait(10s);
    }
}

TEST(MonitorMqtt, TheBrokerAwayLosesNoReadingAndTheyComeInOrder)
{
    MqttRig rig;
    ASSERT_TRUE(rig.broker.Start()) << rig.broker.Error();
    SimProcess sim({"--bus", "1,2"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Subscriber sub(rig.port, {"qz7731r/+/+/+/state"}, "test-outage");
    TempFolder textfile;
    // The metrics are served over HTTP for the live checks and also written to a folder, because
    // the counts are needed once more after the monitor has ended.
    MonitorProcess monitor({"--port", sim.Link(), "--addresses", "1,2", "--interval", "100", "--mqtt",
                            "mqtt://127.0.0.1:" + std::to_string(rig.port), "--name", "outage", "--metrics",
                            "127.0.0.1:0", "--textfile", textfile.Path()});
    const int port = monitor.MetricsPort();
    ASSERT_GT(port, 0) << monitor.Output();
    // The subscriber must be receiving before the broker goes; only then can every reading be
    // compared with what arrived.
    ASSERT_TRUE(sub.WaitFor([](const auto& l) { return StateTimes(l, "qz7731r/outage/COM1/2/state").size() >= 2; }))
        << monitor.Output();
    ASSERT_TRUE(rig.broker.Stop());
    // Readings pile up while the broker is away.
    ASSERT_TRUE(ScrapeUntil(port, [](const std::string& m) { return Sample(m, "qz7731r_mqtt_queued_readings") >= 20; }));
    ASSERT_TRUE(rig.broker.Start()) << rig.broker.Error();
    ASSERT_TRUE(monitor.WaitFor("已重新连接")) << monitor.Output();
    // Fewer than 3 and not 0, as new readings go on entering the queue every 100 ms while it is
    // emptied. Being connected is asked for too, so that a small number cannot come from the time
    // before the reconnect.
    ASSERT_TRUE(ScrapeUntil(port, [](const std::string& m) {
        return Sample(m, "qz7731r_mqtt_queued_readings") < 3 && Sample(m, "qz7731r_mqtt_connected") == 1;
    }));
    monitor.Child().Signal(SIGTERM);
    ASSERT_EQ(ExitOf(monitor.Child()), 0) << monitor.Output();

    // Every good reading the monitor counted came, once each, in the order read.
    std::ifstream in(textfile.Path() + "/qz7731r.prom");
    const std::string final((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const int address : {1, 2}) {
        const auto ok = Sample(final, Series("qz7731r_requests_total", "COM1", address, ",result=\"ok\""));
        ASSERT_TRUE(ok) << final;
        const std::string topic = "qz7731r/outage/COM1/" + std::to_string(address) + "/state";
        // QoS 1 is at least once: what the broker had taken but not
        // acknowledged when it went is sent again (at most the ten handed
        // over), and a subscription made again is given the retained last
        // one. The first arrivals are every reading, in order.
        const auto firstArrivals = [&](const std::vector<std::string>& lines) {
            std::vector<std::string> first;
            for (const std::string& t : StateTimes(lines, topic)) {
                if (std::find(first.begin(), first.end(), t) == first.end())
                    first.push_back(t);
            }
            return first;
        };
        // Waits for enough distinct readings first, then takes the lines again and asks for the
        // exact number; a surplus would show in the second check. With 57 counted as good, 57
        // different times must have come.
        EXPECT_TRUE(sub.WaitFor([&](const auto& l) { return firstArrivals(l).size() >= *ok; }));
        const auto times = StateTimes(sub.Lines(), topic);
        const auto first = firstArrivals(sub.Lines());
        EXPECT_EQ(first.size(), static_cast<std::size_t>(*ok));
        // The times are compared as text, which gives their order because they share one format
        // with the largest unit first. No sorting is done on arrival, so this is the order in
        // which the broker delivered them.
        EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
        // At most ten messages sent again and one retained message make 11 repeats. `first` is
        // drawn from the same lines, so the subtraction does not go below zero.
        EXPECT_LE(times.size() - first.size(), 11u);
    }
    EXPECT_EQ(Sample(final, "qz7731r_mqtt_dropped_readings_total"), 0);
}

// A broker that comes back without what it kept is given the discovery and
// availability messages again.
TEST(MonitorMqtt, ABrokerThatComesBackEmptyIsToldDiscoveryAgain)
{
    TempFolder folder;
    const int port = FreePort();
    Broker broker(port, folder.Path(), false);
    ASSERT_TRUE(broker.Start()) << broker.Error();
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    MonitorProcess monitor({"--port", sim.Link(), "--addresses", "1", "--interval", "200", "--mqtt",
                            "mqtt://127.0.0.1:" + std::to_string(port), "--name", "again"});
    ASSERT_TRUE(monitor.WaitFor("已连接 MQTT")) << monitor.Output();
    // The stop comes after the monitor reported its connection, so that the second start leads to
    // a reconnect and not to a first connect.
    ASSERT_TRUE(broker.Stop());
    ASSERT_TRUE(broker.Start()) << broker.Error();
    ASSERT_TRUE(monitor.WaitFor("已重新连接")) << monitor.Output();
    // Retained: a subscriber that comes after the reconnect is given them.
    Subscriber late(port, {"homeassistant/#", "qz7731r/+/availability", "qz7731r/+/+/+/availability"}, "test-again");
    EXPECT_TRUE(late.WaitFor([](const auto& l) {
        // Discovery messages are compared by their beginning, up to the opening brace, since their
        // full text is long and not the point here. A cleared topic would show (null) and not
        // match.
        const auto has = [&](const std::string& prefix) {
            return std::any_of(l.begin(), l.end(), [&](const std::string& x) { return x.rfind(prefix, 0) == 0; });
        };
        return has("homeassistant/sensor/qz7731r_again_COM1_1_temperature/config {") &&
               has("homeassistant/sensor/qz7731r_again_COM1_1_humidity/config {") &&
               Has(l, "qz7731r/again/availability online") && Has(l, "qz7731r/again/COM1/1/availability online");
    })) << late.Child().Out();
}

// A module taken out of the file at a reload is taken out of Home Assistant:
// its retained discovery and availability messages are cleared.
TEST(MonitorMqtt, AModuleLeftOutAtAReloadLeavesDiscovery)
{
    MqttRig rig;
    ASSERT_TRUE(rig.broker.Start()) << rig.broker.Error();
    SimProcess sim({"--bus", "1,2"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    TempFolder folder;
    const std::string conf = folder.Path() + "/monitor.conf";
    const auto write = [&](const std::string& addresses) {
        WriteBenchLine(conf, sim.Link(), addresses, 200,
                       "[mqtt]\nurl = mqtt://127.0.0.1:" + std::to_string(rig.port) + "\nname = left\n");
    };
    write("1,2");
    Subscriber sub(rig.port, {"homeassistant/#", "qz7731r/left/bench/+/availability"}, "test-left");
    MonitorProcess monitor({"--config", conf});
    // Module 2 must have been announced before it is left out; without its retained messages there
    // would be nothing to clear.
    ASSERT_TRUE(sub.WaitFor([](const auto& l) { return Has(l, "qz7731r/left/bench/2/availability online"); }))
        << monitor.Output();
    write("1");
    monitor.Child().Signal(SIGHUP);
    ASSERT_TRUE(monitor.WaitFor("已重新读取配置")) << monitor.Output();
    EXPECT_TRUE(sub.WaitFor([](const auto& l) {
        // Four retained messages belong to a module: discovery for temperature, humidity and
        // whether it answers, and its availability. (null) is an empty payload, with which MQTT
        // removes a retained message.
        return Has(l, "homeassistant/sensor/qz7731r_left_bench_2_temperature/config (null)") &&
               Has(l, "homeassistant/sensor/qz7731r_left_bench_2_humidity/config (null)") &&
               Has(l, "homeassistant/binary_sensor/qz7731r_left_bench_2_answers/config (null)") &&
               Has(l, "qz7731r/left/bench/2/availability (null)");
    })) << sub.Child().Out();
    // Address 1 keeps its own.
    const auto lines = sub.Lines();
    EXPECT_FALSE(Has(lines, "homeassistant/sensor/qz7731r_left_bench_1_temperature/config (null)"));
}

// -------------------------------------------------------------- Prometheus

// Debian's prometheus scraping 127.0.0.1:metricsPort each second as `job`,
// its API on a free port, stopped with the object.
struct PrometheusServer {
    TempFolder folder;
    int webPort = FreePort();
    std::unique_ptr<ChildProcess> server;
    PrometheusServer(int metricsPort, const std::string& job)
    {
        // The file is written and closed within this statement, before the server that reads it is
        // started. Scraping each second, where Prometheus would by default take a minute, keeps
        // the tests short.
        std::ofstream(folder.Path() + "/prometheus.yml")
            << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            << "scrape_configs:\n  - job_name: " << job << "\n    static_configs:\n      - targets: ['127.0.0.1:"
            << metricsPort << "']\n";
        ChildOptions options;
        options.out = ChildOptions::Stream::Discard;
        options.err = ChildOptions::Stream::Discard;
        server = std::make_unique<ChildProcess>(
            std::vector<std::string>{FindInPath("prometheus"), "--config.file=" + folder.Path() + "/prometheus.yml",
                                     "--storage.tsdb.path=" + folder.Path() + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(webPort)},
            options);
    }
    // The server is stopped here, in the destructor's body, and so before the members go and with
    // them the folder that holds its data.
    ~PrometheusServer() { server->Stop(SIGTERM, 20s); }
};

TEST(MonitorPrometheus, PrometheusScrapesTheMonitorAndAnswersAQuery)
{
    const std::string prometheus = FindInPath("prometheus");
    // Checked before the server is built, so a machine without it gets a clear message and not a
    // child that fails to start.
    ASSERT_FALSE(prometheus.empty()) << "Debian's prometheus is not installed";
    SimProcess sim({"--bus", "1,2,3", "--temperature", "23.5"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    MonitorProcess monitor({"--port", sim.Link(), "--addresses", "1-3", "--interval", "200", "--metrics",
                            "127.0.0.1:0"});
    const int metricsPort = monitor.MetricsPort();
    ASSERT_GT(metricsPort, 0) << monitor.Output();
    PrometheusServer server(metricsPort, "qz7731r");
    ASSERT_TRUE(server.server->Started()) << server.server->Error();
    const int webPort = server.webPort;
    std::string answer;
    const auto until = std::chrono::steady_clock::now() + 60s;
    // Asks until module 3 appears, the last of the three to be polled. Prometheus needs time to
    // start and to make a first scrape, and until then the query fails or comes back empty, which
    // is no error here.
    while (std::chrono::steady_clock::now() < until) {
        answer = HttpGet(webPort, "/api/v1/query?query=qz7731r_temperature_celsius").body;
        if (answer.find("\"address\":\"3\"") != std::string::npos)
            break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(answer.find("\"status\":\"success\""), std::string::npos) << answer;
    for (const char* address : {"\"address\":\"1\"", "\"address\":\"2\"", "\"address\":\"3\""})
        EXPECT_NE(answer.find(address), std::string::npos) << answer;
    // The quotes belong to it: the query API gives sample values as strings.
    EXPECT_NE(answer.find("\"23.5\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"job\":\"qz7731r\""), std::string::npos) << answer;
}

// The strings of a JSON text's "key" members, unescaped.
std::vector<std::string> JsonStrings(const std::string& json, const std::string& key)
{
    std::vector<std::string> values;
    // The form is fixed, with one space after the colon, as the dashboard file is laid out. Values
    // that are not strings do not match and are passed over.
    const std::string opening = "\"" + key + "\": \"";
    for (auto at = json.find(opening); at != std::string::npos; at = json.find(opening, at)) {
        std::string value;
        for (at += opening.size(); at < json.size() && json[at] != '"'; ++at) {
            // An escape is undone by dropping the backslash and keeping the next character, so
            // up{job=~\"$job\"} becomes up{job=~"$job"}. That serves quotes and backslashes; an
            // escape such as \n would leave just the letter.
            if (json[at] == '\\')
                ++at;
            value += json[at];
        }
        values.push_back(value);
    }
    return values;
}

std::string Encoded(const std::string& text)
{
    std::string out;
    // The bytes are taken as unsigned because std::isalnum is not defined for negative values and
    // %02X would print them with more than two digits. Letters and digits stay, all else is
    // escaped: up{ becomes up%7B.
    for (const unsigned char c : text) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again and the loop ends.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Every panel of the packaged dashboard, with its variables as "All" and
// Grafana's rate interval as a few scrapes, and every variable's query,
// gives series from the real Prometheus scraping a monitor.
TEST(MonitorPrometheus, EveryPanelOfTheDashboardGivesSeries)
{
    std::ifstream in(QZ_PACKAGING_DIR "/grafana/qz7731r-monitor.json");
    const std::string dashboard((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto queries = JsonStrings(dashboard, "expr");
    // A floor on the number of queries. Should the file be missing or laid out differently, the
    // list would be empty and the loops below would pass without testing anything.
    ASSERT_GE(queries.size(), 6u) << dashboard;
    EXPECT_EQ(dashboard.find("job=\\\"qz7731r"), std::string::npos) << "a job named in the dashboard";
    // label_values(SELECTOR, LABEL) as a query of its own.
    for (const std::string& v : JsonStrings(dashboard, "definition")) {
        ASSERT_EQ(v.rfind("label_values(", 0), 0u) << v;
        // The last comma separates the label, as the selector may hold commas of its own. In
        // "label_values(up, job)" it is at 15: the text from 13 up to it is the selector "up", and
        // from 17 the three characters "job" are the label, without the closing bracket. The query
        // becomes count by (job) (up).
        const auto comma = v.rfind(',');
        queries.push_back("count by (" + v.substr(comma + 2, v.size() - comma - 3) + ") (" +
                          v.substr(13, comma - 13) + ")");
    }
    for (std::string& q : queries) {
        // What Grafana would put in for "All". The dashboard's matchers take a regular expression,
        // so ".*" lets every value through.
        for (const char* variable : {"$job", "$instance", "$line", "$module"})
            q = Replaced(q, variable, ".*");
        // Ten seconds hold about ten scrapes at one a second; a rate needs at least two.
        q = Replaced(q, "$__rate_interval", "10s");
    }

    const std::string prometheus = FindInPath("prometheus");
    ASSERT_FALSE(prometheus.empty()) << "Debian's prometheus is not installed";
    SimProcess sim({"--bus", "1,2"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    MonitorProcess monitor({"--port", sim.Link(), "--addresses", "1,2", "--interval", "200", "--metrics",
                            "127.0.0.1:0"});
    const int metricsPort = monitor.MetricsPort();
    ASSERT_GT(metricsPort, 0) << monitor.Output();
    // A job name unlike the program's own, so a panel that expected a fixed job would find no
    // series and fail.
    PrometheusServer server(metricsPort, "cabinet-7");
    ASSERT_TRUE(server.server->Started()) << server.server->Error();
    const int webPort = server.webPort;
    for (const std::string& q : queries) {
        std::string answer;
        // Each query has its own 60 s. The first ones wait for the server to start and for enough
        // scrapes to form a rate; later ones usually find the data there.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            answer = HttpGet(webPort, "/api/v1/query?query=" + Encoded(q)).body;
            // An opening brace after the bracket means at least one series. An empty result is
            // also a successful answer, so the status alone would not do.
            if (answer.find("\"result\":[{") != std::string::npos)
                break;
            std::this_thread::sleep_for(250ms);
        }
        EXPECT_NE(answer.find("\"result\":[{"), std::string::npos) << q << "\n" << answer;
        // A series can be present and still hold no number, as when a ratio divides zero by zero,
        // and a panel would then draw nothing.
        EXPECT_EQ(answer.find("NaN"), std::string::npos) << q << "\n" << answer;
    }
}

}  // namespace
}  // namespace qz::test
