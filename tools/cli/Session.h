// The open line and one exchange on it, as every command of qz7731r-cli
// uses them: the port chosen and opened, a frame sent and its reply checked.
#pragma once

#include "tools/cli/Options.h"
#include "tools/cli/Port.h"
#include "tools/cli/ReplyCheck.h"
#include "tools/cli/TtyLine.h"

#include <string>

namespace qz::cli {

inline constexpr long kDefaultTimeoutMs = 1000;

struct Settings {
    long timeoutMs = kDefaultTimeoutMs;
    long retries = 0;
};

// One open line and what every exchange on it needs.
struct Session {
    PortChoice port;
    TtyLine line;
    Settings settings;
    bool verbose = false;
};

enum class Outcome { Good, NoReply, BadReply, Interrupted, LineLost };

struct Result {
    Outcome outcome = Outcome::NoReply;
    ReplyReader reply;
};

// A line for people, on stderr.
void Say(const std::string& text);
// Says what was wrong with the command line; the exit code for it.
int Usage(const std::string& text);
// The port and its rate, for messages.
std::string Where(const PortChoice& port);

// Opens the line the options name; an exit code other than 0 on failure.
int OpenSession(const Options& o, Session& s, long defaultTimeout = kDefaultTimeoutMs);
// Sends the frame and waits for its reply, again up to --retries times
// when none comes or a bad one does.
Result Exchange(Session& s, const CmdFrame& frame, const Expectation& expected);
// Tells what went wrong; the exit code for it.
int Report(const Session& s, const Result& r);

}  // namespace qz::cli
