// qz7731r-sim: plays a QZ7731R module on a pseudo-terminal or a serial device.
// stdout carries exactly one line, the device path; diagnostics go to stderr.

#include "tools/sim/ModuleBench.h"
#include "tools/sim/ModuleModel.h"
#include "tools/tty/TtyRate.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using qz::sim::Bytes;
using Clock = qz::sim::ModuleModel::Clock;
using namespace std::chrono_literals;

struct Options {
    std::string link;
    std::string device;
    int address = 1;
    int temperature = 2500;
    int humidity = 6000;
    long baud = 9600;
    bool silent = false;
    long delayMs = 0;
    bool badCrc = false;
    long split = 0;
    bool noise = false;
    long noiseBytes = -1;  // unlimited
    double noiseRate = 200.0;
    std::optional<unsigned> seed;
    bool pace = false;
    bool strictBaud = false;
    std::string log;
    bool verbose = false;
    bool echo = false;
    long junk = 0;
    long adapterLatencyMs = 0;
    std::vector<int> bus;  // addresses of the modules on one line; empty: --address alone
    std::optional<qz::sim::BenchPlan> bench;
};

constexpr auto kSplitPause = 3ms;
// A paced byte is slept for until this long before its time, then waited for
// on the clock: a timer wakes a thread tens of microseconds late, a line's
// byte does not come late.
constexpr auto kPaceSpin = 200us;
// How long to stay away from a line that reports hang-up before looking again.
constexpr auto kHangupBackoff = 100ms;

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

void Usage()
{
    std::fputs(
        "usage: qz7731r-sim (--link PATH | --device PATH) [options]\n"
        "  --link PATH         create a pseudo-terminal and point the symlink PATH at it\n"
        "  --device PATH       serve an existing serial device instead\n"
        "  --address N         module address (default 1)\n"
        "  --temperature C     temperature in degrees C (default 25.00)\n"
        "  --humidity RH       humidity in %RH (default 60.00)\n"
        "  --baud N            line rate for --device and --pace (default 9600)\n"
        "  --silent            never answer\n"
        "  --delay MS          answer MS milliseconds late\n"
        "  --bad-crc           answer with a wrong checksum\n"
        "  --split N           send replies in pieces of N bytes\n"
        "  --noise             send stray random bytes between replies\n"
        "  --noise-bytes N     stop the noise after N bytes (default unlimited)\n"
        "  --noise-rate BPS    noise bytes per second (default 200)\n"
        "  --seed N            seed of the noise generator\n"
        "  --pace              keep the timing of a real line at --baud, 8N1\n"
        "  --strict-baud       hear requests only while the line is set to --baud\n"
        "                      (on a pseudo-terminal: the rate the tool gave its end)\n"
        "  --echo              send every request back before its reply, as a 2-wire adapter does\n"
        "  --junk N            N random bytes before each reply\n"
        "  --adapter-latency MS  hand bytes over in pieces every MS ms, as a USB adapter's\n"
        "                      latency timer does (16: the FTDI default); the wire time at --baud\n"
        "  --bus A,B,...       several modules on one line, at these addresses; modules at one\n"
        "                      address answer over each other (their bytes interleaved)\n"
        "  --log FILE          append a line per valid request: monotonic us, hex\n"
        "                      (with --bench: and the module that heard it, m1, m2, ...; m0 none)\n"
        "  --bench N           a production line's bench: N modules plugged one after another,\n"
        "                      each at --address with the readings given; a module is taken off\n"
        "                      at the first read-address after any other command\n"
        "  --bench-gap MS      from one module's taking off to the next one's plugging (default 1000)\n"
        "  --bench-stubborn K,...  these modules (numbered from 1) answer change-address\n"
        "                      but keep their address\n"
        "  --bench-off K,...   these modules read 20.00 degrees too warm\n"
        "  --verbose           diagnostics on stderr\n",
        stderr);
}

bool ParseLong(std::string_view text, long low, long high, long& out)
{
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno != 0 || value < low || value > high)
        return false;
    out = value;
    return true;
}

// "3,7,12": addresses 0 to 255, at least one.
bool ParseBus(std::string_view text, std::vector<int>& out)
{
    out.clear();
    while (true) {
        const auto comma = text.find(',');
        long address = 0;
        if (!ParseLong(text.substr(0, comma), 0, 255, address))
            return false;
        out.push_back(static_cast<int>(address));
        if (comma == std::string_view::npos)
            return true;
        text.remove_prefix(comma + 1);
    }
}

// A reading in units (degrees, percent) to the module's signed hundredths.
bool ParseHundredths(std::string_view text, int& out)
{
    const std::string s(text);
    char* end = nullptr;
    const double value = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || !std::isfinite(value))
        return false;
    const long hundredths = std::lround(value * 100.0);
    // Anything a 16-bit register can carry, read as signed or unsigned.
    if (hundredths < -32768 || hundredths > 65535)
        return false;
    out = static_cast<int>(hundredths);
    return true;
}

// "3" or "2,5": module numbers from 1.
bool ParseNumbers(std::string_view text, std::set<int>& out)
{
    while (!text.empty()) {
        const auto comma = text.find(',');
        long n = 0;
        if (!ParseLong(text.substr(0, comma), 1, 1000000, n))
            return false;
        out.insert(static_cast<int>(n));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return !out.empty();
}

std::optional<Options> ParseOptions(int argc, char** argv)
{
    Options o;
    qz::sim::BenchPlan bench;
    bool benchWanted = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string_view(argv[++i]);
        };
        auto number = [&](long low, long high, long& out) {
            const auto v = value();
            return v && ParseLong(*v, low, high, out);
        };
        bool ok = true;
        long n = 0;
        if (arg == "--link") {
            const auto v = value();
            ok = v && !v->empty();
            if (ok)
                o.link = *v;
        } else if (arg == "--device") {
            const auto v = value();
            ok = v && !v->empty();
            if (ok)
                o.device = *v;
        } else if (arg == "--address") {
            ok = number(0, 255, n);
            o.address = static_cast<int>(n);
        } else if (arg == "--temperature") {
            const auto v = value();
            ok = v && ParseHundredths(*v, o.temperature);
        } else if (arg == "--humidity") {
            const auto v = value();
            ok = v && ParseHundredths(*v, o.humidity);
        } else if (arg == "--baud") {
            ok = number(50, 4000000, o.baud);
        } else if (arg == "--silent") {
            o.silent = true;
        } else if (arg == "--delay") {
            ok = number(0, 3600000, o.delayMs);
        } else if (arg == "--bad-crc") {
            o.badCrc = true;
        } else if (arg == "--split") {
            ok = number(1, 1000, o.split);
        } else if (arg == "--noise") {
            o.noise = true;
        } else if (arg == "--noise-bytes") {
            ok = number(0, 2147483647L, o.noiseBytes);
            o.noise = true;
        } else if (arg == "--noise-rate") {
            ok = number(1, 10000000, n);
            o.noiseRate = static_cast<double>(n);
            o.noise = true;
        } else if (arg == "--seed") {
            ok = number(0, 4294967295L, n);
            o.seed = static_cast<unsigned>(n);
        } else if (arg == "--pace") {
            o.pace = true;
        } else if (arg == "--strict-baud") {
            o.strictBaud = true;
        } else if (arg == "--echo") {
            o.echo = true;
        } else if (arg == "--junk") {
            ok = number(0, 4096, o.junk);
        } else if (arg == "--adapter-latency") {
            ok = number(1, 1000, o.adapterLatencyMs);
        } else if (arg == "--bus") {
            const auto v = value();
            ok = v && ParseBus(*v, o.bus);
        } else if (arg == "--log") {
            const auto v = value();
            ok = v && !v->empty();
            if (ok)
                o.log = *v;
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "--bench") {
            ok = number(1, 1000000, n);
            bench.modules = static_cast<int>(n);
            benchWanted = true;
        } else if (arg == "--bench-gap") {
            ok = number(0, 3600000, n);
            bench.gap = std::chrono::milliseconds(n);
        } else if (arg == "--bench-stubborn") {
            const auto v = value();
            ok = v && ParseNumbers(*v, bench.stubborn);
        } else if (arg == "--bench-off") {
            const auto v = value();
            ok = v && ParseNumbers(*v, bench.off);
        } else if (arg == "--help" || arg == "-h") {
            Usage();
            std::exit(0);
        } else {
            std::fprintf(stderr, "qz7731r-sim: unknown option %s\n", argv[i]);
            return std::nullopt;
        }
        if (!ok) {
            std::fprintf(stderr, "qz7731r-sim: bad or missing value for %s\n", std::string(arg).c_str());
            return std::nullopt;
        }
    }
    if (benchWanted && !o.bus.empty()) {
        std::fputs("qz7731r-sim: --bench plays one module at a time; give no --bus with it\n", stderr);
        return std::nullopt;
    }
    if (benchWanted) {
        bench.address = static_cast<std::uint8_t>(o.address);
        bench.temperature = o.temperature;
        bench.humidity = o.humidity;
        o.bench = bench;
    } else if (!bench.stubborn.empty() || !bench.off.empty()) {
        std::fputs("qz7731r-sim: --bench-stubborn and --bench-off need --bench\n", stderr);
        return std::nullopt;
    }
    if (!o.bus.empty() && std::find(argv + 1, argv + argc, std::string_view("--address")) != argv + argc) {
        std::fputs("qz7731r-sim: --bus names the addresses; give no --address with it\n", stderr);
        return std::nullopt;
    }
    if (o.link.empty() == o.device.empty()) {
        std::fputs("qz7731r-sim: give exactly one of --link and --device\n", stderr);
        return std::nullopt;
    }
    return o;
}

// Raw mode at the rate the line has (a pseudo-terminal's slave side, whose
// rate the tool on the other end sets).
bool MakeRaw(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

bool SetNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

long long MonotonicMicros(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::string Hex(std::span<const std::uint8_t> bytes)
{
    std::string text = qz::CommandEcho(bytes);
    if (!text.empty())
        text.pop_back();
    return text;
}

timespec ToTimespec(Clock::duration d)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// steady_clock is CLOCK_MONOTONIC on Linux, so its time points serve as
// absolute deadlines for clock_nanosleep.
void SleepUntil(Clock::time_point t)
{
    const timespec deadline = ToTimespec(t.time_since_epoch());
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// To the microsecond: sleeps to just before t, then spins.
void WaitExactlyUntil(Clock::time_point t)
{
    SleepUntil(t - kPaceSpin);
    while (Clock::now() < t) {
    }
}

class Simulator {
public:
    // rateFd: where the line's rate is read for --strict-baud.
    Simulator(const Options& options, int fd, int rateFd)
        : o_(options),
          fd_(fd),
          rateFd_(rateFd),
          models_(MakeModels(options)),
          bench_(options.bench),
          rng_(options.seed ? *options.seed : std::random_device{}())
    {
        if (!o_.log.empty()) {
            log_ = std::fopen(o_.log.c_str(), "a");
            if (!log_)
                std::fprintf(stderr, "qz7731r-sim: cannot open log %s: %s\n", o_.log.c_str(), std::strerror(errno));
        }
        noiseStart_ = Clock::now();
    }

    ~Simulator()
    {
        if (log_)
            std::fclose(log_);
    }

    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    void Run(const sigset_t& waitMask)
    {
        while (!g_stop) {
            const auto now = Clock::now();
            SendDue(now);
            SendNoise(now);

            const bool watchLine = now >= hangupUntil_;
            auto wake = now + 200ms;
            if (!out_.empty())
                wake = std::min(wake, out_.front().due);
            // Fast noise goes out in batches: at most one wake-up per millisecond.
            if (NoiseLeft() && out_.empty())
                wake = std::min(wake, std::max(NextNoiseDue(), now + 1ms));
            if (!watchLine)
                wake = std::min(wake, hangupUntil_);
            const timespec timeout = ToTimespec(std::max(wake - now, Clock::duration::zero()));

            // While backing off, the line is left out: a hung-up fd would wake at once.
            pollfd pfd{fd_, POLLIN, 0};
            const int ready = ppoll(watchLine ? &pfd : nullptr, watchLine ? 1 : 0, &timeout, &waitMask);
            if (ready < 0) {
                if (errno != EINTR)
                    Hangup(std::strerror(errno));
                continue;
            }
            if (ready == 0 || !watchLine)
                continue;
            if (pfd.revents & POLLIN)
                ReadRequests();
            else if (pfd.revents & (POLLHUP | POLLERR))
                Hangup("poll");
        }
    }

private:
    struct Pending {
        Clock::time_point due;
        Bytes bytes;
    };

    __attribute__((format(printf, 2, 3))) void Diag(const char* format, ...)
    {
        if (!o_.verbose)
            return;
        std::fputs("qz7731r-sim: ", stderr);
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
        std::fputc('\n', stderr);
    }

    void Hangup(const char* why)
    {
        if (!hungUp_)
            Diag("line hung up (%s); waiting for it to come back", why);
        hungUp_ = true;
        // Nobody holds the other side: look again later instead of spinning.
        hangupUntil_ = Clock::now() + kHangupBackoff;
    }

    void ReadRequests()
    {
        std::uint8_t buffer[512];
        for (;;) {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                hungUp_ = false;
                if (!AtOwnRate())
                    continue;
                const auto at = Clock::now();
                const std::span bytes(buffer, static_cast<std::size_t>(n));
                // The adapter hears its own transmitter: the bytes come back
                // as they went out, before any reply.
                if (o_.echo && o_.adapterLatencyMs > 0)
                    ThroughAdapter(Bytes(buffer, buffer + n), at, Clock::duration::zero());
                else if (o_.echo)
                    Write(buffer, static_cast<std::size_t>(n));
                if (bench_) {
                    for (auto& heard : bench_->Feed(bytes, at))
                        Handle(heard.exchange, at, heard.module);
                    continue;
                }
                for (auto& exchange : FeedBus(bytes, at))
                    Handle(exchange, at);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                Hangup(n == 0 ? "end of file" : std::strerror(errno));
            return;
        }
    }

    // A module hears a master at another rate as garbage: no frame in it.
    bool AtOwnRate()
    {
        if (!o_.strictBaud)
            return true;
        const long rate = qz::tty::RateOf(rateFd_);
        if (rate == o_.baud)
            return true;
        Diag("request bytes at %ld baud dropped (own rate %ld)", rate, o_.baud);
        return false;
    }

    // module: the bench's module that heard it (0: none), -1 off the bench.
    void Handle(qz::sim::Exchange& exchange, Clock::time_point at, int module = -1)
    {
        if (log_) {
            if (module >= 0)
                std::fprintf(log_, "%lld %s m%d\n", MonotonicMicros(at), Hex(exchange.request).c_str(), module);
            else
                std::fprintf(log_, "%lld %s\n", MonotonicMicros(at), Hex(exchange.request).c_str());
            std::fflush(log_);
        }
        Diag("request %s", Hex(exchange.request).c_str());
        if (exchange.reply.empty() || o_.silent)
            return;
        if (o_.badCrc)
            exchange.reply.back() ^= 0xFF;
        if (o_.junk > 0) {
            Bytes junk = Random(static_cast<std::size_t>(o_.junk));
            exchange.reply.insert(exchange.reply.begin(), junk.begin(), junk.end());
        }
        Diag("reply %s", Hex(exchange.reply).c_str());
        if (o_.adapterLatencyMs > 0)
            ThroughAdapter(std::move(exchange.reply), TurnaroundAfter(at), CharTime());
        else if (o_.pace)
            SendPaced(exchange.reply, at);
        else
            Schedule(std::move(exchange.reply), at + std::chrono::milliseconds(o_.delayMs));
    }

    static std::vector<qz::sim::ModuleModel> MakeModels(const Options& o)
    {
        std::vector<qz::sim::ModuleModel> models;
        for (const int address : o.bus.empty() ? std::vector<int>{o.address} : o.bus)
            models.emplace_back(static_cast<std::uint8_t>(address), o.temperature, o.humidity);
        return models;
    }

    // Every module hears every request; where several answer one, their
    // bytes go out over each other, taken here as interleaved.
    std::vector<qz::sim::Exchange> FeedBus(std::span<const std::uint8_t> bytes, Clock::time_point at)
    {
        std::vector<qz::sim::Exchange> exchanges = models_[0].Feed(bytes, at);
        for (std::size_t m = 1; m < models_.size(); ++m) {
            auto other = models_[m].Feed(bytes, at);
            for (std::size_t i = 0; i < exchanges.size() && i < other.size(); ++i) {
                if (exchanges[i].reply.empty())
                    exchanges[i].reply = std::move(other[i].reply);
                else if (!other[i].reply.empty())
                    exchanges[i].reply = Interleaved(exchanges[i].reply, other[i].reply);
            }
        }
        return exchanges;
    }

    static Bytes Interleaved(const Bytes& a, const Bytes& b)
    {
        Bytes both;
        for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
            if (i < a.size())
                both.push_back(a[i]);
            if (i < b.size())
                both.push_back(b[i]);
        }
        return both;
    }

    Clock::duration CharTime() const
    {
        return std::chrono::nanoseconds(static_cast<long long>(10.0e9 / static_cast<double>(o_.baud)));
    }

    // When a module's reply begins on the line: the request's wire time and
    // the 3.5-character silence after it (with --pace), and --delay.
    Clock::time_point TurnaroundAfter(Clock::time_point received) const
    {
        auto start = received + std::chrono::milliseconds(o_.delayMs);
        if (o_.pace)
            start += 8 * CharTime() + CharTime() * 7 / 2;
        return start;
    }

    // A USB adapter gathers what its UART received and hands it over when
    // its latency timer runs out: the bytes that landed by each tick go as
    // one piece. Byte i lands at start + (i + 1) × perByte.
    void ThroughAdapter(Bytes bytes, Clock::time_point start, Clock::duration perByte)
    {
        const auto latency = std::chrono::milliseconds(o_.adapterLatencyMs);
        auto tickAfter = [&](Clock::time_point t) {
            const auto since = t - adapterEpoch_;
            return adapterEpoch_ + (since / latency + 1) * latency;
        };
        std::size_t from = 0;
        while (from < bytes.size()) {
            const auto tick = tickAfter(start + perByte * static_cast<long long>(from + 1));
            std::size_t to = from + 1;
            while (to < bytes.size() && start + perByte * static_cast<long long>(to + 1) <= tick)
                ++to;
            auto due = tick;
            if (!out_.empty())
                due = std::max(due, out_.back().due);
            out_.push_back({due, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(to))});
            from = to;
        }
    }

    Bytes Random(std::size_t count)
    {
        Bytes bytes(count);
        std::uniform_int_distribution<int> byte(0, 255);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(byte(rng_));
        return bytes;
    }

    void Schedule(Bytes reply, Clock::time_point due)
    {
        // Keep replies in order even if they were asked for back to back.
        if (!out_.empty())
            due = std::max(due, out_.back().due);
        const std::size_t piece = o_.split > 0 ? static_cast<std::size_t>(o_.split) : reply.size();
        for (std::size_t at = 0; at < reply.size(); at += piece) {
            const auto end = reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), at + piece));
            out_.push_back({due, Bytes(reply.begin() + static_cast<std::ptrdiff_t>(at), end)});
            due += kSplitPause;
        }
    }

    // A real line: the request takes its wire time, the module waits the
    // 3.5-character silence, and each reply byte lands once its stop bit is in.
    void SendPaced(const Bytes& reply, Clock::time_point received)
    {
        const auto charTime = std::chrono::nanoseconds(static_cast<long long>(10.0e9 / static_cast<double>(o_.baud)));
        auto deadline = received + 8 * charTime + charTime * 7 / 2 + std::chrono::milliseconds(o_.delayMs);
        deadline = std::max(deadline, pacedUntil_);
        for (std::uint8_t byte : reply) {
            deadline += charTime;
            WaitExactlyUntil(deadline);
            Write(&byte, 1);
        }
        pacedUntil_ = deadline;
    }

    void SendDue(Clock::time_point now)
    {
        while (!out_.empty() && out_.front().due <= now) {
            Write(out_.front().bytes.data(), out_.front().bytes.size());
            out_.pop_front();
        }
    }

    bool NoiseLeft() const { return o_.noise && (o_.noiseBytes < 0 || noiseSent_ < o_.noiseBytes); }

    Clock::time_point NextNoiseDue() const
    {
        const double seconds = static_cast<double>(noiseSent_ + 1) / o_.noiseRate;
        return noiseStart_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    void SendNoise(Clock::time_point now)
    {
        // Only between replies, so a reply itself stays in one piece.
        if (!NoiseLeft() || !out_.empty())
            return;
        const double elapsed = std::chrono::duration<double>(now - noiseStart_).count();
        long long due = static_cast<long long>(elapsed * o_.noiseRate) - noiseSent_;
        if (o_.noiseBytes >= 0)
            due = std::min<long long>(due, o_.noiseBytes - noiseSent_);
        due = std::min<long long>(due, 4096);
        if (due <= 0)
            return;
        const Bytes noise = Random(static_cast<std::size_t>(due));
        Write(noise.data(), noise.size(), false);
        noiseSent_ += due;
    }

    // The line never blocks the simulator for long: bytes that find no room
    // (nobody reading for a long time) are dropped, as a real line loses them.
    void Write(const std::uint8_t* data, std::size_t size, bool waitForRoom = true)
    {
        while (size > 0) {
            const ssize_t n = write(fd_, data, size);
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && waitForRoom && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd pfd{fd_, POLLOUT, 0};
                if (poll(&pfd, 1, 100) > 0 && (pfd.revents & POLLOUT))
                    continue;
            }
            Diag("write dropped %zu bytes: %s", size, n < 0 ? std::strerror(errno) : "no progress");
            return;
        }
    }

    const Options& o_;
    int fd_;
    int rateFd_;
    std::vector<qz::sim::ModuleModel> models_;
    Clock::time_point adapterEpoch_ = Clock::now();
    std::optional<qz::sim::ModuleBench> bench_;
    std::mt19937 rng_;
    std::FILE* log_ = nullptr;
    std::deque<Pending> out_;
    Clock::time_point hangupUntil_{};
    bool hungUp_ = false;
    Clock::time_point pacedUntil_{};
    Clock::time_point noiseStart_{};
    long long noiseSent_ = 0;
};

// The link is replaced only if it is a symlink (or absent): never a real file.
bool PlaceLink(const std::string& link, const std::string& target)
{
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "qz7731r-sim: %s exists and is not a symlink\n", link.c_str());
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "qz7731r-sim: cannot create %s: %s\n", link.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Removes the link only while it still points at this simulator's device.
void RemoveLink(const std::string& link, const std::string& target)
{
    char buffer[4096];
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)) == target)
        unlink(link.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    const auto options = ParseOptions(argc, argv);
    if (!options) {
        std::fputs("qz7731r-sim: see --help\n", stderr);
        return 2;
    }

    // Stop signals stay blocked except while waiting, so none is lost between
    // a check of the flag and the wait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigset_t waitMask;
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);

    int fd = -1;
    int heldSlave = -1;
    std::string devicePath;
    if (!options->link.empty()) {
        int master = -1;
        if (openpty(&master, &heldSlave, nullptr, nullptr, nullptr) != 0) {
            std::fprintf(stderr, "qz7731r-sim: openpty: %s\n", std::strerror(errno));
            return 1;
        }
        const char* name = ttyname(heldSlave);
        if (!name || !MakeRaw(heldSlave) || !SetNonBlocking(master)) {
            std::fprintf(stderr, "qz7731r-sim: cannot set up the pseudo-terminal: %s\n", std::strerror(errno));
            return 1;
        }
        // heldSlave stays open and unread for the whole run, so the master
        // never sees hang-up while the tool has its side closed; the tool
        // still reads everything, as this end never takes from the slave.
        devicePath = name;
        fd = master;
        if (!PlaceLink(options->link, devicePath))
            return 1;
    } else {
        // Any rate the adapter takes, 14400 included.
        fd = open(options->device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 || !qz::tty::SetRaw8N1(fd, options->baud)) {
            if (fd >= 0 && errno == ENOSYS)
                std::fprintf(stderr, "qz7731r-sim: cannot set %s to %ld baud: this system lacks termios2, which "
                             "rates that <termios.h> does not name need\n", options->device.c_str(), options->baud);
            else
                std::fprintf(stderr, "qz7731r-sim: cannot open %s: %s\n", options->device.c_str(), std::strerror(errno));
            return 1;
        }
        devicePath = options->device;
    }

    std::printf("%s\n", devicePath.c_str());
    std::fflush(stdout);

    {
        // Paced timers wake at their time, not up to the default 50 µs after;
        // where it may, a paced simulator also runs before ordinary work, as
        // a module's own processor would, so that a busy machine does not
        // stretch its line.
        if (options->pace) {
            prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            const sched_param realTime{.sched_priority = 10};
            sched_setscheduler(0, SCHED_FIFO, &realTime);
        }
        Simulator simulator(*options, fd, heldSlave >= 0 ? heldSlave : fd);
        simulator.Run(waitMask);
    }

    if (!options->link.empty())
        RemoveLink(options->link, devicePath);
    if (heldSlave >= 0)
        close(heldSlave);
    close(fd);
    return 0;
}
