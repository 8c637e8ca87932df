/*
 * Turns a HOST:PORT text into a bound, listening TCP socket: the text is parsed, resolved, bound
 * and listened on, then the address really bound is read back into the result. A failure on the
 * way returns with fd still -1, a Chinese text in error and errno set. On success the descriptor
 * is the caller's to close or hand on.
 */
#include "tools/monitor/Listen.h"

#include "line/ErrnoText.h"
#include "tools/monitor/Config.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qz::monitor {

Listening ListenOn(const std::string& listen, int backlog)
{
    Listening l;
    const auto hp = ParseHostPort(listen);
    if (!hp) {
        l.error = "监听地址有误：" + listen;
        errno = EINVAL;
        return l;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(hp->host.c_str(), std::to_string(hp->port).c_str(), &hints, &found); rc != 0) {
        l.error = "无法解析监听地址 " + listen + "：" + line::NameLookupText(rc);
        errno = EINVAL;
        return l;
    }
    // Only the first address found is tried. Close-on-exec keeps the socket out of programs this
    // process starts.
    int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    const int one = 1;
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // [::]:PORT then takes IPv6 alone and leaves the same port free for an IPv4 socket.
    if (fd >= 0 && found->ai_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
        // Kept before close and freeaddrinfo can change it; the caller gets it back in errno.
        const int e = errno;
        if (fd >= 0)
            close(fd);
        freeaddrinfo(found);
        l.error = e == EADDRINUSE ? "监听地址已被占用：" + listen + "（另一个程序在使用此端口）"
                                  : "无法在 " + listen + " 上监听：" + line::ErrorText(e, false, line::ErrnoContext::Network);
        errno = e;
        return l;
    }
    freeaddrinfo(found);
    // For port 0 only the bound socket knows the port the system chose.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    char host[INET6_ADDRSTRLEN] = {};
    if (bound.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(bound);
        l.port = ntohs(a.sin6_port);
        inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in&>(bound);
        l.port = ntohs(a.sin_port);
        inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    }
    l.fd = fd;
    l.family = bound.ss_family;
    l.host = host;
    return l;
}

}  // namespace qz::monitor
