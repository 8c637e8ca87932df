// A host name's lookup bounded by a deadline. glibc's getaddrinfo cannot be
// cancelled and, with a name server that never answers, takes its own
// time-outs (5 s per try and server); so the lookup runs in a thread of its
// own and the caller waits only until its deadline or a stop. A lookup left
// behind ends in its thread and frees what it found.
#pragma once

#include "line/Link.h"

#include <memory>
#include <string>
#include <vector>

#include <netdb.h>

namespace qz::line {

struct Resolved {
    // What getaddrinfo found (stream sockets), in its order; null on failure.
    std::shared_ptr<addrinfo> found;
    int code = 0;           // getaddrinfo's EAI_ code; 0 on success
    int error = 0;          // errno where code is EAI_SYSTEM
    bool timedOut = false;  // the deadline came first (or a stop)
};

// Looks `host` up for TCP `port` until `deadline`. A numeric address is
// taken at once, without a thread.
Resolved ResolveHost(const std::string& host, int port, Clock::time_point deadline, StopFlag stop = nullptr);

// The failed lookup in the operator's words: "解析主机名 H 超时（名称服务器在
// `bound` 内无应答）" or NameLookupText's.
std::string ResolveFailureText(const std::string& host, const Resolved& r, std::chrono::milliseconds bound);

// What a line's port opens, for telling two spellings of one port apart:
// for a device its real path (every symlink resolved), for a network
// address one key per address the host resolves to ("tcp://127.0.0.1:502",
// "rtu+tcp://[::1]:4001"). A name that does not resolve by `deadline` keys
// by its own text.
std::vector<std::string> OpenedKeys(const std::string& port, Clock::time_point deadline);

}  // namespace qz::line
