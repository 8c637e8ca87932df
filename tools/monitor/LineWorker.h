// One line's thread: one request at a time, the modules asked in turn,
// each at its own interval; a line that cannot be opened or is lost is
// tried again. Lines run in parallel, each in a worker of its own.
#pragma once

#include "tools/monitor/BusQueue.h"
#include "tools/monitor/Config.h"
#include "tools/monitor/PollLink.h"
#include "tools/monitor/Readings.h"
#include "tools/monitor/Schedule.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

namespace qz::monitor {

// Where a worker's news goes besides the store: the MQTT publisher.
class ReadingSink {
public:
    virtual ~ReadingSink() = default;
    virtual void OnReading(const std::string& line, int address, const Reading& reading) = 0;
    virtual void OnAvailability(const std::string& line, int address, bool online) = 0;
    // A set-address through the gateway was acknowledged: the module is polled at `to` from now on.
    virtual void OnMoved(const std::string& line, int from, int to)
    {
        (void)line;
        (void)from;
        (void)to;
    }
};

class LineWorker {
public:
    using Clock = std::chrono::steady_clock;
    using LinkMaker = std::function<std::unique_ptr<PollLink>(const LineConfig&)>;

    LineWorker(LineConfig line, ReadingsStore& store, ReadingSink& sink, LinkMaker makeLink = MakeLink);
    ~LineWorker();
    LineWorker(const LineWorker&) = delete;
    LineWorker& operator=(const LineWorker&) = delete;

    void Start();
    // Ends the worker after its current request.
    void RequestStop();
    void Join();

    // The last time the worker's loop went round: for the service watchdog.
    Clock::time_point Heartbeat() const { return Clock::time_point(Clock::duration(heartbeat_.load())); }
    std::uint64_t Exchanges() const { return exchanges_.load(); }
    const LineConfig& Line() const { return line_; }
    // The gateway's way onto the bus: requests wait here for their turn beside the polls.
    BusQueue& Queue() { return queue_; }
    // Where the gateway listens, written beside the line's lock for whoever finds it taken.
    void SetGatewayAddress(std::string address) { gatewayAddress_ = std::move(address); }

    // How long a line that cannot be opened waits before the next try.
    static constexpr std::chrono::seconds kRetry{5};

private:
    void Run();
    // Polls until a stop (empty) or the line is lost (the text to log).
    struct Ended {
        std::string why;       // empty: stopped
        bool network = false;  // a network line that could not connect again
    };
    Ended Poll(PollLink& link, PollSchedule& schedule);
    // Says a module's going offline or coming back, once each.
    void Tell(const ModuleTurn& turn, PollSchedule::Change change, bool heardBefore);
    // Sleeps until `until` or a stop; false at a stop.
    bool SleepUntil(Clock::time_point until);
    void Beat() { heartbeat_ = Clock::now().time_since_epoch().count(); }
    void Down();
    // The gateway's requests in their turns until the polls' turn at `due`.
    enum class Served { PollTurn, Stopped, LineLost };
    Served ServeUntil(PollLink& link, Clock::time_point due, PollSchedule& schedule);
    bool PassOn(PollLink& link, BusRequest& request, PollSchedule& schedule);
    void FollowAddressChange(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply,
                             PollSchedule& schedule);
    // Counts another master's frames; says when it appears and when it has gone.
    void NoteOtherMaster(const Answer& a);

    LineConfig line_;
    ReadingsStore& store_;
    ReadingSink& sink_;
    LinkMaker makeLink_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    // The same stop for the link's waits (read there as a signal's flag is).
    volatile std::sig_atomic_t linkStop_ = 0;
    std::atomic<Clock::rep> heartbeat_{0};
    std::atomic<std::uint64_t> exchanges_{0};
    BusQueue queue_;
    std::string gatewayAddress_;
    bool lostConnection_ = false;  // a gateway request found a network line that could not connect
    bool otherMaster_ = false;
};

}  // namespace qz::monitor
