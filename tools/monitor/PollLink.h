// The one exchange the monitor makes on a line: the measurement query to an
// address and its reply, checked and read, over the line layer's link (a
// tty, RTU over TCP or Modbus TCP); a seam the tests can fill.
#pragma once

#include "tools/monitor/Config.h"
#include "tools/monitor/Readings.h"

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace qz::monitor {

struct Answer {
    Result result = Result::Other;
    std::optional<double> seconds;   // where a reply came
    std::optional<Reading> reading;  // a good reply's values
    bool lineLost = false;
    bool cannotConnect = false;  // lost: a network line that could not connect again
    bool stopped = false;        // cut short by the worker's stop: no answer either way
    std::size_t foreign = 0;  // frames of another master heard in the exchange
    // Another master is about (heard within the last while): the line's
    // state that the log tells as it changes.
    bool otherMaster = false;
    // The module answered, in a reply that could not be told from another
    // master's (or only to another's request): no reading, no missed poll.
    bool answeredUnread = false;
};

// A request passed on as it came (the gateway's), and how it ended.
struct Passed {
    enum class Kind { Reply, NoAnswer, Damaged };
    Kind kind = Kind::NoAnswer;
    std::vector<std::uint8_t> reply;  // RTU form, checksum checked
    bool lineLost = false;
    bool cannotConnect = false;  // lost: a network line that could not connect again
};

class PollLink {
public:
    virtual ~PollLink() = default;
    // Takes the line with the locks every program of the tool takes; false
    // with a Chinese text (which names who holds it, where another does).
    virtual bool Open(std::string& error) = 0;
    virtual void Close() = 0;
    // The measurement query (function 3, registers 0 and 1) and its reply,
    // waited for at most `timeout`.
    virtual Answer Ask(int address, std::chrono::milliseconds timeout) = 0;
    // Any request in RTU form and its reply, read by the reply's length,
    // waited for at most `timeout`. A link that cannot pass frames answers none.
    virtual Passed Pass(std::span<const std::uint8_t> request, std::chrono::milliseconds timeout)
    {
        (void)request;
        (void)timeout;
        return {};
    }
    // A line for the lock file of a tty the link takes (where the gateway
    // listens); set before Open.
    virtual void SetLockNote(const std::string& note) { (void)note; }
    // What went wrong with the line, for the message after a lost line. A
    // network link that lost its connection connects anew at the next
    // request; only a lost tty is reopened from the start.
    virtual std::string LostText() const = 0;
    // The flag that ends every wait of the link (its connects too) once set:
    // the worker's stop, which then comes within the request's time-out.
    virtual void StopBy(const volatile std::sig_atomic_t* stop) { (void)stop; }
};

std::unique_ptr<PollLink> MakeLink(const LineConfig& line);

// The readings of a good reply to the measurement query: temperature and
// humidity in their units; none when a register holds the module's error
// mark FFFF.
std::optional<Reading> ReadingOfReply(std::span<const std::uint8_t> reply);
// The present time as a reading's time.
void StampNow(Reading& reading);

}  // namespace qz::monitor
