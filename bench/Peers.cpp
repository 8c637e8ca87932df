/*
 * Times a two-register read by other means than this project's own code, so the benches have
 * figures to set theirs against. ModbusMaster and PtyFloor each open their line in the
 * constructor, report through ok() whether that worked, and then time one exchange per call,
 * giving nullopt when it fails. PollWithMbpoll instead runs a whole program, takes its CPU time
 * from the ended child and counts its polls in the simulator's log through LogTimes.
 */
#include "bench/Peers.h"

#include "tests/support/ChildProcess.h"

#include <modbus.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace qz::bench {

namespace {

// Both ends of the pty go through this: a line left in its default mode would echo bytes, hold
// them back until a newline and act on control values instead of passing them on.
bool MakeRaw(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    // A read returns as soon as one byte is there, with no timer of its own; ReadExactly gathers
    // the rest and keeps the time.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// Reads exactly count bytes, waiting in poll; false on end of line or time-out.
bool ReadExactly(int fd, unsigned char* into, std::size_t count, int timeoutMs = 5000)
{
    // The time-out bounds each wait for more bytes, not the whole read, and starts afresh after
    // every piece that arrives. A negative one waits without limit.
    std::size_t got = 0;
    while (got < count) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero is the time-out, a negative value a failure of poll itself.
        if (ready <= 0)
            return false;
        const ssize_t n = read(fd, into + got, count - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // End of file, or an error such as the EIO a pty master reads once its slave side is
        // closed.
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// ------------------------------------------------------------ libmodbus

ModbusMaster::ModbusMaster(const std::string& device, int rate)
    : ctx_(modbus_new_rtu(device.c_str(), rate, 'N', 8, 1))
{
    Connect();
}

ModbusMaster::ModbusMaster(const Tcp& server) : ctx_(modbus_new_tcp(server.host.c_str(), server.port))
{
    Connect();
}

void ModbusMaster::Connect()
{
    // libmodbus gives a null context when it cannot make one; connected_ then stays false and ok()
    // tells the caller.
    if (!ctx_)
        return;
    modbus_set_slave(ctx_, 1);
    // Two seconds and no microseconds: a silent server makes a query fail instead of holding up
    // the bench.
    modbus_set_response_timeout(ctx_, 2, 0);
    connected_ = modbus_connect(ctx_) == 0;
}

ModbusMaster::~ModbusMaster()
{
    if (!ctx_)
        return;
    // modbus_free releases only the context, so an open connection has to be closed before it.
    if (connected_)
        modbus_close(ctx_);
    modbus_free(ctx_);
}

std::optional<double> ModbusMaster::QueryMicros()
{
    // Each register is a signed count of hundredths: 2500 becomes "25.00", and 0xFF9C, which is
    // -100 as int16, becomes "-1.00".
    std::uint16_t regs[2] = {};
    char texts[2][16];
    const auto start = Clock::now();
    if (modbus_read_registers(ctx_, 0, 2, regs) != 2)
        return std::nullopt;
    // What our window does with the words, so both sides end at two texts.
    for (int i = 0; i < 2; ++i)
        std::snprintf(texts[i], sizeof texts[i], "%.2f", static_cast<std::int16_t>(regs[i]) / 100.0);
    const auto end = Clock::now();
    // Looked at after the clock has stopped, so the check is not timed, yet the formatted texts
    // are used and the formatting cannot be dropped as dead work.
    if (texts[0][0] == '\0' || texts[1][0] == '\0')
        return std::nullopt;
    return Micros(end - start);
}

// ------------------------------------------------------------ pty floor

PtyFloor::PtyFloor()
{
    int master = -1;
    if (openpty(&master, &slave_, nullptr, nullptr, nullptr) != 0)
        return;
    // On failure slave_ goes back to -1, so the destructor does not close the descriptor a second
    // time.
    if (!MakeRaw(slave_) || !MakeRaw(master)) {
        close(master);
        close(slave_);
        slave_ = -1;
        return;
    }
    child_ = fork();
    if (child_ == 0) {
        // Only system calls from here: the parent may have threads.
        close(slave_);
        unsigned char request[8];
        // Nine fixed bytes: ExchangeMicros waits for their number and does not look at what they
        // hold.
        unsigned char reply[9] = {0x01, 0x03, 0x04, 0x09, 0xC4, 0x17, 0x70, 0x00, 0x00};
        // No time-out here, as the parent may pause between exchanges for as long as it likes.
        while (ReadExactly(master, request, sizeof request, -1)) {
            if (write(master, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply))
                break;
        }
        // Not exit(), which would run the parent's exit handlers and flush its copied stdio
        // buffers a second time.
        _exit(0);
    }
    // The child holds the only master from here on, so its end shows on the slave as a hang-up.
    // This runs after a failed fork too.
    close(master);
    if (child_ < 0) {
        close(slave_);
        slave_ = -1;
    }
}

PtyFloor::~PtyFloor()
{
    if (slave_ >= 0)
        close(slave_);
    // The test matters for a failed fork: kill with -1 would signal every process this user may
    // signal. waitpid then reaps the child so that no zombie stays.
    if (child_ > 0) {
        kill(child_, SIGTERM);
        waitpid(child_, nullptr, 0);
    }
}

std::optional<double> PtyFloor::ExchangeMicros()
{
    static const unsigned char query[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
    unsigned char reply[9];
    // The time covers both directions and the child's wake-up, the least any exchange over a pty
    // has to pay.
    const auto start = Clock::now();
    if (write(slave_, query, sizeof query) != static_cast<ssize_t>(sizeof query))
        return std::nullopt;
    if (!ReadExactly(slave_, reply, sizeof reply))
        return std::nullopt;
    return Micros(Clock::now() - start);
}

// ------------------------------------------------------------ mbpoll

const std::vector<std::string> kMbpollCommon{"-m", "rtu", "-a", "1", "-b", "9600", "-P", "none",
                                              "-t", "4", "-r", "1", "-c", "2", "-o", "1"};

std::vector<long long> LogTimes(const std::string& path, long long from)
{
    std::vector<long long> times;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        // Reads the number a line begins with and ignores what follows; a line without one counts
        // as 0.
        const long long us = std::atoll(line.c_str());
        if (us >= from)
            times.push_back(us);
    }
    return times;
}

MbpollPolling PollWithMbpoll(const std::string& mbpoll, const std::string& link, const std::string& simLog,
                             std::chrono::milliseconds span)
{
    using test::ChildOptions;
    using test::ChildProcess;
    const ChildOptions quiet{.out = ChildOptions::Stream::Discard, .err = ChildOptions::Stream::Discard, .env = {}};
    const auto command = [&](std::vector<std::string> tail) {
        std::vector<std::string> args{mbpoll};
        args.insert(args.end(), kMbpollCommon.begin(), kMbpollCommon.end());
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };
    MbpollPolling r;
    rusage usage{};
    {
        // The one-shot run comes first, as its CPU time is taken off the long run's below.
        ChildProcess once(command({"-1", link}), quiet);
        if (!once.Started() || !once.Wait(std::chrono::seconds(30), &usage))
            return r;
        r.onceCpu = CpuMicros(usage);
    }
    // Taken after the one-shot run, so its request is left out of the count. The log's times and
    // this clock must share one epoch.
    const long long from = std::chrono::duration_cast<std::chrono::microseconds>(
                               Clock::now().time_since_epoch()).count();
    ChildProcess polling(command({"-l", "50", link}), quiet);
    if (!polling.Started())
        return r;
    const auto start = Clock::now();
    std::this_thread::sleep_for(span);
    if (!polling.Stop(SIGINT, std::chrono::seconds(5), &usage))
        return r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.seen = LogTimes(simLog, from);
    const auto polls = static_cast<double>(r.seen.size());
    r.ran = polls > 1;
    // The one-shot cost already holds one poll, hence polls - 1. With 101 polls, 60,000 µs in all
    // and 10,000 µs for one shot, a poll costs 50,000 / 100 = 500 µs. More than one poll is
    // needed, or this would divide by zero.
    if (r.ran)
        r.cpuPerPoll = (CpuMicros(usage) - r.onceCpu) / (polls - 1);
    return r;
}

std::string FirstLineOf(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> command{program};
    command.insert(command.end(), args.begin(), args.end());
    test::ChildProcess child(std::move(command), {.out = test::ChildOptions::Stream::Capture,
                                                  .err = test::ChildOptions::Stream::ToStdout, .env = {}});
    child.Read(std::chrono::seconds(10));
    // Without a newline find gives npos, and substr then takes the whole text.
    std::string text = child.Out().substr(0, child.Out().find('\n'));
    while (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

}  // namespace qz::bench
