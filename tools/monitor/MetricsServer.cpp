#include "tools/monitor/MetricsServer.h"

#include "tools/monitor/Config.h"
#include "tools/monitor/Exposition.h"
#include "tools/monitor/Listen.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qz::monitor {

namespace {

// Clients at once, and of one address: slow or idle clients of one host
// cannot take every place, and many hosts' take a fraction of them.
constexpr unsigned kConnections = 1000;
constexpr unsigned kConnectionsPerAddress = 32;
// Seconds a connection may stay without a byte.
constexpr unsigned kIdleSeconds = 10;

MHD_Result Answer(MHD_Connection* connection, unsigned status, const std::string& body, const char* type)
{
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, "Content-Type", type);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, "Allow", "GET, HEAD");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result OnRequest(void* server, MHD_Connection* connection, const char* url, const char* method,
                     const char* /*version*/, const char* /*upload*/, size_t* uploadSize, void** state)
{
    // The first call only sees the headers: the answer comes at the next,
    // once the request is whole.
    static int seen = 0;
    if (*state == nullptr) {
        *state = &seen;
        return MHD_YES;
    }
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
    const Listening l = ListenOn(listen, 256);
    if (l.fd < 0) {
        error = l.error;
        return false;
    }
    const int fd = l.fd;
    port_ = l.port;
    // Room for the connections: the soft limit of open files up to the hard one.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kConnections + 256) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, kConnections + 256);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // epoll (MHD_USE_AUTO) where select would stop at 1024 descriptors.
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD;
    if (l.family == AF_INET6)
        flags |= MHD_USE_IPv6;
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, this, MHD_OPTION_LISTEN_SOCKET, fd,
                               MHD_OPTION_CONNECTION_LIMIT, kConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                               kConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_END);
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
