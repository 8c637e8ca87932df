#include "tools/monitor/MetricsServer.h"

#include "tools/monitor/Config.h"
#include "tools/monitor/Exposition.h"
#include "line/ErrnoText.h"

#include <cerrno>
#include <string_view>

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qz::monitor {

namespace {

MHD_Result Answer(MHD_Connection* connection, unsigned status, const std::string& body, const char* type)
{
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, "Content-Type", type);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result OnRequest(void* server, MHD_Connection* connection, const char* url, const char* method,
                     const char* /*version*/, const char* /*upload*/, size_t* uploadSize, void** /*state*/)
{
    const std::string_view m(method);
    if (m != "GET" && m != "HEAD")
        return Answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "GET /metrics\n", "text/plain; charset=utf-8");
    if (*uploadSize != 0) {
        *uploadSize = 0;
        return MHD_YES;
    }
    const std::string_view path(url);
    if (path == "/metrics")
        return Answer(connection, MHD_HTTP_OK, static_cast<const MetricsServer*>(server)->Body(), kMetricsContentType);
    if (path == "/")
        return Answer(connection, MHD_HTTP_OK,
                      "<html><head><title>qz7731r-monitor</title></head><body><a href=\"/metrics\">Metrics</a>"
                      "</body></html>\n",
                      "text/html; charset=utf-8");
    return Answer(connection, MHD_HTTP_NOT_FOUND, "not found: GET /metrics\n", "text/plain; charset=utf-8");
}

}  // namespace

MetricsServer::~MetricsServer() { Stop(); }

bool MetricsServer::Start(const std::string& listen, std::string& error)
{
    const auto hp = ParseHostPort(listen);
    if (!hp) {
        error = "监听地址有误：" + listen;
        errno = EINVAL;
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(hp->host.c_str(), std::to_string(hp->port).c_str(), &hints, &found); rc != 0) {
        error = "无法解析监听地址 " + listen + "：" + line::NameLookupText(rc);
        errno = EINVAL;
        return false;
    }
    // The socket is made here, not by the library, so that an address in
    // use is told as such.
    int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    const int one = 1;
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd >= 0 && found->ai_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
        const int e = errno;
        if (fd >= 0)
            close(fd);
        freeaddrinfo(found);
        error = e == EADDRINUSE ? "监听地址已被占用：" + listen + "（另一个程序在使用此端口）"
                                : "无法在 " + listen + " 上监听：" + line::ErrorText(e, false, line::ErrnoContext::Network);
        errno = e;
        return false;
    }
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD;
    if (bound.ss_family == AF_INET6)
        flags |= MHD_USE_IPv6;
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, this, MHD_OPTION_LISTEN_SOCKET, fd,
                               MHD_OPTION_CONNECTION_LIMIT, 64u, MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    if (!daemon_) {
        close(fd);
        error = "无法启动 HTTP 服务：" + listen;
        errno = EIO;
        return false;
    }
    return true;
}

void MetricsServer::Stop()
{
    if (daemon_) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;  // the library closed the listening socket
    }
}

}  // namespace qz::monitor
