/*
 * Runs one line on a thread of its own, polling its modules by a schedule and passing on gateway
 * requests between the polls, so the two never use the link at once. Run opens the link and the
 * queue and stays in Poll until a stop or a lost line; after a loss it marks the modules down,
 * waits and opens a new link. Poll lets ServeUntil work through the queue until a module is due,
 * asks that module, and hands the outcome to the store, the sink and the schedule. A stop has to
 * reach the thread wherever it waits, so RequestStop signals the sleep, the link and the queue.
 */
#include "tools/monitor/LineWorker.h"

#include "line/Overheard.h"
#include "protocol/frames.h"
#include "tools/monitor/Log.h"

#include "line/LineAddress.h"

#include <algorithm>

namespace qz::monitor {

LineWorker::LineWorker(LineConfig line, ReadingsStore& store, ReadingSink& sink, LinkMaker makeLink)
    : line_(std::move(line)), store_(store), sink_(sink), makeLink_(std::move(makeLink))
{
    Beat();
}

LineWorker::~LineWorker()
{
    // The thread uses this object's members, and destroying a std::thread that is still joinable
    // would end the program.
    RequestStop();
    Join();
}

void LineWorker::Start()
{
    thread_ = std::thread([this] { Run(); });
}

void LineWorker::RequestStop()
{
    {
        // Set under the mutex so that SleepUntil cannot miss the notification between its test of
        // stop_ and its wait.
        const std::lock_guard lock(mutex_);
        stop_ = true;
        linkStop_ = 1;
    }
    wake_.notify_all();
    queue_.Stop();
}

void LineWorker::Join()
{
    if (thread_.joinable())
        thread_.join();
}

// Returns false when a stop ended the sleep, and the caller must then leave Run.
bool LineWorker::SleepUntil(Clock::time_point until)
{
    std::unique_lock lock(mutex_);
    // In slices, so that the heartbeat goes on through long intervals.
    while (!stop_ && Clock::now() < until) {
        wake_.wait_until(lock, std::min(until, Clock::now() + std::chrono::seconds(1)));
        Beat();
    }
    return !stop_;
}

void LineWorker::Down()
{
    // Closed before the modules are reported down. Run calls this after each failed opening too,
    // so the sink hears only of the addresses that LineDown returns.
    queue_.SetOpen(false);
    for (const int address : store_.LineDown(line_.name))
        sink_.OnAvailability(line_.name, address, false);
}

void LineWorker::NoteOtherMaster(const Answer& a)
{
    if (a.foreign > 0)
        store_.CountOtherMaster(line_.name, a.foreign);
    // Frames are counted each time, but the log gets a line only when the state changes;
    // otherMaster_ holds the state last told.
    if (a.otherMaster == otherMaster_)
        return;
    otherMaster_ = a.otherMaster;
    if (otherMaster_)
        Say("线路 " + line_.name + "：线路上还有另一个主站：它的请求和应答已丢弃，不作为读数；与它的应答无法分辨的读数也丢弃");
    else
        Say("线路 " + line_.name + "：已有 " + std::to_string(line::OtherMasterWatch::kMemory.count()) + " 秒没有听到另一个主站");
}

void LineWorker::Run()
{
    std::string down;  // why the line is down, as last told; empty while it works
    bool opened = false;
    // Made once, outside the loop, so that an address moved by FollowAddressChange is still the
    // moved one after the line is reopened.
    PollSchedule schedule(line_.addresses, {std::chrono::milliseconds(line_.intervalMs), line_.offlineAfter,
                                            std::chrono::seconds(line_.offlineRetryS)});
    const std::string retry = "；每 " + std::to_string(kRetry.count()) + " 秒重试";
    while (true) {
        {
            const std::lock_guard lock(mutex_);
            if (stop_)
                return;
        }
        Beat();
        std::unique_ptr<PollLink> link = makeLink_(line_);
        link->StopBy(&linkStop_);
        link->SetLockNote(gatewayAddress_.empty() ? std::string() : "gateway " + gatewayAddress_);
        std::string error;
        if (!link->Open(error)) {
            // The same error at each retry is told once; a different one is told again.
            if (error != down)
                Say("线路 " + line_.name + "：" + error + retry);
            down = error;
            Down();
            if (!SleepUntil(Clock::now() + kRetry))
                return;
            continue;
        }
        // Open before it is said: a gateway client that acts on the word is served.
        queue_.SetOpen(true);
        if (!opened || !down.empty())
            Say("线路 " + line_.name + "：" + (down.empty() ? "" : "已恢复：") + "已打开 " + line_.port + "，" +
                std::to_string(line_.addresses.size()) + " 个模块");
        // Cleared only after the message above, which reads it to tell a recovery from a first
        // opening.
        down.clear();
        opened = true;
        schedule.Restart(Clock::now());
        const Ended ended = Poll(*link, schedule);
        // Before the link closes, so that the queue is not open for a line without a link.
        queue_.SetOpen(false);
        link->Close();
        // An empty reason means a stop, so the modules are not reported down. A lost line must
        // therefore bring a text that is not empty.
        if (ended.why.empty())
            return;
        Down();
        if (ended.network) {
            Say("线路 " + line_.name + "：" + ended.why + retry);
            // Kept as the last error told: if the next opening fails with the same text, it is not
            // logged twice.
            down = ended.why;
            if (!SleepUntil(Clock::now() + kRetry))
                return;
        } else {
            Say("线路 " + line_.name + "：串口断开：" + ended.why + "；重新打开");
            // Only a mark that the line was down, so that the reopening is told as a recovery.
            down = "lost";
            if (!SleepUntil(Clock::now() + std::chrono::seconds(1)))
                return;
        }
    }
}

// heardBefore matters only for a module that is back, where it tells a first answer from a resumed
// one. For one gone offline, turn.answered chooses between a plain notice and advice on the
// settings.
void LineWorker::Tell(const ModuleTurn& turn, PollSchedule::Change change, bool heardBefore)
{
    const std::string module = "线路 " + line_.name + "：地址 " + std::to_string(turn.address) + " 的模块";
    const std::string retry = "；每 " + std::to_string(line_.offlineRetryS) + " 秒询问一次，直到它应答";
    if (change == PollSchedule::Change::Back) {
        Say(module + (heardBefore ? "恢复应答" : "首次应答"));
        return;
    }
    if (turn.answered) {
        Say(module + "连续 " + std::to_string(turn.missed) + " 次无正确应答，已离线" + retry);
        return;
    }
    // Never heard: most often a wrong address or rate, not a module gone.
    const bool network = line::LooksLikeNetwork(line_.port);
    Say(module + "自启动以来从未应答（连续 " + std::to_string(turn.missed) + " 次无正确应答），已离线：请检查模块的地址是否为 " +
        std::to_string(turn.address) + "，" +
        (network ? std::string("设备服务器的串口速率是否与模块一致") : "速率 baud = " + std::to_string(line_.baud) +
                                                                         " 是否与模块一致") +
        "（模块只用 4800、9600、14400、19200），以及接线" + retry);
}

LineWorker::Ended LineWorker::Poll(PollLink& link, PollSchedule& schedule)
{
    while (true) {
        const std::size_t i = schedule.Next();
        const Served served = ServeUntil(link, schedule.Turn(i).due, schedule);
        if (served == Served::Stopped)
            return {};
        // lostConnection_ was set by PassOn, which found the loss while serving a client.
        if (served == Served::LineLost)
            return {link.LostText(), lostConnection_};
        // Read only after ServeUntil, since a request passed on there may have moved this module
        // to another address.
        const int address = schedule.Turn(i).address;
        const Answer a = link.Ask(address, std::chrono::milliseconds(line_.timeoutMs));
        if (a.stopped)
            return {};
        ++exchanges_;
        Beat();
        const auto now = Clock::now();
        // Returns before anything is recorded: a lost line is not a missed poll of the module.
        if (a.lineLost)
            return {link.LostText(), a.cannotConnect};
        NoteOtherMaster(a);
        const auto change =
            store_.Record(line_.name, address, a.result, a.seconds, a.reading, line_.offlineAfter, a.answeredUnread);
        if (a.reading)
            sink_.OnReading(line_.name, address, *a.reading);
        if (change != ReadingsStore::Change::None)
            sink_.OnAvailability(line_.name, address, change == ReadingsStore::Change::Up);
        // A reply another master's could not be told from still shows the module there.
        const bool answered = (a.result == Result::Ok && a.reading) || a.answeredUnread;
        // Taken before Done takes in this answer; afterwards a first answer could not be told from
        // a return.
        const bool heard = schedule.Turn(i).answered;
        if (const auto turn = schedule.Done(i, answered, now); turn != PollSchedule::Change::None)
            Tell(schedule.Turn(i), turn, heard);
    }
}

LineWorker::Served LineWorker::ServeUntil(PollLink& link, Clock::time_point due, PollSchedule& schedule)
{
    while (true) {
        BusRequest request;
        // Waits at most a second at a time, so that the heartbeat goes on while the next poll is
        // far off and no client asks.
        switch (queue_.Next(due, Clock::now() + std::chrono::seconds(1), request)) {
        case BusQueue::Turn::Stop: return Served::Stopped;
        case BusQueue::Turn::Poll: return Served::PollTurn;
        case BusQueue::Turn::Idle: Beat(); continue;
        case BusQueue::Turn::Request: break;
        }
        const bool kept = PassOn(link, request, schedule);
        Beat();
        if (!kept)
            return Served::LineLost;
    }
}

bool LineWorker::PassOn(PollLink& link, BusRequest& request, PollSchedule& schedule)
{
    BusReply reply;
    // Taken before the exchange, so it measures the wait for the bus alone and not the module's
    // answering time.
    reply.waitedS = std::chrono::duration<double>(Clock::now() - request.queued).count();
    // One try: a client that wants more asks again, in its next turn.
    const Passed passed = link.Pass(request.frame, std::chrono::milliseconds(line_.timeoutMs));
    ++exchanges_;
    if (passed.lineLost) {
        // The return value says only that the line is lost; this keeps for Poll whether it was the
        // connection that failed. The client is still answered first, since done is what settles
        // its request.
        lostConnection_ = passed.cannotConnect;
        reply.kind = BusReply::Kind::LineClosed;
        request.done(std::move(reply));
        return false;
    }
    switch (passed.kind) {
    case Passed::Kind::Reply: reply.kind = BusReply::Kind::Reply; break;
    case Passed::Kind::NoAnswer: reply.kind = BusReply::Kind::NoAnswer; break;
    case Passed::Kind::Damaged: reply.kind = BusReply::Kind::Damaged; break;
    }
    reply.frame = passed.reply;
    // Before done, which moves the reply away.
    if (reply.kind == BusReply::Kind::Reply)
        FollowAddressChange(request.frame, reply.frame, schedule);
    request.done(std::move(reply));
    return true;
}

// Keeps the polling on a module whose address a gateway client has just changed. Without this, the
// old address would be polled in vain and the module would be taken for offline.
void LineWorker::FollowAddressChange(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply,
                                     PollSchedule& schedule)
{
    if (request.size() != 8 || reply.size() != 8)
        return;
    const int from = request[0], to = request[5];
    // Builds the command that would make this change and compares the request with it, so another
    // request of eight bytes is not taken for one. From 1 to 5, the request begins with 1 and has
    // 5 as its sixth byte; the reply must begin with 5 and repeat the request's second to sixth
    // bytes.
    const CmdFrame change = ChangeAddressFrame(request[0], request[5]);
    // The module answers the change from the address it has just taken.
    if (!std::equal(change.begin(), change.end(), request.begin()) || reply[0] != to ||
        !std::equal(request.begin() + 1, request.begin() + 6, reply.begin() + 1) || from == to)
        return;
    auto& addresses = line_.addresses;
    const auto old = std::find(addresses.begin(), addresses.end(), from);
    if (old == addresses.end())
        return;
    // Nothing is moved here: the list and the schedule keep both entries, and the log tells of the
    // clash.
    if (std::find(addresses.begin(), addresses.end(), to) != addresses.end()) {
        Say("线路 " + line_.name + "：经由网关，地址 " + std::to_string(from) + " 的模块改为 " + std::to_string(to) +
            "，而地址 " + std::to_string(to) + " 已在监视之中：两个模块可能共用此地址");
        return;
    }
    *old = to;
    // The list and the schedule must change together, because the list serves a later opening and
    // the schedule decides whom Poll asks next.
    schedule.Move(from, to, Clock::now());
    Say("线路 " + line_.name + "：经由网关，地址 " + std::to_string(from) + " 的模块已改为地址 " + std::to_string(to) +
        "，此后读取新地址；配置文件仍写着地址 " + std::to_string(from) + "，重新读取配置后以配置文件为准");
    sink_.OnMoved(line_.name, from, to);
}

}  // namespace qz::monitor
