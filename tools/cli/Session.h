// The open line and the exchange on it that every command of qz7731r-cli
// shares: which port, its locks, the time-out and retries, and the messages
// for what went wrong, so that each command inherits them alike.
#pragma once

#include "line/Link.h"
#include "line/OpenLink.h"
#include "line/NetLink.h"
#include "line/Overheard.h"
#include "protocol/foreign.h"
#include "protocol/replycheck.h"
#include "line/ErrnoText.h"
#include "tools/cli/Options.h"
#include "tools/cli/Port.h"

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace qz::cli {

using line::ErrnoContext;
using line::ErrorText;

inline constexpr long kDefaultTimeoutMs = 1000;
// Over tcp://, a gateway answers every request itself (a reply, or 0B once
// its own retries found no module): it is waited for this long.
inline constexpr long kGatewayAnswerMs = 3000;

// Set by SIGINT/SIGTERM/SIGHUP once CatchStopSignals has run; ends a wait,
// so that the port's locks are released on the way out. g_signal: which.
extern volatile std::sig_atomic_t g_stop;
extern volatile std::sig_atomic_t g_signal;
void OnInterrupt(int signal);
void CatchStopSignals();

// "qz7731r-cli: text" on stderr.
void Say(const std::string& text);
// stdout; flush: at once, so that a pipe or a file sees each line as it comes.
void Out(const std::string& text, bool flush = true);
// Says text and where the usage is; the exit code of a bad command line.
int Usage(const std::string& text);

// The port as given, with the device it stands for where that differs.
std::string Named(const PortChoice& port);
// The port and its rate: "COM1（/dev/ttyUSB0） 9600 波特".
std::string Where(const PortChoice& port);

struct Settings {
    long timeoutMs = kDefaultTimeoutMs;
    long retries = 0;
    EchoMode echo = EchoMode::Auto;
    // --rs485, --connect-timeout, --connect-delay, --frame-gap; the rate and the name
    // are the port's (LinkOptionsFor).
    line::LinkOptions opening;
};

// --timeout, --retries, --echo, --rs485, --connect-timeout,
// --connect-delay and --frame-gap; an error text when one is bad.
std::string ReadSettings(const Options& o, Settings& s, long defaultTimeout);

// One open line and what every exchange on it needs.
struct Session {
    PortChoice port;
    std::unique_ptr<line::Link> link;
    Settings settings;
    bool verbose = false;
    // What ends an exchange's wait early; none: an exchange always runs to its end.
    const volatile std::sig_atomic_t* stop = &g_stop;
    // Commands that go on (poll, scan, station): a lost network line is
    // said once on stderr, the request counts as unanswered, and the next
    // one connects again.
    bool goOn = false;
    bool lossSaid = false;
    // The reply search, kept from exchange to exchange: its room is taken once.
    OwnReply stream{CmdFrame{}, Expectation{}, EchoMode::Off};
    // Another master's traffic on the line, and whether it is said (once,
    // until it has not been heard for a while).
    line::OtherMasterWatch watch{true, line::FrameGap::Rule(9600)};
    bool otherSaid = false;
    // The last request whose reply did not come in its time: it may still.
    std::optional<std::pair<CmdFrame, Expectation>> unanswered;
    line::Clock::duration unansweredWait{};
    long staleSeen = 0;  // Modbus TCP: late replies the link dropped, as counted so far
    bool lateSaid = false;
};

enum class Outcome { Good, NoReply, BadReply, Interrupted, LineLost };

struct Result {
    explicit Result(const Expectation& expected, Outcome outcome = Outcome::NoReply) : outcome(outcome), reply(expected)
    {
    }

    Outcome outcome = Outcome::NoReply;
    ReplyReader reply;
    std::vector<std::uint8_t> junk;  // of the last attempt: bytes that could not begin the reply
    bool echoDropped = false;
    // A network reply in the other framing (what to use instead), or one its
    // own framing shows to be no reply (a Modbus TCP frame's fault).
    std::string otherFraming;
    long tries = 1;  // how many times the frame went out
    bool lost = false;  // the connection was lost in this attempt (told already), the command goes on
    std::size_t foreign = 0;  // frames of another master heard in the exchange
    bool ambiguous = false;   // our reply could not be told from another master's
    bool othersOnly = false;  // the reply came when ours could not: another master's, and ours came not
    // A good reply to the request before this one, come after its wait.
    std::optional<ReplyReader> late = std::nullopt;
};

// Opens the line the options name; an exit code other than 0 on failure,
// when the reason has been said.
int OpenSession(const Options& o, Session& s, long defaultTimeout = kDefaultTimeoutMs);
// Opens the port already chosen in s.port with s.settings; false (and the
// reason said) when it does not open.
bool OpenLine(Session& s);

// How the port is opened: the settings' options with its rate and name,
// stopped by the stop signals.
line::LinkOptions LinkOptionsFor(const PortChoice& port, const Settings& settings, bool verbose);

// One attempt: the frame out, its reply (among echo and junk) in, until
// the deadline; no retry and nothing said but under --verbose.
Result ExchangeOnce(Session& s, const CmdFrame& frame, const Expectation& expected,
                    line::Clock::time_point deadline);

// Sends the frame and waits for its reply, again up to --retries times
// when none comes or a bad one does.
Result Exchange(Session& s, const CmdFrame& frame, const Expectation& expected);
// The same with this call's own number of retries.
Result Exchange(Session& s, const CmdFrame& frame, const Expectation& expected, long retries);

// The reply to the last request that got none in its time, where it comes
// now (waited for up to twice that time): said, and handed back.
std::optional<ReplyReader> HearLate(Session& s);

// Waits until `until` as line::Idle does, and tells another master's
// frames that come meanwhile.
line::Wait IdleWatching(Session& s, line::Clock::time_point until);

// A network line lost where the command goes on: said once, until a reply
// comes again.
void SayLoss(Session& s);

// Tells what went wrong; the exit code for it.
int Report(const Session& s, const Result& r);

}  // namespace qz::cli
