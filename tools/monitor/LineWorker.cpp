#include "tools/monitor/LineWorker.h"

#include "line/Overheard.h"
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
    for (const int address : store_.LineDown(line_.name))
        sink_.OnAvailability(line_.name, address, false);
}

void LineWorker::NoteOtherMaster(const Answer& a)
{
    if (a.foreign > 0)
        store_.CountOtherMaster(line_.name, a.foreign);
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
        Poll(*link);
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
        if (!SleepUntil(due[i]))
            return;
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
        NoteOtherMaster(a);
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

}  // namespace qz::monitor
