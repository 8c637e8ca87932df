/*
 * Runs the simulator as a child process and learns from its first output line which device it
 * serves. The constructor completes the arguments, adding a link in a temporary directory if
 * needed, and Start launches the child and waits for that line. Failures are left in error_ with
 * running_ false.
 */
#include "tests/support/SimProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

namespace qz::test {

std::string SimProcess::Program() { return QZ_SIM_PATH; }

SimProcess::SimProcess(std::vector<std::string> args, std::string link,
                       std::chrono::milliseconds startBound, ProcessGroup group)
    : group_(group), link_(std::move(link))
{
    // Options are compared as whole arguments. With either one present no link is added, and a
    // link passed by the caller is not handed on.
    const auto given = [&](const char* option) { return std::find(args.begin(), args.end(), option) != args.end(); };
    if (!given("--device") && !given("--listen")) {
        if (link_.empty()) {
            char pattern[] = "/tmp/qz7731r-sim-XXXXXX";
            if (!mkdtemp(pattern)) {
                error_ = std::string("mkdtemp: ") + std::strerror(errno);
                return;
            }
            tempDir_ = pattern;
            link_ = tempDir_ + "/COM1";
        }
        args.push_back("--link");
        args.push_back(link_);
    }
    Start(std::move(args), startBound);
}

void SimProcess::Start(std::vector<std::string> args, std::chrono::milliseconds startBound)
{
    args.insert(args.begin(), Program());
    ChildOptions options;
    options.group = group_;
    child_ = std::make_unique<ChildProcess>(std::move(args), options);
    if (!child_->Started()) {
        error_ = child_->Error();
        return;
    }
    // The simulator prints its device path once it is ready to serve.
    const auto hasLine = [](const std::string& out) { return out.find('\n') != std::string::npos; };
    // A failure here does not return: the missing newline leads into the branch below, which stops
    // the child and adds its exit status to the message.
    if (!child_->Read(startBound, hasLine))
        error_ = child_->OutEnded() ? "the simulator ended before it reported a device"
                                    : "no device line from the simulator in time";
    child_->CloseOutput();
    const std::string& line = child_->Out();
    const auto end = line.find('\n');
    if (end == std::string::npos || end == 0) {
        if (error_.empty())
            error_ = "the simulator reported an empty device";
        const auto status = child_->Stop(SIGTERM, std::chrono::seconds(5));
        if (status && WIFEXITED(*status))
            error_ += " (exit status " + std::to_string(WEXITSTATUS(*status)) + ")";
        return;
    }
    // The newline is cut off, leaving the device text alone.
    device_ = line.substr(0, end);
    running_ = true;
}

SimProcess::~SimProcess()
{
    // The simulator is stopped before its link is removed. Only a directory made here is cleaned
    // up; a link path chosen by the caller is left alone.
    Stop();
    if (!tempDir_.empty()) {
        unlink(link_.c_str());  // in case the simulator could not remove it
        rmdir(tempDir_.c_str());
    }
}

pid_t SimProcess::Pid() const { return child_ ? child_->Pid() : -1; }

int SimProcess::Stop(std::chrono::milliseconds bound)
{
    running_ = false;
    if (!child_ || child_->Pid() <= 0)
        return -1;
    // Returns the wait status, to be read with WIFEXITED and the like, or -1 when there is none.
    return child_->Stop(SIGTERM, bound).value_or(-1);
}

}  // namespace qz::test
