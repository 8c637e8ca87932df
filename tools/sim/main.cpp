// qz7731r-sim: plays a QZ7731R module on a pseudo-terminal, a serial device
// or a TCP port (a serial device server's RTU over TCP, or Modbus TCP).
// stdout carries exactly one line, the device path or the bound address;
// diagnostics go to stderr.

#include "tools/sim/Gateway.h"
#include "tools/sim/ModuleBench.h"
#include "tools/sim/ModuleModel.h"
#include "tools/sim/ReplyShaping.h"
#include "line/Io.h"
#include "line/LineAddress.h"
#include "line/TtyRate.h"
#include "line/UniqueFd.h"
#include "protocol/numbers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace {

using qz::sim::Bytes;
using qz::sim::Framing;
using Clock = qz::sim::ModuleModel::Clock;
using namespace std::chrono_literals;

struct Options {
    std::string link;
    std::string device;
    std::string listen;  // HOST:PORT
    Framing framing = Framing::Line;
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
    bool strictGap = false;
    std::string log;
    bool collide = false;  // a request heard while a reply goes out damages both
    bool verbose = false;
    bool echo = false;
    long junk = 0;
    long adapterLatencyMs = 0;
    long segments = 0;
    long lateMs = 0;
    long connections = 0;  // at once; 0: any number
    bool refuseBeyond = false;  // beyond them: refused, not accepted and dropped
    std::vector<int> bus;  // addresses of the modules on one line; empty: --address alone
    std::optional<qz::sim::BenchPlan> bench;
    std::optional<qz::sim::GatewayPlan> gateway;  // --gateway-wait
};

// A paced byte is slept for until this long before its time, then waited for
// on the clock: a timer wakes a thread tens of microseconds late, a line's
// byte does not come late.
constexpr auto kPaceSpin = 200us;
// How long to stay away from a line that reports hang-up before looking again.
constexpr auto kHangupBackoff = 100ms;

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

bool ParseLong(std::string_view text, long low, long high, long& out)
{
    const auto value = qz::WholeNumber(text, low, high);
    return value && (out = *value, true);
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

// What the options set, and what the table's checks across options need.
struct Parsed {
    Options o;
    qz::sim::BenchPlan bench;
    bool benchWanted = false;
    bool addressGiven = false;
    bool framingGiven = false;
    bool overLimitGiven = false;
    qz::sim::GatewayPlan gateway;
    bool gatewayWanted = false;
    bool gatewayFunctionsGiven = false;
};

bool SetNumber(std::string_view v, long low, long high, long& out) { return ParseLong(v, low, high, out); }

bool SetInt(std::string_view v, long low, long high, int& out)
{
    long n = 0;
    if (!ParseLong(v, low, high, n))
        return false;
    out = static_cast<int>(n);
    return true;
}

bool SetPath(std::string_view v, std::string& out)
{
    out = v;
    return !v.empty();
}

// "HOST:PORT": HOST a name, an IPv4 address or [IPv6], PORT 0 to 65535.
bool SplitHostPort(std::string_view text, std::string& host, std::string& port)
{
    const auto hostPort = qz::line::ParseHostPort(text, 0);
    if (!hostPort)
        return false;
    host = hostPort->host;
    port = std::to_string(hostPort->port);
    return true;
}

// One row per option: its name, the name of its value (none: a flag), its
// help text (further lines after '\n') and what it sets.
struct OptionRow {
    const char* name;
    const char* value;
    const char* help;
    bool (*set)(Parsed& p, std::string_view value);
};

const OptionRow kOptions[] = {
    {"--link", "PATH", "create a pseudo-terminal and point the symlink PATH at it",
     [](Parsed& p, std::string_view v) { return SetPath(v, p.o.link); }},
    {"--device", "PATH", "serve an existing serial device instead",
     [](Parsed& p, std::string_view v) { return SetPath(v, p.o.device); }},
    {"--listen", "HOST:PORT", "serve TCP clients as a serial device server does, on HOST (a name,\n"
                              "IPv4 or [IPv6]) and PORT (0: any free one); prints the address",
     [](Parsed& p, std::string_view v) {
         std::string host, port;
         p.o.listen = v;
         return SplitHostPort(v, host, port);
     }},
    {"--framing", "rtu|mbap", "with --listen: RTU frames unchanged (rtu, the default) or Modbus TCP\n"
                              "(mbap: the MBAP header, the unit identifier as the address, no checksum)",
     [](Parsed& p, std::string_view v) {
         p.framingGiven = true;
         p.o.framing = v == "mbap" ? Framing::Mbap : Framing::Line;
         return v == "rtu" || v == "mbap";
     }},
    {"--address", "N", "module address (default 1)",
     [](Parsed& p, std::string_view v) {
         p.addressGiven = true;
         return SetInt(v, 0, 255, p.o.address);
     }},
    {"--temperature", "C", "temperature in degrees C (default 25.00)",
     [](Parsed& p, std::string_view v) { return ParseHundredths(v, p.o.temperature); }},
    {"--humidity", "RH", "humidity in %RH (default 60.00)",
     [](Parsed& p, std::string_view v) { return ParseHundredths(v, p.o.humidity); }},
    {"--baud", "N", "line rate for --device and --pace (default 9600)",
     [](Parsed& p, std::string_view v) { return SetNumber(v, 50, 4000000, p.o.baud); }},
    {"--silent", nullptr, "never answer", [](Parsed& p, std::string_view) { return p.o.silent = true; }},
    {"--delay", "MS", "answer MS milliseconds late",
     [](Parsed& p, std::string_view v) { return SetNumber(v, 0, 3600000, p.o.delayMs); }},
    {"--bad-crc", nullptr, "answer with a wrong checksum",
     [](Parsed& p, std::string_view) { return p.o.badCrc = true; }},
    {"--split", "N", "send replies in pieces of N bytes",
     [](Parsed& p, std::string_view v) { return SetNumber(v, 1, 1000, p.o.split); }},
    {"--noise", nullptr, "send stray random bytes between replies",
     [](Parsed& p, std::string_view) { return p.o.noise = true; }},
    {"--noise-bytes", "N", "stop the noise after N bytes (default unlimited)",
     [](Parsed& p, std::string_view v) { return (p.o.noise = true) && SetNumber(v, 0, 2147483647L, p.o.noiseBytes); }},
    {"--noise-rate", "BPS", "noise bytes per second (default 200)",
     [](Parsed& p, std::string_view v) {
         long n = 0;
         p.o.noise = true;
         p.o.noiseRate = static_cast<double>(ParseLong(v, 1, 10000000, n) ? n : 0);
         return n > 0;
     }},
    {"--seed", "N", "seed of the noise generator",
     [](Parsed& p, std::string_view v) {
         long n = 0;
         if (!ParseLong(v, 0, 4294967295L, n))
             return false;
         p.o.seed = static_cast<unsigned>(n);
         return true;
     }},
    {"--pace", nullptr, "keep the timing of a real line at --baud, 8N1",
     [](Parsed& p, std::string_view) { return p.o.pace = true; }},
    {"--strict-baud", nullptr, "hear requests only while the line is set to --baud\n"
                               "(on a pseudo-terminal: the rate the tool gave its end)",
     [](Parsed& p, std::string_view) { return p.o.strictBaud = true; }},
    {"--strict-gap", nullptr, "hear frames as a module does: bytes within 3.5 characters (11 bits\n"
                              "each; 1.75 ms above 19200) of the line's last byte belong to the\n"
                              "frame before them; such a request is not answered (--log: glued)",
     [](Parsed& p, std::string_view) { return p.o.strictGap = true; }},
    {"--echo", nullptr, "send every request back before its reply, as a 2-wire adapter does",
     [](Parsed& p, std::string_view) { return p.o.echo = true; }},
    {"--junk", "N", "N random bytes before each reply",
     [](Parsed& p, std::string_view v) { return SetNumber(v, 0, 4096, p.o.junk); }},
    {"--adapter-latency", "MS", "hand bytes over in pieces every MS ms, as a USB adapter's\n"
                                "latency timer does (16: the FTDI default); the wire time at --baud",
     [](Parsed& p, std::string_view v) { return SetNumber(v, 1, 1000, p.o.adapterLatencyMs); }},
    {"--segments", "N", "with --listen: send each reply in TCP segments of N bytes",
     [](Parsed& p, std::string_view v) { return SetNumber(v, 1, 1000, p.o.segments); }},
    {"--late", "MS", "with --listen: the network hands each reply over MS milliseconds late",
     [](Parsed& p, std::string_view v) { return SetNumber(v, 0, 3600000, p.o.lateMs); }},
    {"--connections", "N", "with --listen: at most N clients at once; a further one is accepted\n"
                           "and dropped at once, as many device servers do",
     [](Parsed& p, std::string_view v) { return SetNumber(v, 1, 1000, p.o.connections); }},
    {"--over-limit", "drop|refuse", "with --connections: a further connection is accepted and dropped\n"
                                    "(drop, the default), or refused (refuse: no one listens while\n"
                                    "the N are connected)",
     [](Parsed& p, std::string_view v) {
         p.overLimitGiven = true;
         p.o.refuseBeyond = v == "refuse";
         return v == "drop" || v == "refuse";
     }},
    {"--gateway-wait", "MS", "with --framing mbap: play a gateway in front of the bus, one request\n"
                             "at a time; exception 0B after MS when no module answers",
     [](Parsed& p, std::string_view v) {
         long n = 0;
         p.gatewayWanted = true;
         p.gateway.wait = std::chrono::milliseconds(ParseLong(v, 1, 3600000, n) ? n : 0);
         return n > 0;
     }},
    {"--gateway-functions", "F,...", "with --gateway-wait: the function codes it passes (decimal);\n"
                                     "exception 04 at once for any other",
     [](Parsed& p, std::string_view v) {
         std::vector<int> codes;
         p.gatewayFunctionsGiven = true;
         if (!ParseBus(v, codes))
             return false;
         p.gateway.functions.insert(codes.begin(), codes.end());
         return std::none_of(codes.begin(), codes.end(), [](int f) { return f < 1 || f > 127; });
     }},
    {"--bus", "A,B,...", "several modules on one line, at these addresses; modules at one\n"
                         "address answer over each other (their bytes interleaved)",
     [](Parsed& p, std::string_view v) { return ParseBus(v, p.o.bus); }},
    {"--collide", nullptr, "two frames on the line at once damage each other: a request heard\n"
                           "while a reply is still going out (or due) garbles the rest of the\n"
                           "reply and is itself not heard; each is counted ('collision' in --log,\n"
                           "and on stderr at the end)",
     [](Parsed& p, std::string_view) { return p.o.collide = true; }},
    {"--log", "FILE", "append a line per valid request: monotonic us, hex\n"
                      "(with --bench: and the module that heard it, m1, m2, ...; m0 none);\n"
                      "with --strict-gap also the bytes glued to a frame: us, hex, glued, the silence",
     [](Parsed& p, std::string_view v) { return SetPath(v, p.o.log); }},
    {"--bench", "N", "a production line's bench: N modules plugged one after another,\n"
                     "each at --address with the readings given; a module is taken off\n"
                     "at the first read-address after any other command",
     [](Parsed& p, std::string_view v) {
         p.benchWanted = true;
         return SetInt(v, 1, 1000000, p.bench.modules);
     }},
    {"--bench-gap", "MS", "from one module's taking off to the next one's plugging (default 1000)",
     [](Parsed& p, std::string_view v) {
         long n = 0;
         if (!ParseLong(v, 0, 3600000, n))
             return false;
         p.bench.gap = std::chrono::milliseconds(n);
         return true;
     }},
    {"--bench-stubborn", "K,...", "these modules (numbered from 1) answer change-address\n"
                                  "but keep their address",
     [](Parsed& p, std::string_view v) { return ParseNumbers(v, p.bench.stubborn); }},
    {"--bench-off", "K,...", "these modules read 20.00 degrees too warm",
     [](Parsed& p, std::string_view v) { return ParseNumbers(v, p.bench.off); }},
    {"--verbose", nullptr, "diagnostics on stderr", [](Parsed& p, std::string_view) { return p.o.verbose = true; }},
};

void Usage()
{
    std::fputs("usage: qz7731r-sim (--link PATH | --device PATH | --listen HOST:PORT) [options]\n", stderr);
    constexpr std::size_t kColumn = 22;
    for (const OptionRow& row : kOptions) {
        std::string text = std::string("  ") + row.name + (row.value ? std::string(" ") + row.value : "");
        text += text.size() < kColumn ? std::string(kColumn - text.size(), ' ') : "  ";
        for (const char* c = row.help; *c; ++c)
            text += *c == '\n' ? "\n" + std::string(kColumn, ' ') : std::string(1, *c);
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

// Options that make no sense together, or without the one they serve.
const char* Conflict(const Parsed& p)
{
    const Options& o = p.o;
    const int modes = !o.link.empty() + !o.device.empty() + !o.listen.empty();
    if (p.benchWanted && !o.bus.empty())
        return "--bench plays one module at a time; give no --bus with it";
    if (!p.benchWanted && (!p.bench.stubborn.empty() || !p.bench.off.empty()))
        return "--bench-stubborn and --bench-off need --bench";
    if (!o.bus.empty() && p.addressGiven)
        return "--bus names the addresses; give no --address with it";
    if (modes != 1)
        return "give exactly one of --link, --device and --listen";
    if (o.listen.empty() && (p.framingGiven || o.segments > 0 || o.lateMs > 0 || o.connections > 0))
        return "--framing, --segments, --late and --connections need --listen";
    if (p.overLimitGiven && o.connections == 0)
        return "--over-limit needs --connections";
    if (p.gatewayWanted && (o.listen.empty() || o.framing != Framing::Mbap))
        return "--gateway-wait plays a Modbus TCP gateway: it needs --listen and --framing mbap";
    if (p.gatewayFunctionsGiven && !p.gatewayWanted)
        return "--gateway-functions needs --gateway-wait";
    if (!o.listen.empty() && o.strictBaud)
        return "--strict-baud needs a line whose rate the tool sets; give no --listen with it";
    if (o.framing == Framing::Mbap && (o.badCrc || o.echo || o.noise))
        return "a Modbus TCP gateway passes no checksum, echo or line noise on; give no --bad-crc, --echo "
               "or --noise with --framing mbap";
    return nullptr;
}

std::optional<Options> ParseOptions(int argc, char** argv)
{
    Parsed p;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage();
            std::exit(0);
        }
        const auto row = std::find_if(std::begin(kOptions), std::end(kOptions),
                                      [&](const OptionRow& r) { return arg == r.name; });
        if (row == std::end(kOptions)) {
            std::fprintf(stderr, "qz7731r-sim: unknown option %s\n", argv[i]);
            return std::nullopt;
        }
        const bool hasValue = row->value == nullptr || i + 1 < argc;
        if (!hasValue || !row->set(p, row->value ? std::string_view(argv[++i]) : std::string_view())) {
            std::fprintf(stderr, "qz7731r-sim: bad or missing value for %s\n", row->name);
            return std::nullopt;
        }
    }
    if (const char* why = Conflict(p)) {
        std::fprintf(stderr, "qz7731r-sim: %s\n", why);
        return std::nullopt;
    }
    if (p.benchWanted) {
        p.bench.address = static_cast<std::uint8_t>(p.o.address);
        p.bench.temperature = p.o.temperature;
        p.bench.humidity = p.o.humidity;
        p.o.bench = p.bench;
    }
    if (p.gatewayWanted)
        p.o.gateway = p.gateway;
    return p.o;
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

// Where the simulator serves: a line (a pseudo-terminal's master or a serial
// device), or a listening TCP socket.
struct Endpoint {
    int line = -1;
    int rateFd = -1;  // where the line's rate is read for --strict-baud
    int listener = -1;  // the simulator's own from here on
    sockaddr_storage bound{};  // the listener's address, to listen again there
    socklen_t boundSize = 0;
};

class Simulator {
public:
    Simulator(const Options& options, Endpoint endpoint)
        : o_(options),
          listener_(endpoint.listener),
          network_(endpoint.listener >= 0),
          bound_(endpoint.bound),
          boundSize_(endpoint.boundSize),
          rateFd_(endpoint.rateFd),
          shape_(ShapeOf(options)),
          models_(MakeModels(options)),
          bench_(options.bench),
          gateway_(options.gateway ? std::optional<qz::sim::GatewayQueue>(*options.gateway) : std::nullopt),
          rng_(options.seed ? *options.seed : std::random_device{}())
    {
        if (endpoint.line >= 0)
            peers_.push_back(Peer{nextPeer_++, endpoint.line, true, {}});
        if (!o_.log.empty()) {
            log_ = std::fopen(o_.log.c_str(), "a");
            if (!log_)
                std::fprintf(stderr, "qz7731r-sim: cannot open log %s: %s\n", o_.log.c_str(), std::strerror(errno));
        }
        noiseStart_ = Clock::now();
    }

    ~Simulator()
    {
        if (o_.collide)
            std::fprintf(stderr, "qz7731r-sim: %llu collisions\n", collisions_);
        if (log_)
            std::fclose(log_);
        for (const Peer& peer : peers_)
            if (!peer.line && peer.fd >= 0)
                close(peer.fd);
        if (listener_ >= 0)
            close(listener_);
    }

    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    void Run(const sigset_t& waitMask)
    {
        std::vector<pollfd> fds;
        std::vector<int> ids;  // the peer of each entry of fds after the listener
        while (!g_stop) {
            ListenAgainIfRoom();
            const auto now = Clock::now();
            SendDue(now);
            SendNoise(now);
            ServeGateway(now);

            const bool watchLine = now >= hangupUntil_;
            auto wake = now + 200ms;
            if (!out_.empty())
                wake = std::min(wake, out_.front().due);
            // Fast noise goes out in batches: at most one wake-up per millisecond.
            if (NoiseLeft() && out_.empty())
                wake = std::min(wake, std::max(NextNoiseDue(), now + 1ms));
            if (!watchLine)
                wake = std::min(wake, hangupUntil_);
            if (now < acceptAfter_)
                wake = std::min(wake, acceptAfter_);
            if (gateway_)
                wake = std::max(now, std::min(wake, gateway_->NextDue()));
            const timespec timeout = ToTimespec(std::max(wake - now, Clock::duration::zero()));

            fds.clear();
            ids.clear();
            const bool watchListener = listener_ >= 0 && now >= acceptAfter_;
            if (watchListener)
                fds.push_back({listener_, POLLIN, 0});
            for (const Peer& peer : peers_) {
                // While backing off, the line is left out: a hung-up fd would wake at once.
                if (peer.line && !watchLine)
                    continue;
                fds.push_back({peer.fd, POLLIN, 0});
                ids.push_back(peer.id);
            }
            const int ready = ppoll(fds.data(), fds.size(), &timeout, &waitMask);
            if (ready < 0) {
                if (errno != EINTR && !network_)
                    Hangup(std::strerror(errno));
                continue;
            }
            if (ready == 0)
                continue;
            const std::size_t first = watchListener ? 1 : 0;
            if (watchListener && (fds[0].revents & POLLIN))
                Accept();
            for (std::size_t i = first; i < fds.size(); ++i) {
                Peer* peer = Find(ids[i - first]);
                if (!peer)
                    continue;
                if (fds[i].revents & POLLIN)
                    ReadRequests(*peer);
                else if (fds[i].revents & (POLLHUP | POLLERR))
                    Lost(*peer, "poll");
            }
            std::erase_if(peers_, [](const Peer& peer) { return peer.fd < 0; });
        }
    }

private:
    // The line, or one TCP client.
    struct Peer {
        int id;
        int fd;
        bool line;
        qz::sim::MbapGatherer mbap;
    };

    struct Pending {
        Clock::time_point due;
        Bytes bytes;
        int peer;
    };

    // What the line sends goes to every client, as a transparent device
    // server passes it on (a reply that comes late reaches a client that
    // connected since); a Modbus TCP gateway answers the client that asked.
    static constexpr int kEveryPeer = 0;

    static qz::sim::ShapeOptions ShapeOf(const Options& o)
    {
        qz::sim::ShapeOptions s;
        s.framing = o.framing;
        s.baud = o.baud;
        s.pace = o.pace;
        s.badCrc = o.badCrc;
        s.split = static_cast<std::size_t>(o.split);
        s.delay = std::chrono::milliseconds(o.delayMs);
        s.adapterLatency = std::chrono::milliseconds(o.adapterLatencyMs);
        s.late = std::chrono::milliseconds(o.lateMs);
        s.segments = static_cast<std::size_t>(o.segments);
        return s;
    }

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

    Peer* Find(int id)
    {
        const auto it = std::find_if(peers_.begin(), peers_.end(), [&](const Peer& p) { return p.id == id && p.fd >= 0; });
        return it == peers_.end() ? nullptr : &*it;
    }

    void Accept()
    {
        for (;;) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                // Out of descriptors: the waiting connection stays, so the
                // listener is left alone a while instead of waking at once.
                if (errno == EMFILE || errno == ENFILE) {
                    Diag("cannot accept: %s", std::strerror(errno));
                    acceptAfter_ = Clock::now() + kHangupBackoff;
                }
                return;
            }
            if (o_.connections > 0 && Clients() >= o_.connections) {
                Diag("connection dropped: %ld already served", o_.connections);
                close(fd);
                continue;
            }
            // Each piece goes out as its own segment, as a device server sends what its UART gave it.
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            peers_.push_back(Peer{nextPeer_++, fd, false, {}});
            Diag("client %d connected", peers_.back().id);
            if (o_.refuseBeyond && Clients() >= o_.connections) {
                // With no one listening, the kernel refuses a connection outright.
                Diag("%ld clients: further connections refused", o_.connections);
                close(listener_);
                listener_ = -1;
                return;
            }
        }
    }

    long Clients() const
    {
        return static_cast<long>(std::count_if(peers_.begin(), peers_.end(), [](const Peer& p) { return p.fd >= 0; }));
    }

    // Listening again once a client of a full server has gone; where the
    // port cannot be had back yet, the next round tries again.
    void ListenAgainIfRoom()
    {
        if (!network_ || listener_ >= 0 || Clients() >= o_.connections)
            return;
        const int fd = socket(bound_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            bind(fd, reinterpret_cast<const sockaddr*>(&bound_), boundSize_) == 0 && listen(fd, 16) == 0) {
            listener_ = fd;
            Diag("listening again");
            return;
        }
        Diag("cannot listen again yet: %s", std::strerror(errno));
        if (fd >= 0)
            close(fd);
    }

    // The line waits to come back; a client is gone for good.
    void Lost(Peer& peer, const char* why)
    {
        if (peer.line) {
            Hangup(why);
            return;
        }
        Diag("client %d gone (%s)", peer.id, why);
        close(peer.fd);
        peer.fd = -1;
    }

    void Hangup(const char* why)
    {
        if (!hungUp_)
            Diag("line hung up (%s); waiting for it to come back", why);
        hungUp_ = true;
        // Nobody holds the other side: look again later instead of spinning.
        hangupUntil_ = Clock::now() + kHangupBackoff;
    }

    void ReadRequests(Peer& peer)
    {
        std::uint8_t buffer[512];
        for (;;) {
            const ssize_t n = qz::line::ReadSome(peer.fd, buffer);
            if (n > 0) {
                if (peer.line)
                    hungUp_ = false;
                if (!AtOwnRate())
                    continue;
                if (Collided(Clock::now()))
                    continue;
                Heard(peer, Bytes(buffer, buffer + n), Clock::now());
                if (peer.fd < 0)
                    return;
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                Lost(peer, n == 0 ? "end of file" : std::strerror(errno));
            return;
        }
    }

    void Heard(Peer& peer, const Bytes& bytes, Clock::time_point at)
    {
        if (o_.framing == Framing::Mbap) {
            for (auto& request : peer.mbap.Feed(bytes)) {
                if (gateway_)
                    gateway_->Push({std::move(request.frame), peer.id, request.transaction});
                else
                    Answer(request.frame, at, peer.id, request.transaction);
            }
            if (peer.mbap.Broken())
                Lost(peer, "not Modbus TCP");
            return;
        }
        if (o_.strictGap && Glued(bytes, at))
            return;
        // The adapter hears its own transmitter: the bytes come back as
        // they went out, before any reply.
        if (o_.echo) {
            const auto own = lastOwn_;
            Send(qz::sim::ShapeEcho(bytes, at - adapterEpoch_, shape_), at, kEveryPeer);
            lastOwn_ = own;  // the master's own bytes: no frame of the line's
        }
        Answer(bytes, at, kEveryPeer, std::nullopt);
    }

    void Answer(std::span<const std::uint8_t> bytes, Clock::time_point at, int peer,
                std::optional<std::uint16_t> transaction)
    {
        if (bench_) {
            for (auto& heard : bench_->Feed(bytes, at))
                Handle(heard.exchange, at, peer, transaction, heard.module);
            return;
        }
        for (auto& exchange : FeedBus(bytes, at))
            Handle(exchange, at, peer, transaction);
    }

    // Bytes that begin less than a frame's silence after the line's last
    // byte are the tail of the frame before them, as a module hears them:
    // right after a reply, the request is glued to it and lost, and so is
    // the rest of the master's frame until the line falls silent.
    bool Glued(const Bytes& bytes, Clock::time_point at)
    {
        // Less a quarter character: this process and the master's each read
        // the clock around a system call, and on a shared machine the two
        // readings have been seen to disagree by a hundred µs or more; a
        // master that keeps no silence, or counts 10-bit characters, still
        // falls short by more.
        const auto silence = qz::sim::FrameSilence(o_.baud) - qz::sim::CharTime(o_.baud) / 4;
        const auto after = std::chrono::duration_cast<std::chrono::microseconds>(at - std::max(lastOwn_, lastHeard_));
        bool glued = false;
        if (lastOwn_ >= lastHeard_)
            glued = at - lastOwn_ < silence;
        else if (at - lastHeard_ < silence)
            glued = glued_;
        glued_ = glued;
        // A paced request ends its wire time after it was written.
        lastHeard_ = at + (o_.pace ? qz::sim::CharTime(o_.baud) * static_cast<long>(bytes.size())
                                   : Clock::duration::zero());
        if (!glued)
            return false;
        if (log_) {
            std::fprintf(log_, "%lld %s glued %lldus\n", MonotonicMicros(at), Hex(bytes).c_str(),
                         static_cast<long long>(after.count()));
            std::fflush(log_);
        }
        Diag("request %s glued to the frame before it", Hex(bytes).c_str());
        return true;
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
    void Handle(qz::sim::Exchange& exchange, Clock::time_point at, int peer, std::optional<std::uint16_t> transaction,
                int module = -1)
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
        const auto pieces = qz::sim::ShapeReply(
            {exchange.reply, Random(static_cast<std::size_t>(o_.junk)), transaction, at - adapterEpoch_}, shape_);
        if (gateway_ && !pieces.empty() && pieces.back().at > gateway_->Wait()) {
            Diag("reply later than the gateway's wait: dropped");
            return;
        }
        if (!pieces.empty())
            answeredUntil_ = std::max(answeredUntil_, at + pieces.back().at);
        Diag("reply %s in %zu pieces", Hex(exchange.reply).c_str(), pieces.size());
        Send(pieces, at, peer);
    }

    // The gateway puts its next request on the bus once the last is done:
    // the modules' reply, 0B when none came within its wait, or 04 at once
    // for a function it does not pass.
    void ServeGateway(Clock::time_point now)
    {
        if (!gateway_)
            return;
        while (auto request = gateway_->Take(now)) {
            const std::uint8_t address = request->frame[0], function = request->frame[1];
            if (!gateway_->Passes(function)) {
                Diag("gateway refuses function %02X", function);
                SendException(address, function, 0x04, now, Clock::duration::zero(), *request);
                continue;
            }
            answeredUntil_ = {};
            Answer(request->frame, now, request->peer, request->transaction);
            if (answeredUntil_ != Clock::time_point{}) {
                gateway_->BusyUntil(answeredUntil_);
                continue;
            }
            Diag("gateway: no module answered at %u", static_cast<unsigned>(address));
            gateway_->BusyUntil(now + gateway_->Wait());
            SendException(address, function, 0x0B, now, gateway_->Wait(), *request);
        }
    }

    void SendException(std::uint8_t address, std::uint8_t function, std::uint8_t code, Clock::time_point now,
                       Clock::duration after, const qz::sim::GatewayQueue::Request& request)
    {
        auto pieces = qz::sim::ShapeReply(
            {qz::sim::GatewayException(address, function, code), {}, request.transaction, now - adapterEpoch_}, shape_);
        for (auto& piece : pieces)
            piece.at += after;
        Send(pieces, now, request.peer);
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

    // A request that comes while a reply is on the line, or due on it: both are damaged.
    bool Collided(Clock::time_point now)
    {
        if (!o_.collide || o_.framing == Framing::Mbap)
            return false;
        const bool replyOnLine = garbling_ || !out_.empty() || pacedUntil_ > now;
        if (!replyOnLine)
            return false;
        ++collisions_;
        Diag("collision: a request while a reply is on the line");
        if (log_) {
            std::fprintf(log_, "%lld collision\n", MonotonicMicros(now));
            std::fflush(log_);
        }
        for (Pending& p : out_)
            Garble(p.bytes);
        garbling_ = false;
        return true;
    }

    static void Garble(Bytes& bytes)
    {
        for (auto& b : bytes)
            b ^= 0x5A;
    }

    // Whether bytes from a master wait unread on the line (or a client's connection).
    bool RequestWaiting() const
    {
        for (const Peer& peer : peers_) {
            pollfd p{peer.fd, POLLIN, 0};
            if (peer.fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN))
                return true;
        }
        return false;
    }

    Bytes Random(std::size_t count)
    {
        Bytes bytes(count);
        std::uniform_int_distribution<int> byte(0, 255);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(byte(rng_));
        return bytes;
    }

    // Pieces due now go at once (an echo, heard while a reply may still be
    // due); a paced line's bytes go at their times, one after another, on the
    // clock; the rest wait their turn behind what is already due, in order.
    void Send(const std::vector<qz::sim::Piece>& pieces, Clock::time_point at, int peer)
    {
        std::size_t i = 0;
        for (; i < pieces.size() && pieces[i].at <= Clock::duration::zero(); ++i)
            Write(peer, pieces[i].bytes.data(), pieces[i].bytes.size());
        if (i == pieces.size())
            return;
        if (pieces[i].exact) {
            // Never before the previous reply's last byte and a character's time.
            const auto shift = std::max(Clock::duration::zero(),
                                        pacedUntil_ + qz::sim::CharTime(o_.baud) - (at + pieces[i].at));
            for (; i < pieces.size(); ++i) {
                pacedUntil_ = at + pieces[i].at + shift;
                WaitExactlyUntil(pacedUntil_);
                Bytes bytes = pieces[i].bytes;
                if (o_.collide && !garbling_ && RequestWaiting())
                    garbling_ = true;  // counted when the request is read
                if (garbling_)
                    Garble(bytes);
                Write(peer, bytes.data(), bytes.size());
            }
            return;
        }
        const auto shift =
            out_.empty() ? Clock::duration::zero()
                         : std::max(Clock::duration::zero(), out_.back().due - (at + pieces[i].at));
        for (; i < pieces.size(); ++i)
            out_.push_back({at + pieces[i].at + shift, pieces[i].bytes, peer});
    }

    void SendDue(Clock::time_point now)
    {
        while (!out_.empty() && out_.front().due <= now) {
            Write(out_.front().peer, out_.front().bytes.data(), out_.front().bytes.size());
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
        Write(kEveryPeer, noise.data(), noise.size(), false);
        noiseSent_ += due;
    }

    // Bytes for a client that has gone are dropped.
    void Write(int peer, const std::uint8_t* data, std::size_t size, bool waitForRoom = true)
    {
        lastOwn_ = Clock::now();  // the line's last byte, for --strict-gap
        if (peer != kEveryPeer) {
            if (const Peer* to = Find(peer))
                WriteFd(to->fd, data, size, waitForRoom);
            return;
        }
        for (const Peer& to : peers_)
            if (to.fd >= 0)
                WriteFd(to.fd, data, size, waitForRoom);
    }

    // The line never blocks the simulator for long: bytes that find no room
    // (nobody reading for a long time) are dropped, as a real line loses them.
    void WriteFd(int fd, const std::uint8_t* data, std::size_t size, bool waitForRoom)
    {
        const qz::line::IoResult r = qz::line::WriteAllWaiting(fd, {data, size}, waitForRoom ? 100 : 0);
        if (!r.ok())
            Diag("write dropped %zu bytes: %s", size - r.done, std::strerror(r.error));
    }

    const Options& o_;
    int listener_;
    bool network_;
    sockaddr_storage bound_;
    socklen_t boundSize_;
    int rateFd_;
    qz::sim::ShapeOptions shape_;
    std::vector<Peer> peers_;
    int nextPeer_ = kEveryPeer + 1;
    std::vector<qz::sim::ModuleModel> models_;
    Clock::time_point adapterEpoch_ = Clock::now();
    std::optional<qz::sim::ModuleBench> bench_;
    std::optional<qz::sim::GatewayQueue> gateway_;
    Clock::time_point answeredUntil_{};  // the last reply's last piece, for the gateway
    std::mt19937 rng_;
    std::FILE* log_ = nullptr;
    std::deque<Pending> out_;
    Clock::time_point hangupUntil_{};
    Clock::time_point acceptAfter_{};
    bool hungUp_ = false;
    Clock::time_point pacedUntil_{};
    Clock::time_point lastOwn_{};    // the last byte the simulator put on the line
    Clock::time_point lastHeard_{};  // the end of the last bytes heard from the master
    bool glued_ = false;             // those bytes were the tail of an earlier frame
    Clock::time_point noiseStart_{};
    long long noiseSent_ = 0;
    unsigned long long collisions_ = 0;
    bool garbling_ = false;  // a request came while a paced reply went out
};

// A simulator holds its link's name for as long as it runs: an abstract
// Unix socket named after the link's full path, which the kernel frees when
// the process ends however it ends. Returns the socket, or -1 when another
// simulator that still runs holds the name (said on stderr).
int ClaimLink(const std::string& link)
{
    const auto slash = link.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : link.substr(0, slash);
    const std::string name = slash == std::string::npos ? link : link.substr(slash + 1);
    char* real = realpath(folder.c_str(), nullptr);
    std::string path = real ? std::string(real) + "/" + name : link;
    std::free(real);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string key = "qz7731r-sim link " + path;
    if (key.size() > sizeof address.sun_path - 1) {
        // FNV-1a: a long path by its 64-bit hash.
        std::uint64_t hash = 14695981039346656037ULL;
        for (const unsigned char c : path)
            hash = (hash ^ c) * 1099511628211ULL;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        key = "qz7731r-sim link #" + std::string(hex);
    }
    std::memcpy(address.sun_path + 1, key.data(), key.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "qz7731r-sim: socket: %s\n", std::strerror(errno));
        return -1;
    }
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + key.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0)
        return fd;
    const int error = errno;
    close(fd);
    if (error == EADDRINUSE)
        std::fprintf(stderr, "qz7731r-sim: %s belongs to a simulator that still runs; stop that one first, "
                     "or give another link\n", link.c_str());
    else
        std::fprintf(stderr, "qz7731r-sim: cannot claim %s: %s\n", link.c_str(), std::strerror(error));
    return -1;
}

// The link is replaced only if it is a symlink (or absent): never a real
// file. A symlink left by a simulator that has gone is stale.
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

// "127.0.0.1:5020" or "[::1]:5020": the address a socket is bound to.
std::string BoundAddress(int fd)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return {};
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in4.sin_port));
}

// A listening socket on HOST:PORT (checked by the option's parser), or -1
// with the reason on stderr.
int Listen(const std::string& where)
{
    std::string host, port;
    SplitHostPort(where, host, port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (where.starts_with('[') ? AI_NUMERICHOST : 0);
    if (where.starts_with('['))
        hints.ai_family = AF_INET6;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        std::fprintf(stderr, "qz7731r-sim: cannot listen on %s: %s\n", where.c_str(), gai_strerror(rc));
        return -1;
    }
    int error = 0;
    int fd = -1;
    for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        const int on = 1;
        if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 16) == 0)
            break;
        error = errno;
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0)
        std::fprintf(stderr, "qz7731r-sim: cannot listen on %s: %s\n", where.c_str(), std::strerror(error));
    return fd;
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

    Endpoint endpoint;
    // What main holds for the whole run; the simulator only borrows the line.
    qz::line::UniqueFd heldSlave, heldLink, ownLine;
    std::string devicePath;
    if (!options->listen.empty()) {
        endpoint.listener = Listen(options->listen);
        if (endpoint.listener < 0)
            return 1;
        devicePath = BoundAddress(endpoint.listener);
        endpoint.boundSize = sizeof endpoint.bound;
        getsockname(endpoint.listener, reinterpret_cast<sockaddr*>(&endpoint.bound), &endpoint.boundSize);
    } else if (!options->link.empty()) {
        heldLink.Reset(ClaimLink(options->link));
        if (!heldLink)
            return 1;
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            std::fprintf(stderr, "qz7731r-sim: openpty: %s\n", std::strerror(errno));
            return 1;
        }
        ownLine.Reset(master);
        heldSlave.Reset(slave);
        const char* name = ttyname(slave);
        if (!name || !MakeRaw(slave) || !SetNonBlocking(master)) {
            std::fprintf(stderr, "qz7731r-sim: cannot set up the pseudo-terminal: %s\n", std::strerror(errno));
            return 1;
        }
        // heldSlave stays open and unread for the whole run, so the master
        // never sees hang-up while the tool has its side closed; the tool
        // still reads everything, as this end never takes from the slave.
        devicePath = name;
        endpoint.line = master;
        endpoint.rateFd = slave;
        if (!PlaceLink(options->link, devicePath))
            return 1;
    } else {
        // Any rate the adapter takes, 14400 included.
        ownLine.Reset(open(options->device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
        const int fd = ownLine.Get();
        if (fd < 0 || !qz::tty::SetRaw8N1(fd, options->baud)) {
            if (fd >= 0 && errno == ENOSYS)
                std::fprintf(stderr, "qz7731r-sim: cannot set %s to %ld baud: this system lacks termios2, which "
                             "rates that <termios.h> does not name need\n", options->device.c_str(), options->baud);
            else
                std::fprintf(stderr, "qz7731r-sim: cannot open %s: %s\n", options->device.c_str(), std::strerror(errno));
            return 1;
        }
        devicePath = options->device;
        endpoint.line = fd;
        endpoint.rateFd = fd;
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
        Simulator simulator(*options, endpoint);
        simulator.Run(waitMask);
    }

    if (!options->link.empty())
        RemoveLink(options->link, devicePath);
    return 0;
}
