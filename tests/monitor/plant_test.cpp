// The monitor among others, as a plant has it: a broker that is not there
// yet, another monitor on the same broker, TLS and passwords, a broker that
// never answers, and hundreds of slow clients on /metrics. Debian's
// mosquitto and openssl on the loopback interface.
#include "tests/monitor/Engines.h"
#include "tests/support/SimProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz::test {
namespace {

using namespace std::chrono_literals;

std::string Url(int port, const char* scheme = "mqtt")
{
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

bool Received(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Runs a shell command line to its end; its exit code.
int Shell(const std::string& command)
{
    ChildProcess child({"/bin/sh", "-c", command});
    const auto status = child.Wait(60s);
    return status ? ChildProcess::ExitCode(*status) : -1;
}

// The broker down when the monitor starts: it is connected once the broker
// comes up, and the readings it had to drop meanwhile are said twice, when
// dropping starts and with the count when it stops.
TEST(MonitorPlant, ABrokerThatComesUpLaterIsConnected)
{
    TempFolder folder;
    const int port = FreePort();
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    MonitorProcess monitor({"--port", sim.Link(), "--addresses", "1", "--interval", "100", "--queue", "5", "--mqtt",
                            Url(port), "--name", "late"});
    ASSERT_TRUE(monitor.WaitFor("无法连接 MQTT 服务器")) << monitor.Output();
    std::this_thread::sleep_for(3s);
    Broker broker(port, folder.Path());
    ASSERT_TRUE(broker.Start()) << broker.Error();
    Subscriber sub(port, {"qz7731r/late/+/+/state"}, "test-late");
    EXPECT_TRUE(sub.WaitFor([](const auto& l) { return l.size() >= 3; }, 20s)) << monitor.Output();
    EXPECT_TRUE(monitor.WaitFor("共丢弃了")) << monitor.Output();
    const std::string out = monitor.Output();
    // Each said once, however many attempts and readings.
    EXPECT_EQ(Occurrences(out, "无法连接 MQTT 服务器"), 1u) << out;
    EXPECT_NE(out.find("连接被拒绝"), std::string::npos) << out;
    EXPECT_EQ(Occurrences(out, "开始丢弃"), 1u) << out;
    EXPECT_EQ(Occurrences(out, "共丢弃了"), 1u) << out;
}

// Two cabinets, both with a line "ttyUSB0" and a module 1, on one broker:
// with their own names they are two sensors; a third monitor with the name
// of the first takes its client id, and that is said, without the two
// throwing each other off again and again.
TEST(MonitorPlant, MonitorsOfOneBrokerAreKeptApartByTheirNames)
{
    TempFolder folder;
    const int port = FreePort();
    Broker broker(port, folder.Path());
    ASSERT_TRUE(broker.Start()) << broker.Error();
    SimProcess cold({"--temperature", "10"});
    SimProcess warm({"--temperature", "40"});
    ASSERT_TRUE(cold.Running() && warm.Running());
    const auto conf = [&](const std::string& file, const SimProcess& sim, const std::string& name) {
        std::ofstream(folder.Path() + "/" + file)
            << "[line ttyUSB0]\nport = " << sim.Link() << "\naddresses = 1\ninterval = 200\n[mqtt]\nurl = " << Url(port)
            << "\nname = " << name << "\n";
        return folder.Path() + "/" + file;
    };
    Subscriber sub(port, {"qz7731r/#", "homeassistant/#"}, "test-two");
    MonitorProcess a({"--config", conf("a.conf", cold, "cabA")});
    MonitorProcess b({"--config", conf("b.conf", warm, "cabB")});
    ASSERT_TRUE(sub.WaitFor([](const auto& l) {
        return Received(l, "qz7731r/cabA/ttyUSB0/1/state {") && Received(l, "qz7731r/cabB/ttyUSB0/1/state {") &&
               Received(l, "homeassistant/sensor/qz7731r_cabA_ttyUSB0_1_temperature/config {") &&
               Received(l, "homeassistant/sensor/qz7731r_cabB_ttyUSB0_1_temperature/config {");
    })) << a.Output()
        << b.Output();
    for (const std::string& l : sub.Lines()) {
        if (l.rfind("qz7731r/cabA/ttyUSB0/1/state ", 0) == 0) {
            EXPECT_NE(l.find("\"temperature\":10.0"), std::string::npos) << l;
        } else if (l.rfind("qz7731r/cabB/ttyUSB0/1/state ", 0) == 0) {
            EXPECT_NE(l.find("\"temperature\":40.0"), std::string::npos) << l;
        }
    }

    SimProcess third;
    ASSERT_TRUE(third.Running()) << third.Error();
    MonitorProcess twin({"--config", conf("twin.conf", third, "cabA")});
    const std::string told = "另一台监视程序也叫 cabA";
    const auto saidBy = [&](MonitorProcess& m) { return Occurrences(m.Output(), told); };
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (saidBy(a) + saidBy(twin) == 0 && std::chrono::steady_clock::now() < until) {
        a.WaitFor(told, 200ms);
        twin.WaitFor(told, 200ms);
    }
    ASSERT_GT(saidBy(a) + saidBy(twin), 0u) << a.Output() << twin.Output();
    // Then it settles: some seconds on, neither has thrown the other off again.
    a.WaitFor("never said", 3s);
    const auto connects = [&] {
        return Occurrences(a.Output(), "连接 MQTT 服务器") + Occurrences(twin.Output(), "连接 MQTT 服务器");
    };
    const auto before = connects();
    a.WaitFor("never said", 6s);
    twin.WaitFor("never said", 100ms);
    EXPECT_EQ(connects(), before) << a.Output() << twin.Output();
    EXPECT_LE(saidBy(a), 1u) << a.Output();
    EXPECT_LE(saidBy(twin), 1u) << twin.Output();
    EXPECT_EQ(Occurrences(b.Output(), "另一台监视程序"), 0u) << b.Output();
}

// Certificates for a TLS listener on 127.0.0.1: a CA that signed the
// broker's, and another CA that did not.
struct Certificates {
    TempFolder folder;
    std::string ca = folder.Path() + "/ca.crt", otherCa = folder.Path() + "/other.crt",
                cert = folder.Path() + "/server.crt", key = folder.Path() + "/server.key";
    bool Make()
    {
        const std::string d = folder.Path();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        return Shell(
                   "cd " + d + " && openssl req -x509" + ec + " -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca" +
                   " && openssl req -x509" + ec + " -keyout other.key -out other.crt -days 2 -subj /CN=other-ca" +
                   " && openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1" +
                   " && printf 'subjectAltName=IP:127.0.0.1\\n' > san && openssl x509 -req -in server.csr -CA ca.crt" +
                   " -CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile san" +
                   " && chmod 644 server.key ca.crt other.crt server.crt") == 0;
    }
};

// mqtts:// with the CA that signed the broker's certificate connects; with
// another CA, or against a plain port, the cause is said once.
TEST(MonitorPlant, TlsFailuresAreSaidWithTheirCause)
{
    Certificates certs;
    ASSERT_TRUE(certs.Make());
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const struct {
        bool tlsBroker;
        std::string ca;
        std::string said;
    } cases[] = {
        {true, certs.ca, "已连接 MQTT 服务器"},
        {true, certs.otherCa, "未通过 CA 证书 " + certs.otherCa + " 的验证"},
        {false, certs.ca, "此端口可能是未加密的 mqtt:// 端口"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        const int port = FreePort();
        Broker broker(port, folder.Path());
        if (c.tlsBroker)
            broker.listenerLines = "cafile " + certs.ca + "\ncertfile " + certs.cert + "\nkeyfile " + certs.key + "\n";
        ASSERT_TRUE(broker.Start()) << broker.Error();
        MonitorProcess monitor({"--port", sim.Link(), "--addresses", "1", "--mqtt", Url(port, "mqtts"), "--mqtt-ca",
                                c.ca, "--name", "tls"});
        EXPECT_TRUE(monitor.WaitFor(c.said)) << c.said << "\n" << monitor.Output();
        // Tried again, said no more.
        monitor.WaitFor("never said", c.tlsBroker && c.ca == certs.ca ? 0s : 3s);
        EXPECT_EQ(Occurrences(monitor.Output(), c.said), 1u) << monitor.Output();
        EXPECT_EQ(monitor.Output().find("OpenSSL"), std::string::npos) << monitor.Output();
        monitor.Child().Signal(SIGTERM);
        monitor.Child().Wait(20s);
    }
}

// A configuration file that an editor saved with a byte order mark, naming a
// password file saved with one and a CR LF: read as meant, the broker lets
// the monitor in. A wrong password is refused, and said so.
TEST(MonitorPlant, ABomAndACrLfAreReadAsMeant)
{
    TempFolder folder;
    const int port = FreePort();
    ASSERT_EQ(Shell("mosquitto_passwd -b -c " + folder.Path() + "/passwd cab s3cret"), 0);
    chmod((folder.Path() + "/passwd").c_str(), 0644);
    Broker broker(port, folder.Path());
    broker.listenerLines = "password_file " + folder.Path() + "/passwd\n";
    broker.anonymous = false;
    ASSERT_TRUE(broker.Start()) << broker.Error();
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const struct {
        const char* password;
        const char* said;
    } cases[] = {{"\xEF\xBB\xBFs3cret\r\n", "已连接 MQTT 服务器"}, {"wrong\r\n", "拒绝连接：未获授权"}};
    for (const auto& c : cases) {
        const std::string pw = folder.Path() + "/mqtt-password";
        std::ofstream(pw, std::ios::trunc) << c.password;
        chmod(pw.c_str(), 0600);
        const std::string conf = folder.Path() + "/monitor.conf";
        std::ofstream(conf, std::ios::trunc)
            << "\xEF\xBB\xBF[line a]\r\nport = " << sim.Link() << "\r\naddresses = 1\r\n[mqtt]\r\nurl = " << Url(port)
            << "\r\nuser = cab\r\npassword_file = " << pw << "\r\nname = bom\r\n";
        MonitorProcess monitor({"--config", conf});
        EXPECT_TRUE(monitor.WaitFor(c.said)) << monitor.Output();
        monitor.Child().Signal(SIGTERM);
        monitor.Child().Wait(20s);
    }
}

// A broker that takes the connection and never answers it is said once.
TEST(MonitorPlant, ABrokerThatNeverAnswersIsSaid)
{
    int port = 0;
    const int listener = SilentListener(port);
    ASSERT_GE(listener, 0);
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    // The kernel completes the connections; nobody reads them.
    MonitorProcess monitor({"--port", sim.Link(), "--addresses", "1", "--mqtt", Url(port), "--name", "silent"});
    EXPECT_TRUE(monitor.WaitFor("没有应答（无 CONNACK）", 30s)) << monitor.Output();
    monitor.Child().Signal(SIGTERM);
    EXPECT_TRUE(monitor.Child().Wait(20s));
    close(listener);
}

// A reload that changes [mqtt] alone leaves the lines polling, their ports
// open; the new broker session knows at once which modules answer.
TEST(MonitorPlant, AReloadOfMqttAloneKeepsTheLinesOpen)
{
    TempFolder folder;
    const int port = FreePort();
    Broker broker(port, folder.Path());
    ASSERT_TRUE(broker.Start()) << broker.Error();
    SimProcess sim({"--bus", "1,2"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const std::string conf = folder.Path() + "/monitor.conf";
    const auto write = [&](const std::string& name) {
        std::ofstream(conf, std::ios::trunc)
            << "[line a]\nport = " << sim.Link() << "\naddresses = 1,2\ninterval = 200\n[mqtt]\nurl = " << Url(port)
            << "\nname = " << name << "\n";
    };
    write("before");
    Subscriber sub(port, {"qz7731r/+/a/+/availability"}, "test-reload");
    MonitorProcess monitor({"--config", conf});
    ASSERT_TRUE(sub.WaitFor([](const auto& l) {
        return Received(l, "qz7731r/before/a/1/availability online") &&
               Received(l, "qz7731r/before/a/2/availability online");
    })) << monitor.Output();
    write("after");
    monitor.Child().Signal(SIGHUP);
    ASSERT_TRUE(monitor.WaitFor("已重新读取配置")) << monitor.Output();
    EXPECT_TRUE(sub.WaitFor([](const auto& l) {
        return Received(l, "qz7731r/after/a/1/availability online") &&
               Received(l, "qz7731r/after/a/2/availability online");
    })) << monitor.Output();
    EXPECT_EQ(Occurrences(monitor.Output(), "已打开"), 1u) << monitor.Output();
}

// A client that sends its request a byte at a time, from `source`.
int SlowClient(const char* source, int port)
{
    const int fd = ConnectFrom(source, port);
    const char start[] = "GET /metrics HTTP/1.1\r\nX-Slow: ";
    if (fd >= 0) [[maybe_unused]]
        const auto n = send(fd, start, sizeof start - 1, MSG_NOSIGNAL);
    return fd;
}

// 200 slow clients from ten hosts, each sending a header byte a second, and
// 300 idle ones from one more: every scrape is answered.
TEST(MonitorPlant, SlowAndIdleClientsLeaveRoomForTheScrape)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    MonitorProcess monitor({"--port", sim.Link(), "--addresses", "1", "--metrics", "127.0.0.1:0"});
    const int port = monitor.MetricsPort();
    ASSERT_GT(port, 0) << monitor.Output();
    std::vector<int> slow, idle;
    for (int i = 0; i < 200; ++i) {
        const std::string source = "127.0.0." + std::to_string(2 + i % 10);
        if (const int fd = SlowClient(source.c_str(), port); fd >= 0)
            slow.push_back(fd);
    }
    for (int i = 0; i < 300; ++i) {
        if (const int fd = SlowClient("127.0.0.12", port); fd >= 0)
            idle.push_back(fd);
    }
    ASSERT_EQ(slow.size(), 200u);
    std::atomic<bool> done{false};
    // As an attacker does: a connection the server closes is made again.
    std::thread dripping([&] {
        while (!done) {
            for (std::size_t i = 0; i < slow.size(); ++i) {
                char byte = 0;
                if (recv(slow[i], &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0 ||
                    send(slow[i], "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                    close(slow[i]);
                    const std::string source = "127.0.0." + std::to_string(2 + i % 10);
                    slow[i] = SlowClient(source.c_str(), port);
                }
            }
            std::this_thread::sleep_for(1s);
        }
    });
    int answered = 0;
    constexpr int kScrapes = 8;
    for (int i = 0; i < kScrapes; ++i) {
        const HttpReply r = HttpGet(port, "/metrics", 5s);
        answered += r.status == 200 && r.body.find("qz7731r_up{") != std::string::npos;
        std::this_thread::sleep_for(500ms);
    }
    done = true;
    dripping.join();
    for (const int fd : slow) {
        if (fd >= 0)
            close(fd);
    }
    for (const int fd : idle)
        close(fd);
    EXPECT_EQ(answered, kScrapes);
}

// What a raw connection is answered, read until `done` holds or 5 s pass.
std::string Exchange(int port, const std::string& request, const std::function<bool(const std::string&)>& done)
{
    const int c = ConnectFrom("127.0.0.1", port);
    if (c < 0 || send(c, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        if (c >= 0)
            close(c);
        return {};
    }
    timeval slice{0, 200'000};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    std::string reply;
    char buffer[65536];
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!done(reply) && std::chrono::steady_clock::now() < until) {
        const ssize_t n = recv(c, buffer, sizeof buffer, 0);
        if (n == 0)
            break;
        if (n > 0)
            reply.append(buffer, static_cast<std::size_t>(n));
    }
    close(c);
    return reply;
}

// Requests sent one behind the other on a connection are each answered; a
// method other than GET and HEAD is told which ones there are.
TEST(MonitorPlant, EveryRequestOfAConnectionIsAnswered)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    MonitorProcess monitor({"--port", sim.Link(), "--addresses", "1", "--metrics", "127.0.0.1:0"});
    const int port = monitor.MetricsPort();
    ASSERT_GT(port, 0) << monitor.Output();
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string pipelined = Exchange(port, get + "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + get,
                                           [](const std::string& r) { return Occurrences(r, "HTTP/1.1 200 OK") == 3; });
    EXPECT_EQ(Occurrences(pipelined, "HTTP/1.1 200 OK"), 3u) << pipelined;
    const std::string post = Exchange(port, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
                                      [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
    EXPECT_EQ(post.rfind("HTTP/1.1 405", 0), 0u) << post;
    EXPECT_NE(post.find("Allow: GET, HEAD\r\n"), std::string::npos) << post;
}

}  // namespace
}  // namespace qz::test
