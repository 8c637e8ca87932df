// What the tests of the simulator's process share: the query and its reply,
// the bound of a wait, the check of one reply, and a run to the end.
#pragma once

#include "tests/sim/Line.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Hex.h"
#include "tests/support/SimProcess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz::test {

inline constexpr std::chrono::milliseconds kBound{5000};
inline const Line::Bytes kQuery = FromHex("01 03 00 00 00 02 C4 0B");
inline const std::string kReply = "01 03 04 09 C4 17 70 B6 46";

// A case of a simulator's mode: its options, a request, the whole reply.
struct ReplyCase {
    const char* name;
    std::vector<std::string> args;
    Line::Bytes request;
    std::string reply;
};

// The request goes out, the reply comes whole, and nothing after it.
inline void ExpectOnlyReply(Line& line, const Line::Bytes& request, const std::string& reply)
{
    ASSERT_TRUE(line.Write(request));
    EXPECT_EQ(ToHex(line.Read(FromHex(reply).size(), kBound)), reply);
    EXPECT_TRUE(line.ReadFor(std::chrono::milliseconds(50)).empty()) << "nothing beyond the reply";
}

// The simulator run to its end with the whole command line given (no --link
// of SimProcess's): for the runs that must stop at once.
struct SimRun {
    int exitCode = -1;  // -1: no end in time, or killed
    std::string out, err;
};

inline SimRun RunSimToEnd(const std::vector<std::string>& args,
                          std::chrono::milliseconds bound = std::chrono::seconds(10))
{
    std::vector<std::string> argv{SimProcess::Program()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.err = ChildOptions::Stream::Capture;
    ChildProcess child(argv, options);
    SimRun run;
    if (!child.Started()) {
        run.err = child.Error();
        return run;
    }
    child.Read(bound);
    const auto status = child.Wait(bound);
    run.exitCode = status ? ChildProcess::ExitCode(*status) : -1;
    run.out = child.Out();
    run.err = child.Err();
    return run;
}

}  // namespace qz::test
