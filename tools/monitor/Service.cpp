/*
 * Runs the monitor from one main loop that waits on a signal pipe and ticks at least about once a
 * second. Apply brings a configuration into effect, both at the start and at a reload, and creates
 * a worker per line with its optional gateway. The workers report through the sink methods on
 * their own threads while scrapes render on another, so the publisher and the gateways are swapped
 * under mutexes. Stopping runs gateways first, then lines, then the publisher and the HTTP server.
 */
#include "tools/monitor/Service.h"

#include "tools/monitor/Exposition.h"
#include "tools/monitor/Log.h"

#include "line/DeviceLock.h"
#include "line/ErrnoText.h"
#include "line/LineAddress.h"
#include "line/Resolve.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <future>
#include <map>

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace qz::monitor {

namespace {

// Carries signal numbers from the handler to Run's poll: the read end is [0], the write end [1].
int g_signalPipe[2] = {-1, -1};

// Only async-signal-safe work is done here: the signal's number goes into the pipe as one byte,
// and Run acts on it later. errno is restored because the handler may interrupt code that is about
// to read it.
extern "C" void OnSignal(int signal)
{
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t n = write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

void CatchSignals()
{
    // Non-blocking, so that a full pipe cannot hang the handler, nor an empty one the main loop's
    // read.
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
    // Writing to a connection whose peer has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
}

std::vector<std::pair<std::string, int>> ModulesOf(const Config& c)
{
    std::vector<std::pair<std::string, int>> modules;
    for (const LineConfig& line : c.lines) {
        for (const int address : line.addresses)
            modules.emplace_back(line.name, address);
    }
    return modules;
}

// Decides whether a reload may leave the publisher running. The monitor's name counts too, because
// the publisher is constructed with it. A setting not compared here takes effect only when
// something else restarts the publisher.
bool SameMqtt(const Config& a, const Config& b)
{
    const MqttConfig &x = a.mqtt, &y = b.mqtt;
    return x.url == y.url && x.user == y.user && x.password == y.password && x.caFile == y.caFile &&
           x.keepaliveS == y.keepaliveS && x.prefix == y.prefix && x.discoveryPrefix == y.discoveryPrefix &&
           x.queueLimit == y.queueLimit && a.name == b.name;
}

// The longest a healthy worker goes without a heartbeat: one request (on a
// network line after a connect, its lookup included), and a slice of sleep.
std::chrono::milliseconds Patience(const Config& c)
{
    // The slowest line decides, plus 5000 ms of margin: a network line with a 1000 ms time-out, a
    // 3000 ms connect time-out and a 100 ms delay gives 9100 ms.
    long longest = 0;
    for (const LineConfig& line : c.lines) {
        // A network line's connect takes up to its connect_timeout, then its connect_delay.
        const long connect = line.address.IsNetwork() ? line.connectTimeoutMs + line.connectDelayMs : 0;
        longest = std::max(longest, line.timeoutMs + connect);
    }
    return std::chrono::milliseconds(longest + 5000);
}

// Two lines that open one port under two spellings (a symlink and its
// target; a host name and its address): the refusal naming both, or empty.
// The names are looked up at once, each within its line's connect time-out.
std::string SamePortTwice(const Config& c)
{
    const auto now = line::Clock::now();
    std::vector<std::future<std::vector<std::string>>> keys;
    for (const LineConfig& l : c.lines) {
        const auto deadline = now + std::chrono::milliseconds(l.connectTimeoutMs);
        // The task refers to the line inside c, which is sound because a future from std::async
        // waits for its task when destroyed, even on the early return below.
        keys.push_back(std::async(std::launch::async, [&l, deadline] { return line::OpenedKeys(l.port, deadline); }));
    }
    std::map<std::string, const LineConfig*> seen;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
        const LineConfig& l = c.lines[i];
        for (const std::string& key : keys[i].get()) {
            // A key already in the map keeps its first line, so `at` names the earlier line and
            // `l` the later one.
            const auto [at, fresh] = seen.emplace(key, &l);
            if (!fresh)
                return "[line " + l.name + "] 的 port " + l.port + " 与 [line " + at->second->name + "] 的 port " +
                       at->second->port + " 是同一个端口（" + key + "）：一个端口只能由一条线路使用";
        }
    }
    return {};
}

}  // namespace

Service::Service(std::vector<std::string> args) : args_(std::move(args)) {}

Service::~Service() { StopLines(); }

void Service::OnReading(const std::string& line, int address, const Reading& reading)
{
    const std::lock_guard lock(mqttMutex_);
    if (mqtt_)
        mqtt_->Publish(line, address, reading);
}

void Service::OnAvailability(const std::string& line, int address, bool online)
{
    const std::lock_guard lock(mqttMutex_);
    if (mqtt_)
        mqtt_->Availability(line, address, online);
}

void Service::OnMoved(const std::string& line, int from, int to)
{
    const std::lock_guard lock(modulesMutex_);
    // Replaced in place, so the module keeps its position in the list; the store and the publisher
    // are then given the whole list again.
    std::replace(modules_.begin(), modules_.end(), std::pair(line, from), std::pair(line, to));
    store_.Watch(modules_);
    if (mqtt_)
        mqtt_->Watch(modules_);
}

void Service::StopLines()
{
    // The gateways first: their clients are told at once, not after the lines' last requests.
    std::vector<std::unique_ptr<Gateway>> gateways;
    {
        // Only the swap is done under the lock; stopping the gateways outside it keeps a scrape in
        // RenderAll from waiting for them.
        const std::lock_guard lock(gatewaysMutex_);
        gateways.swap(gateways_);
    }
    for (auto& g : gateways)
        g->Stop();
    // All are asked to stop before the first join, so the lines finish side by side instead of one
    // after another.
    for (auto& w : workers_)
        w->RequestStop();
    for (auto& w : workers_)
        w->Join();
    workers_.clear();
}

int Service::Apply(Config next, bool starting)
{
    // What changed is brought up beside what runs, and replaces it only once
    // it is up: a reload that cannot have its new address keeps the old one.
    if (next.metricsListen != config_.metricsListen || !server_ != next.metricsListen.empty()) {
        std::unique_ptr<MetricsServer> server;
        std::string error;
        if (!next.metricsListen.empty()) {
            // The callback keeps `this` and runs for scrapes, so the server must be gone before
            // the members RenderAll uses.
            server = std::make_unique<MetricsServer>([this] { return RenderAll(); });
            if (!server->Start(next.metricsListen, error)) {
                Say(error);
                if (starting)
                    return kExitListen;
                // config_ must describe what really runs: the old address goes back into `next`,
                // and the server still listening there is left alone.
                next.metricsListen = config_.metricsListen;
                server.reset();
            } else {
                const auto hp = ParseHostPort(next.metricsListen);
                const bool v6 = hp->host.find(':') != std::string::npos;
                Say("在 http://" + (v6 ? "[" + hp->host + "]" : hp->host) + ":" + std::to_string(server->Port()) +
                    "/metrics 提供读数");
            }
        }
        if (server || next.metricsListen.empty())
            server_ = std::move(server);
    }
    // The first test also catches a publisher that is wanted but absent, so one that failed to
    // start is tried again at the next reload with unchanged settings.
    if (!mqtt_ != next.mqtt.url.empty() || !SameMqtt(config_, next)) {
        std::unique_ptr<MqttPublisher> old;
        {
            // Moved out under the lock but stopped outside it, so the line threads don't wait out
            // the stop; until a new publisher is set, they find none and skip publishing.
            const std::lock_guard lock(mqttMutex_);
            old = std::move(mqtt_);
        }
        if (old)
            old->Stop(std::chrono::seconds(3));
        old.reset();
        if (!next.mqtt.url.empty()) {
            auto mqtt = std::make_unique<MqttPublisher>(next.mqtt, next.name);
            std::string error;
            if (!mqtt->Start(error)) {
                Say(error);
                if (starting)
                    return kExitConfig;
            } else {
                // What the lines know already: a module that answers is not
                // offline on the new broker until its next change.
                for (const auto& [key, state] : store_.Take().modules) {
                    if (state.up)
                        mqtt->Availability(key.first, key.second, true);
                }
                const std::lock_guard lock(mqttMutex_);
                mqtt_ = std::move(mqtt);
            }
        }
    }
    if (!next.textfileDir.empty() && next.textfileDir != config_.textfileDir) {
        // Checked before anything polls: a folder wrong from the start is a configuration error.
        std::swap(config_.textfileDir, next.textfileDir);
        textfileFailure_.clear();
        const bool written = WriteTextfileOnce();
        std::swap(config_.textfileDir, next.textfileDir);
        if (!written && starting)
            return kExitConfig;
    }
    {
        const std::lock_guard lock(modulesMutex_);
        modules_ = ModulesOf(next);
        store_.Watch(modules_);
        if (mqtt_)
            mqtt_->Watch(modules_);
    }
    config_ = std::move(next);
    // Lines that a reload left as they were keep running (their ports and
    // gateways open).
    if (!workers_.empty()) {
        // A value the generation count does not reach in practice, so the next Tick writes the
        // textfile even if no reading has come since.
        writtenGeneration_ = ~std::uint64_t{0};
        return kExitDone;
    }
    std::vector<std::unique_ptr<Gateway>> gateways;
    for (const LineConfig& line : config_.lines) {
        workers_.push_back(std::make_unique<LineWorker>(line, store_, *this));
        if (!line.gateway.empty()) {
            // The gateway puts its clients' requests into the worker's queue, so the worker has to
            // exist first. At a reload, a gateway that cannot start leaves its line polling
            // without one.
            auto gateway = std::make_unique<Gateway>(
                GatewayOptions{line.name, line.gateway, line.gatewayClients, line.gatewayIdleS},
                workers_.back()->Queue());
            std::string error;
            if (!gateway->Start(error)) {
                Say(error);
                if (starting)
                    return kExitListen;
            } else {
                Say("线路 " + line.name + "：在 " + gateway->Address() + " 提供 Modbus TCP 网关");
                workers_.back()->SetGatewayAddress(gateway->Address());
                gateways.push_back(std::move(gateway));
            }
        }
    }
    {
        const std::lock_guard lock(gatewaysMutex_);
        gateways_ = std::move(gateways);
    }
    // Started last, once each worker has been given its gateway's address.
    for (auto& w : workers_)
        w->Start();
    writtenGeneration_ = ~std::uint64_t{0};
    return kExitDone;
}

bool Service::WriteTextfileOnce()
{
    // Told once when it starts failing (or fails otherwise), and once when it works again.
    const bool written = WriteTextfile(config_.textfileDir, RenderAll());
    // errno still has to be the one WriteTextfile left, so no other call may come between.
    const std::string failure = written ? std::string() : line::ErrorText(errno, false, line::ErrnoContext::File);
    const std::string file = config_.textfileDir + "/qz7731r.prom";
    // Comparing texts keeps the log short: failures A, A, B and then a success give three
    // messages, for A, for B and for the recovery. Only the first adds that attempts go on.
    if (failure != textfileFailure_) {
        if (written)
            Say("已恢复写入 " + file);
        else
            Say("无法写入 " + file + "：" + failure + (textfileFailure_.empty() ? "；继续尝试，恢复时再告知" : ""));
    }
    textfileFailure_ = failure;
    return written;
}

void Service::Reload()
{
    // systemd counts the service as reloading until READY=1, which is therefore sent whether or
    // not the new configuration was accepted.
    sd_notify(0, "RELOADING=1");
    ConfigResult parsed = ParseCommandLine(args_, SystemFiles());
    if (parsed.config && parsed.error.empty())
        parsed.error = SamePortTwice(*parsed.config);
    if (!parsed.config || !parsed.error.empty()) {
        Say("重新读取配置失败，继续使用原来的配置：" + parsed.error);
    } else {
        // Only what changed stops: a reload of [mqtt] or [metrics] alone
        // leaves the lines polling and their ports open.
        if (parsed.config->lines != config_.lines)
            StopLines();
        Apply(std::move(*parsed.config), false);
        Say("已重新读取配置");
    }
    sd_notify(0, "READY=1");
}

std::string Service::RenderAll()
{
    std::string text = RenderMetrics(store_.Take());
    // Held until the text is rendered, because the list below has bare pointers to gateways that
    // StopLines could otherwise take away and destroy.
    const std::lock_guard lock(gatewaysMutex_);
    std::vector<const Gateway*> gateways;
    for (const auto& g : gateways_)
        gateways.push_back(g.get());
    return text + Gateway::Render(gateways);
}

void Service::Tick()
{
    // Read without the mutex, since only this thread replaces the publisher.
    if (mqtt_) {
        const auto c = mqtt_->Take();
        store_.SetMqtt(true, c.connected, c.queued, c.dropped);
    } else {
        store_.SetMqtt(false, false, 0, 0);
    }
    if (!config_.textfileDir.empty() && store_.Generation() != writtenGeneration_) {
        // Noted before rendering: a reading recorded in between costs at most one extra write at
        // the next tick and is not missed.
        writtenGeneration_ = store_.Generation();
        WriteTextfileOnce();
    }
}

int Service::ClearExclusive(const Config& c)
{
    for (const LineConfig& l : c.lines) {
        // A network line has no local device whose exclusive mode could be left set.
        if (line::LooksLikeNetwork(l.port))
            continue;
        const line::ExclusiveCleared r = line::ClearLeftExclusive(l.port);
        if (!r.said.empty())
            Say("线路 " + l.name + "：" + r.said);
    }
    // The service starts whatever was found: its lines tell what still holds.
    return kExitDone;
}

int Service::Run()
{
    ConfigResult parsed = ParseCommandLine(args_, SystemFiles());
    if (parsed.help) {
        std::fputs(UsageText().c_str(), stdout);
        return kExitDone;
    }
    if (parsed.version) {
        std::fputs("qz7731r-monitor " QZ_VERSION "\n", stdout);
        return kExitDone;
    }
    if (!parsed.config) {
        Say(parsed.error);
        Say("用法见 qz7731r-monitor --help");
        return kExitConfig;
    }
    if (const std::string twice = SamePortTwice(*parsed.config); !twice.empty()) {
        Say(twice);
        return kExitConfig;
    }
    if (parsed.clearExclusive)
        return ClearExclusive(*parsed.config);
    // Before anything starts, so a signal during start-up waits in the pipe until the loop reads
    // it.
    CatchSignals();
    if (const int code = Apply(std::move(*parsed.config), true); code != kExitDone) {
        StopLines();
        if (mqtt_)
            mqtt_->Stop(std::chrono::milliseconds(500));
        return code;
    }
    sd_notify(0, "READY=1");
    std::uint64_t watchdogUs = 0;
    const bool watchdog = sd_watchdog_enabled(0, &watchdogUs) > 0;
    // Microseconds divided by 2000 give half the watchdog interval in milliseconds, at most 1000:
    // an interval of 1 s ticks every 500 ms, one of 30 s every 1000 ms.
    const int tickMs = watchdog ? static_cast<int>(std::min<std::uint64_t>(watchdogUs / 2000, 1000)) : 1000;
    bool running = true;
    while (running) {
        pollfd p{g_signalPipe[0], POLLIN, 0};
        // A signal can also interrupt poll, which then returns -1; its byte stays in the pipe and
        // is read in the next round.
        if (poll(&p, 1, tickMs) > 0) {
            char signals[16];
            const ssize_t n = read(g_signalPipe[0], signals, sizeof signals);
            for (ssize_t i = 0; i < n; ++i) {
                if (signals[i] == SIGHUP)
                    Reload();
                else
                    running = false;
            }
        }
        Tick();
        if (watchdog) {
            // Only while every line's worker goes round.
            const auto now = LineWorker::Clock::now();
            // One worker silent for longer than Patience withholds the notification, and systemd
            // then acts on the missed watchdog.
            bool alive = true;
            for (const auto& w : workers_)
                alive = alive && now - w->Heartbeat() < Patience(config_);
            if (alive)
                sd_notify(0, "WATCHDOG=1");
        }
    }
    sd_notify(0, "STOPPING=1");
    Say("结束：完成当前请求后停止");
    StopLines();
    // Once more after the workers have ended, so that their last readings reach the textfile.
    Tick();
    if (mqtt_)
        mqtt_->Stop(std::chrono::seconds(3));
    // Reset by hand: server_ is declared before the gateways and their mutex, so it would
    // otherwise be destroyed after them while a scrape could still call RenderAll.
    server_.reset();
    return kExitDone;
}

}  // namespace qz::monitor
