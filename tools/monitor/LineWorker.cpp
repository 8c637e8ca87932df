#include "tools/monitor/LineWorker.h"

#include "protocol/frames.h"
#include "tools/monitor/Log.h"

#include <algorithm>

namespace qz::monitor {

LineWorker::LineWorker(LineConfig line, ReadingsStore& store, ReadingSink& sink, LinkMaker makeLink)
    : line_(std::move(line)), store_(store), sink_(sink), makeLink_(std::move(makeLink))
{
    Beat();
}

LineWorker::~LineWorker()
{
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
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    queue_.Stop();
}

void LineWorker::Join()
{
    if (thread_.joinable())
        thread_.join();
}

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
    queue_.SetOpen(false);
    for (const int address : store_.LineDown(line_.name))
        sink_.OnAvailability(line_.name, address, false);
}

void LineWorker::Run()
{
    std::string lastError;
    bool opened = false;
    while (true) {
        {
            const std::lock_guard lock(mutex_);
            if (stop_)
                return;
        }
        Beat();
        std::unique_ptr<PollLink> link = makeLink_(line_);
        link->SetLockNote(gatewayAddress_.empty() ? std::string() : "gateway " + gatewayAddress_);
        std::string error;
        if (!link->Open(error)) {
            if (error != lastError)
                Say("线路 " + line_.name + "：" + error + "；每 " + std::to_string(kRetry.count()) + " 秒重试");
            lastError = error;
            Down();
            if (!SleepUntil(Clock::now() + kRetry))
                return;
            continue;
        }
        if (!lastError.empty() || !opened)
            Say("线路 " + line_.name + "：已打开 " + line_.port + "，" + std::to_string(line_.addresses.size()) +
                " 个模块");
        lastError.clear();
        opened = true;
        queue_.SetOpen(true);
        Poll(*link);
        queue_.SetOpen(false);
        link->Close();
    }
}

void LineWorker::Poll(PollLink& link)
{
    const std::size_t n = line_.addresses.size();
    const auto interval = std::chrono::milliseconds(line_.intervalMs);
    const auto start = Clock::now();
    // The modules' first turns spread over one interval.
    std::vector<Clock::time_point> due(n);
    for (std::size_t i = 0; i < n; ++i)
        due[i] = start + interval * static_cast<long>(i) / static_cast<long>(n);
    while (true) {
        // The earliest due; asked last, a module waits behind the others.
        const std::size_t i = static_cast<std::size_t>(std::min_element(due.begin(), due.end()) - due.begin());
        const Served served = ServeUntil(link, due[i]);
        if (served == Served::Stopped)
            return;
        if (served == Served::LineLost) {
            Say("线路 " + line_.name + "：串口断开：" + link.LostText() + "；重新打开");
            Down();
            SleepUntil(Clock::now() + std::chrono::seconds(1));
            return;
        }
        const int address = line_.addresses[i];
        const Answer a = link.Ask(address, std::chrono::milliseconds(line_.timeoutMs));
        ++exchanges_;
        Beat();
        const auto now = Clock::now();
        if (a.lineLost) {
            Say("线路 " + line_.name + "：串口断开：" + link.LostText() + "；重新打开");
            Down();
            SleepUntil(now + std::chrono::seconds(1));
            return;
        }
        const auto change = store_.Record(line_.name, address, a.result, a.seconds, a.reading);
        if (a.reading)
            sink_.OnReading(line_.name, address, *a.reading);
        if (change != ReadingsStore::Change::None)
            sink_.OnAvailability(line_.name, address, change == ReadingsStore::Change::Up);
        // The period is kept from turn to turn; a turn missed is not made up.
        due[i] += interval;
        if (due[i] < now)
            due[i] = now;
    }
}

LineWorker::Served LineWorker::ServeUntil(PollLink& link, Clock::time_point due)
{
    while (true) {
        BusRequest request;
        switch (queue_.Next(due, Clock::now() + std::chrono::seconds(1), request)) {
        case BusQueue::Turn::Stop: return Served::Stopped;
        case BusQueue::Turn::Poll: return Served::PollTurn;
        case BusQueue::Turn::Idle: Beat(); continue;
        case BusQueue::Turn::Request: break;
        }
        const bool kept = PassOn(link, request);
        Beat();
        if (!kept)
            return Served::LineLost;
    }
}

bool LineWorker::PassOn(PollLink& link, BusRequest& request)
{
    BusReply reply;
    reply.waitedS = std::chrono::duration<double>(Clock::now() - request.queued).count();
    // One try: a client that wants more asks again, in its next turn.
    const Passed passed = link.Pass(request.frame, std::chrono::milliseconds(line_.timeoutMs));
    ++exchanges_;
    if (passed.lineLost) {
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
    if (reply.kind == BusReply::Kind::Reply)
        FollowAddressChange(request.frame, reply.frame);
    request.done(std::move(reply));
    return true;
}

void LineWorker::FollowAddressChange(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply)
{
    if (request.size() != 8 || reply.size() != 8)
        return;
    const int from = request[0], to = request[5];
    const CmdFrame change = ChangeAddressFrame(request[0], request[5]);
    // The module answers the change from the address it has just taken.
    if (!std::equal(change.begin(), change.end(), request.begin()) || reply[0] != to ||
        !std::equal(request.begin() + 1, request.begin() + 6, reply.begin() + 1) || from == to)
        return;
    auto& addresses = line_.addresses;
    const auto old = std::find(addresses.begin(), addresses.end(), from);
    if (old == addresses.end())
        return;
    if (std::find(addresses.begin(), addresses.end(), to) != addresses.end()) {
        Say("线路 " + line_.name + "：经由网关，地址 " + std::to_string(from) + " 的模块改为 " + std::to_string(to) +
            "，而地址 " + std::to_string(to) + " 已在监视之中：两个模块可能共用此地址");
        return;
    }
    *old = to;
    Say("线路 " + line_.name + "：经由网关，地址 " + std::to_string(from) + " 的模块已改为地址 " + std::to_string(to) +
        "，此后读取新地址；配置文件仍写着地址 " + std::to_string(from) + "，重新读取配置后以配置文件为准");
    sink_.OnMoved(line_.name, from, to);
}

}  // namespace qz::monitor
