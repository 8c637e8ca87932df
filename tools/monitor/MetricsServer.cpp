#include "tools/monitor/MetricsServer.h"

#include "tools/monitor/Config.h"
#include "tools/monitor/Exposition.h"
#include "tools/monitor/Listen.h"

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
    const Listening l = ListenOn(listen, 64);
    if (l.fd < 0) {
        error = l.error;
        return false;
    }
    const int fd = l.fd;
    port_ = l.port;
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD;
    if (l.family == AF_INET6)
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
