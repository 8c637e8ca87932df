/*
 * Looks up host names without holding the caller past its deadline, and builds comparable keys
 * from the addresses found. ResolveHost first tries the host as a numeric address in the caller's
 * thread, then hands a real lookup to a detached thread and waits on a shared Pending for its
 * result, the deadline or a stop. OpenedKeys uses it to give different spellings of one port the
 * same keys.
 */
#include "line/Resolve.h"

#include "line/ErrnoText.h"
#include "line/LineAddress.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qz::line {

namespace {

// How often a wait for a lookup looks at the stop flag.
constexpr auto kStopSlice = std::chrono::milliseconds(50);

// Ties freeaddrinfo to the last copy of the pointer, so that results can be copied freely and the
// list is freed once.
std::shared_ptr<addrinfo> Own(addrinfo* found) { return {found, [](addrinfo* a) { freeaddrinfo(a); }}; }

// getaddrinfo as the links want it; blocking.
Resolved Lookup(const std::string& host, const std::string& port, int extraFlags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG | extraFlags;
    addrinfo* found = nullptr;
    int code = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (code == EAI_NONAME || code == EAI_FAMILY || code == EAI_ADDRFAMILY) {
        // Without a configured address, AI_ADDRCONFIG hides even loopback.
        hints.ai_flags &= ~AI_ADDRCONFIG;
        code = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    }
    Resolved r;
    r.code = code;
    // errno means something only with EAI_SYSTEM, and is read before another library call can
    // change it.
    r.error = code == EAI_SYSTEM ? errno : 0;
    if (code == 0)
        r.found = Own(found);
    return r;
}

// One lookup's result, shared by the waiting caller and the lookup's thread.
struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    Resolved result;
};

std::string NumericText(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        // The brackets keep the address's own colons apart from the one before the port.
        return "[" + std::string(text) + "]";
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return text;
}

}  // namespace

Resolved ResolveHost(const std::string& host, int port, Clock::time_point deadline, StopFlag stop)
{
    const std::string service = std::to_string(port);
    if (Resolved numeric = Lookup(host, service, AI_NUMERICHOST); numeric.code == 0)
        return numeric;
    auto pending = std::make_shared<Pending>();
    try {
        // The captures are copies because the thread may outlive this call and its arguments.
        std::thread([pending, host, service] {
            Resolved r = Lookup(host, service, 0);
            const std::lock_guard lock(pending->mutex);
            pending->result = std::move(r);
            pending->finished = true;
            pending->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return Lookup(host, service, 0);  // no thread to be had: unbounded, as before
    }
    std::unique_lock lock(pending->mutex);
    // Waits in slices because setting the stop flag does not notify the condition: with 120 ms
    // left it wakes at about 50, 100 and 120 ms, and sooner when the lookup ends.
    while (!pending->finished && Clock::now() < deadline && !(stop && *stop))
        pending->done.wait_until(lock, std::min(deadline, Clock::now() + kStopSlice));
    // A result is taken even if it came just as the deadline passed or a stop was set.
    if (pending->finished)
        return pending->result;
    Resolved late;
    late.code = EAI_AGAIN;
    late.timedOut = true;
    return late;
}

std::string ResolveFailureText(const std::string& host, const Resolved& r, std::chrono::milliseconds bound)
{
    if (r.timedOut)
        return "解析主机名 " + host + " 超时（名称服务器在 " + std::to_string(bound.count()) + " 毫秒内无应答）";
    if (r.code == EAI_SYSTEM)
        return "解析主机名 " + host + " 失败：" + ErrorText(r.error, false, ErrnoContext::Network);
    return NameLookupText(r.code) + "：" + host;
}

std::vector<std::string> OpenedKeys(const std::string& port, Clock::time_point deadline)
{
    const ParsedLine parsed = ParseLineAddress(port);
    if (!parsed.address || !parsed.address->IsNetwork()) {
        char real[PATH_MAX];
        // A path that cannot be resolved, such as that of an unplugged device, stands for itself.
        return {realpath(port.c_str(), real) ? std::string(real) : port};
    }
    const LineAddress& a = *parsed.address;
    // The scheme is part of the key, so one host and port under the two framings gives different
    // keys.
    const std::string scheme = a.kind == LineAddress::Kind::ModbusTcp ? "tcp://" : "rtu+tcp://";
    const Resolved r = ResolveHost(a.host, a.port, deadline);
    if (!r.found)
        return {a.Text()};
    std::vector<std::string> keys;
    for (const addrinfo* i = r.found.get(); i; i = i->ai_next) {
        std::string key = scheme + NumericText(i->ai_addr) + ":" + std::to_string(a.port);
        // Keeps the resolver's order while dropping an address that is listed twice.
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(std::move(key));
    }
    return keys;
}

}  // namespace qz::line
