/*
 * Keeps a queue per client under one mutex and lets Next pick whose exchange goes on the bus.
 * Submit stamps and files a request, then wakes Next; closing or stopping takes all queued
 * requests out and answers them. The done callbacks run with the mutex released, so a callback may
 * call the queue again. After Stop nothing is accepted any more.
 */
#include "tools/monitor/BusQueue.h"

namespace qz::monitor {

void BusQueue::Submit(BusRequest request)
{
    {
        std::unique_lock lock(mutex_);
        if (open_ && !stop_) {
            request.queued = Clock::now();
            waiting_[request.client].push_back(std::move(request));
            lock.unlock();
            wake_.notify_all();
            return;
        }
    }
    request.done(BusReply{BusReply::Kind::LineClosed, {}, 0});
}

void BusQueue::Forget(int client)
{
    const std::lock_guard lock(mutex_);
    waiting_.erase(client);
}

void BusQueue::SettleAll(std::unique_lock<std::mutex>& lock)
{
    // Taken out before the lock is dropped, so a request is either settled here or handed out by
    // Next, not both. The callers get the lock back held.
    auto settled = std::move(waiting_);
    waiting_.clear();
    lock.unlock();
    for (auto& [client, requests] : settled) {
        for (BusRequest& r : requests)
            r.done(BusReply{BusReply::Kind::LineClosed, {}, 0});
    }
    lock.lock();
}

void BusQueue::SetOpen(bool open)
{
    std::unique_lock lock(mutex_);
    open_ = open;
    if (!open)
        SettleAll(lock);
}

void BusQueue::Stop()
{
    std::unique_lock lock(mutex_);
    stop_ = true;
    open_ = false;
    SettleAll(lock);
    lock.unlock();
    wake_.notify_all();
}

std::size_t BusQueue::Queued() const
{
    const std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [client, requests] : waiting_)
        n += requests.size();
    return n;
}

BusQueue::Turn BusQueue::Next(Clock::time_point pollDue, Clock::time_point until, BusRequest& request)
{
    std::unique_lock lock(mutex_);
    while (true) {
        if (stop_)
            return Turn::Stop;
        // With empty deques gone, a non-empty map means a request is waiting, and front() below is
        // valid.
        std::erase_if(waiting_, [](const auto& entry) { return entry.second.empty(); });
        const auto now = Clock::now();
        const bool pollReady = now >= pollDue;
        if (pollReady || !waiting_.empty()) {
            // The first one after the last served, in the order polls, then the clients by number.
            auto after = waiting_.upper_bound(last_);
            // With 1 and 3 waiting and last_ at 1, client 3 goes next, then the polls if due, else
            // 1 again.
            if (after == waiting_.end() && pollReady) {
                last_ = 0;
                return Turn::Poll;
            }
            if (after == waiting_.end())
                after = waiting_.begin();
            last_ = after->first;
            request = std::move(after->second.front());
            after->second.pop_front();
            return Turn::Request;
        }
        if (now >= until)
            return Turn::Idle;
        wake_.wait_until(lock, std::min(pollDue, until));
    }
}

}  // namespace qz::monitor
