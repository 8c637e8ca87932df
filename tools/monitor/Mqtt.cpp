/*
 * Publishes readings, availability and Home Assistant discovery messages to an MQTT broker through
 * libmosquitto. A thread started by Start makes one session after another, with growing waits
 * between them, and the library's callbacks report connects, losses and acknowledgements. Readings
 * wait in a bounded queue until the broker has acknowledged them, while texts that describe a
 * lasting state sit in a map by topic and are sent again after a connect. One mutex guards the
 * queue, the map and the connection flags, and the helpers that send expect it to be held. Stop
 * ends the thread and releases the client.
 */
#include "tools/monitor/Mqtt.h"

#include "line/ErrnoText.h"
#include "tools/monitor/Log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <random>
#include <thread>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/socket.h>

namespace qz::monitor {

namespace {

// Readings handed to the library and not yet acknowledged, at most: the
// rest wait in our own bounded queue, in order.
constexpr std::size_t kWindow = 10;
// The broker acknowledges each message, which ends in OnPublish; a reading leaves the queue only
// then. One cut off before its acknowledgement is sent again and may arrive twice.
constexpr int kQos = 1;
// Reconnects: from 1 s, doubling to 30 s, each spread over half to one and a
// half of it, so that a plant of monitors does not come back as one surge.
constexpr std::chrono::milliseconds kFirstRetry{1000};
// Failed attempts in a row wait about 1, 2, 4, 8, 16 and then 30 s.
constexpr std::chrono::milliseconds kLastRetry{30000};
// Another connection took our client id: another monitor of the same name.
// Taking it back at once would throw that one off in turn, each second; a
// long wait, growing, leaves one of them on the broker at a time.
constexpr std::chrono::milliseconds kFirstTakenRetry{60000};
// Here the waits go 60, 120, 240, 480 and then 900 s, before the spread.
constexpr std::chrono::milliseconds kLastTakenRetry{900000};
// mosquitto 2.0 closes the older of two connections with one client id
// without telling it why: connections lost this soon after they were
// made, so many times in a row, are taken as that.
constexpr std::chrono::seconds kShortSession{10};
constexpr int kShortSessionsForTaken = 3;
// A broker that takes the connection and does not answer it.
constexpr std::chrono::seconds kConnackWait{10};

std::string Decimal(double v)
{
    const double rounded = std::round(v * 100) / 100;
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, rounded);
    std::string text = ec == std::errc() ? std::string(buffer, end) : "0";
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

// Discovery's ids allow letters, digits, _ and - only.
std::string IdPart(const std::string& text)
{
    // Works byte by byte, so a Chinese character of three UTF-8 bytes becomes three underscores.
    // Unlike Slug it keeps capitals and runs of underscores.
    std::string id = text;
    for (char& c : id) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            c = '_';
    }
    return id;
}

// A JSON string: quotes and backslashes are escaped, and other bytes, UTF-8 among them, are copied
// as they are.
std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

struct Broker {
    std::string host;
    int port = 1883;
    bool tls = false;
};

Broker BrokerOf(const std::string& url)
{
    Broker b;
    std::string rest;
    if (url.starts_with("mqtts://")) {
        b.tls = true;
        b.port = 8883;
        rest = url.substr(8);
    } else {
        rest = url.substr(7);
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    if (const auto hp = ParseHostPort(rest)) {
        b.host = hp->host;
        b.port = hp->port;
    } else {
        // No port could be split off, so the rest is the host, and the brackets of an IPv6 address
        // go: [::1] becomes ::1, the form the library connects to.
        b.host = rest.starts_with('[') && rest.ends_with(']') ? rest.substr(1, rest.size() - 2) : rest;
    }
    return b;
}

// The library knows only C functions; self is the publisher that Start passed to mosquitto_new.
extern "C" void OnPublishCallback(mosquitto*, void* self, int mid)
{
    static_cast<MqttPublisher*>(self)->OnPublish(mid);
}
extern "C" void OnConnectV5Callback(mosquitto*, void* self, int rc, int, const mosquitto_property*)
{
    static_cast<MqttPublisher*>(self)->OnConnect(rc);
}
extern "C" void OnDisconnectV5Callback(mosquitto*, void* self, int rc, const mosquitto_property*)
{
    static_cast<MqttPublisher*>(self)->OnDisconnect(rc);
}
extern "C" void OnLogCallback(mosquitto*, void* self, int level, const char* text)
{
    static_cast<MqttPublisher*>(self)->OnLog(level, text);
}

// An entity id's object part as Home Assistant takes it: lower-case
// letters, digits and single _ between them.
std::string Slug(const std::string& text)
{
    // Underscores take the else branch too, so runs of other characters shrink to one and none
    // stands at the start: Plant-1__Line becomes plant_1_line.
    std::string slug;
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (plain || (c >= 'A' && c <= 'Z'))
            slug += plain ? c : static_cast<char>(c - 'A' + 'a');
        else if (!slug.empty() && slug.back() != '_')
            slug += '_';
    }
    while (!slug.empty() && slug.back() == '_')
        slug.pop_back();
    return slug;
}

}  // namespace

// The keys temperature and humidity are the ones the value_template in DiscoveryMessages reads;
// renaming one here alone would leave the sensor without a value.
std::string StatePayload(const Reading& r)
{
    return "{\"time\":" + Quoted(r.isoTime) + ",\"temperature\":" + Decimal(r.temperature) +
           ",\"humidity\":" + Decimal(r.humidity) + "}";
}

// Pairs of topic and JSON payload: two sensors and one connectivity entity for a module. Watch
// calls this again for a module that has gone, to empty the same topics, so the topics may depend
// on nothing but the arguments.
std::vector<std::pair<std::string, std::string>> DiscoveryMessages(const MqttConfig& mqtt, const std::string& service,
                                                                   const std::string& line, int address)
{
    // Must stay the same path as ModuleTopic builds, or the entities listen where nothing is
    // published. The names go in as written here, while the ids below use the IdPart form.
    const std::string base = mqtt.prefix + "/" + service + "/" + line + "/" + std::to_string(address);
    const std::string device = "qz7731r_" + IdPart(service) + "_" + IdPart(line) + "_" + std::to_string(address);
    // The module's own device, and nothing it would hang below: a
    // via_device that is never announced makes an empty device.
    const std::string deviceJson = "\"device\":{\"identifiers\":[" + Quoted(device) + "],\"name\":" +
                                   Quoted("QZ7731R " + service + " " + line + " " + std::to_string(address)) +
                                   ",\"model\":\"QZ7731R\"}";
    // Start registers the broker's will on this topic, so a monitor that dies turns its sensors
    // unavailable without sending anything itself.
    const std::string serviceAvailability = "{\"topic\":" + Quoted(mqtt.prefix + "/" + service + "/availability") + "}";
    struct Quantity {
        const char* key;
        const char* name;
        const char* deviceClass;
        const char* unit;
    };
    std::vector<std::pair<std::string, std::string>> messages;
    for (const Quantity q : {Quantity{"temperature", "Temperature", "temperature", "°C"},
                             Quantity{"humidity", "Humidity", "humidity", "%"}}) {
        const std::string id = device + "_" + q.key;
        // The state is retained: after Home Assistant restarts, a sensor
        // reads the last value at once, and the availability topics say
        // whether it is current (no expire_after to tune per interval).
        const std::string payload = "{\"name\":" + Quoted(q.name) + ",\"unique_id\":" + Quoted(id) +
                                    ",\"default_entity_id\":" + Quoted("sensor." + Slug(id)) +
                                    ",\"device_class\":" + Quoted(q.deviceClass) + ",\"state_class\":\"measurement\"" +
                                    ",\"unit_of_measurement\":" + Quoted(q.unit) +
                                    ",\"state_topic\":" + Quoted(base + "/state") +
                                    ",\"value_template\":" + Quoted(std::string("{{ value_json.") + q.key + " }}") +
                                    ",\"availability\":[{\"topic\":" + Quoted(base + "/availability") + "}," +
                                    serviceAvailability + "],\"availability_mode\":\"all\"," + deviceJson + "}";
        // With availability_mode all, a sensor counts as available only while both the module's
        // topic and the service's topic say online.
        messages.emplace_back(mqtt.discoveryPrefix + "/sensor/" + id + "/config", payload);
    }
    // Whether the module answers, as a diagnostic entity that stays
    // available while the monitor is there.
    const std::string id = device + "_answers";
    // Its state is the module's availability topic itself, so only the service's topic decides
    // whether the entity is available. A silent module therefore shows as disconnected, not as
    // unavailable.
    messages.emplace_back(mqtt.discoveryPrefix + "/binary_sensor/" + id + "/config",
                          "{\"name\":\"Answers\",\"unique_id\":" + Quoted(id) +
                              ",\"default_entity_id\":" + Quoted("binary_sensor." + Slug(id)) +
                              ",\"device_class\":\"connectivity\",\"entity_category\":\"diagnostic\",\"state_topic\":" +
                              Quoted(base + "/availability") +
                              ",\"payload_on\":\"online\",\"payload_off\":\"offline\"" + ",\"availability\":[" +
                              serviceAvailability + "]," + deviceJson + "}");
    return messages;
}

std::vector<std::string> FormerDiscoveryTopics(const MqttConfig& mqtt, const std::string& line, int address)
{
    // The same layout without the service name. OnConnect empties these topics, so they must keep
    // the old form even if the present one changes.
    const std::string device = "qz7731r_" + IdPart(line) + "_" + std::to_string(address);
    return {mqtt.discoveryPrefix + "/sensor/" + device + "_temperature/config",
            mqtt.discoveryPrefix + "/sensor/" + device + "_humidity/config",
            mqtt.prefix + "/" + line + "/" + std::to_string(address) + "/availability"};
}

std::string ClientId(const std::string& service) { return "qz7731r-monitor-" + service; }

// The second argument is errno as saved right after the library call, and counts only for
// MOSQ_ERR_ERRNO. Zero there means that the connection ended without a system error.
std::string MqttErrorText(int rc, int error)
{
    switch (rc) {
    case MOSQ_ERR_ERRNO: return error == 0 ? "连接已断开" : line::ErrorText(error, false, line::ErrnoContext::Network);
    case MOSQ_ERR_CONN_LOST: return "连接已断开";
    case MOSQ_ERR_NO_CONN: return "未连接";
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_LOOKUP: return "无法解析服务器的主机名";
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE: return "TLS 握手失败";
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET: return "服务器的应答不合 MQTT 协议";
    case MOSQ_ERR_KEEPALIVE: return "服务器在保活时间内没有应答";
    case MOSQ_ERR_CONN_REFUSED: return "服务器拒绝了连接";
    case MOSQ_ERR_NOMEM: return "内存不足";
    case MOSQ_ERR_INVAL: return "参数有误";
    case MOSQ_ERR_NOT_SUPPORTED: return "本机的 MQTT 库不支持此功能（如 TLS）";
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_OVERSIZE_PACKET: return "消息过大";
    default: return "MQTT 库错误 " + std::to_string(rc);
    }
}

// MQTT 3.1.1 refuses with codes 1 to 5 and MQTT 5 with codes from 128 up, so one switch serves
// both without knowing which protocol was used.
std::string RefusalText(int reason)
{
    switch (reason) {
    case 1:
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION: return "不支持此 MQTT 协议版本";
    case 2:
    case MQTT_RC_CLIENTID_NOT_VALID: return "客户端标识无效";
    case 3:
    case MQTT_RC_SERVER_UNAVAILABLE: return "服务器暂不可用";
    case 4:
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD: return "用户名或密码错误";
    case 5:
    case MQTT_RC_NOT_AUTHORIZED: return "未获授权（请检查用户名、密码与服务器的访问控制）";
    case MQTT_RC_BANNED: return "此客户端已被服务器禁止";
    case MQTT_RC_SERVER_BUSY: return "服务器忙";
    case MQTT_RC_QUOTA_EXCEEDED: return "超出服务器的配额";
    default: return "原因码 " + std::to_string(reason);
    }
}

// Finds the likely cause in the TLS library's own words. The order matters: a failed verification
// is tested first, and an empty text counts as a server that does not speak TLS. What matches
// nothing is passed on in brackets.
std::string TlsCause(const std::string& library, const std::string& caFile)
{
    const auto has = [&](const char* part) { return library.find(part) != std::string::npos; };
    const std::string ca = caFile.empty() ? "系统的 CA 证书" : "CA 证书 " + caFile;
    if (has("certificate verify failed"))
        return "服务器的证书未通过 " + ca + " 的验证（证书不是此 CA 签发的、已过期，或不含此主机名）";
    if (has("wrong version number") || has("unexpected eof") || has("packet length too long") ||
        has("record layer failure") || library.empty())
        return "服务器没有以 TLS 应答：此端口可能是未加密的 mqtt:// 端口";
    if (has("no such file") || has("system lib") || has("PEM"))
        return "无法读取" + ca;
    return "TLS 握手失败（" + library + "）";
}

MqttPublisher::MqttPublisher(MqttConfig config, std::string service)
    : config_(std::move(config)), service_(std::move(service))
{}

MqttPublisher::~MqttPublisher() { Stop(std::chrono::milliseconds(0)); }

std::string MqttPublisher::ModuleTopic(const std::string& line, int address, const char* leaf) const
{
    return config_.prefix + "/" + service_ + "/" + line + "/" + std::to_string(address) + "/" + leaf;
}

std::string MqttPublisher::ServiceTopic() const { return config_.prefix + "/" + service_ + "/availability"; }

// All settings are made before the thread starts, because will, password and TLS must be in place
// when the connection is made. A failure destroys the client and sets client_ back to null, so a
// later Stop has nothing to do.
bool MqttPublisher::Start(std::string& error)
{
    mosquitto_lib_init();
    const Broker broker = BrokerOf(config_.url);
    host_ = broker.host;
    port_ = broker.port;
    tls_ = broker.tls;
    // The true asks for a clean session: the broker keeps no session state between connections,
    // and what must survive a reconnect is held on this side.
    client_ = mosquitto_new(ClientId(service_).c_str(), true, this);
    if (!client_) {
        error = "无法创建 MQTT 客户端";
        mosquitto_lib_cleanup();
        return false;
    }
    // MQTT 5, where the broker says why it ends a session: another
    // connection with our client id is told from a lost one.
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Our own thread runs the library's loop while Publish, Watch and Stop call into it from other
    // threads; the library has to know that to lock its data.
    mosquitto_threaded_set(client_, true);
    mosquitto_connect_v5_callback_set(client_, OnConnectV5Callback);
    mosquitto_disconnect_v5_callback_set(client_, OnDisconnectV5Callback);
    mosquitto_publish_callback_set(client_, OnPublishCallback);
    const std::string offline = "offline";
    // The will: the broker publishes this offline by itself when the connection ends without a
    // proper goodbye. The calls that follow run only while rc is still success, so the first
    // failure is the one reported.
    int rc = mosquitto_will_set(client_, ServiceTopic().c_str(), static_cast<int>(offline.size()), offline.data(), kQos,
                                true);
    if (rc == MOSQ_ERR_SUCCESS && !config_.user.empty())
        rc = mosquitto_username_pw_set(client_, config_.user.c_str(),
                                       config_.password.empty() ? nullptr : config_.password.c_str());
    // Exactly one of the two places is given: the configured CA file, or else the system's
    // certificate directory.
    if (rc == MOSQ_ERR_SUCCESS && broker.tls)
        rc = mosquitto_tls_set(client_, config_.caFile.empty() ? nullptr : config_.caFile.c_str(),
                               config_.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "MQTT 设置有误：" + MqttErrorText(rc, errno) +
                (broker.tls && !config_.caFile.empty() ? "（CA 证书 " + config_.caFile + "）" : "");
        mosquitto_destroy(client_);
        client_ = nullptr;
        mosquitto_lib_cleanup();
        return false;
    }
    {
        const std::lock_guard lock(mutex_);
        // Only noted here; Refresh sends it after a connect, which also replaces the offline that
        // the will left behind.
        retained_[ServiceTopic()] = "online";
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

void MqttPublisher::OnLog(int level, const char* text)
{
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) {
        // A lock of its own, so that the library may log in the middle of a call made while mutex_
        // is held. Only the latest error or warning is kept.
        const std::lock_guard lock(libraryMutex_);
        libraryError_ = text;
    }
}

// Reads and clears in one step, so a text is not blamed for a later failure.
std::string MqttPublisher::TakeLibraryError()
{
    const std::lock_guard lock(libraryMutex_);
    return std::exchange(libraryError_, {});
}

void MqttPublisher::Problem(const std::string& text)
{
    // A broker that stays away gives the same text at every try and is told once. Run clears the
    // memory after a session that connected, so the same failure is told again after that.
    if (text == lastProblem_)
        return;
    lastProblem_ = text;
    Say(text);
}

// Waits a random time from half to one and a half of the delay, 500 to 1500 ms for 1 s, or until
// Stop sets stopping_.
void MqttPublisher::Pause(std::chrono::milliseconds delay)
{
    static thread_local std::minstd_rand random(std::random_device{}());
    std::uniform_int_distribution<long> spread(delay.count() / 2, delay.count() * 3 / 2);
    std::unique_lock lock(pauseMutex_);
    pauseWake_.wait_for(lock, std::chrono::milliseconds(spread(random)), [this] { return stopping_.load(); });
}

// One attempt to connect and, if it succeeds, the whole life of that connection. Returns how long
// it was connected, or nothing if the broker never accepted it; Run chooses the next wait by that.
std::optional<std::chrono::steady_clock::duration> MqttPublisher::Session()
{
    {
        // These still tell of the attempt before; a leftover refusal would be reported for this
        // one.
        const std::lock_guard lock(mutex_);
        connackSeen_ = false;
        refusal_ = 0;
    }
    TakeLibraryError();
    // The library's texts only until the broker answers: it formats one for
    // every packet while a callback is set.
    mosquitto_log_callback_set(client_, OnLogCallback);
    // Zero means no system error to MqttErrorText, so an old errno must not linger. The value is
    // copied right after the call, before building strings can change it.
    errno = 0;
    int rc = mosquitto_connect_async(client_, host_.c_str(), port_, static_cast<int>(config_.keepaliveS));
    const int connectErrno = errno;
    const std::string where = "MQTT 服务器 " + config_.url;
    if (rc != MOSQ_ERR_SUCCESS) {
        Problem("无法连接 " + where + "：" +
                (tls_ && (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE)
                     ? TlsCause(TakeLibraryError(), config_.caFile)
                     : MqttErrorText(rc, connectErrno)) +
                "；将自动重试");
        return std::nullopt;
    }
    const auto begun = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> connectedAt;
    bool logging = true;
    while (!stopping_) {
        errno = 0;
        // Sends, receives and runs the callbacks, so the flags read below are up to date. The 200
        // ms bound how late a stop or the missing CONNACK is noticed.
        rc = mosquitto_loop(client_, 200, 1);
        const int loopErrno = errno;
        bool answered = false;
        {
            const std::lock_guard lock(mutex_);
            answered = connackSeen_;
            if (!connectedAt && connected_)
                connectedAt = std::chrono::steady_clock::now();
        }
        // The exchange removes the log callback once, at the first pass after the answer.
        if (answered && std::exchange(logging, false))
            mosquitto_log_callback_set(client_, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            if (stopping_)
                break;
            int refusal = 0;
            {
                const std::lock_guard lock(mutex_);
                refusal = refusal_;
            }
            // A refusal has a reason of its own, and a failure before any answer is a failed
            // connect. A connection lost after it was accepted is told by OnDisconnect, so nothing
            // is said here.
            if (refusal != 0) {
                Problem(where + " 拒绝连接：" + RefusalText(refusal));
            } else if (!answered) {
                const std::string library = TakeLibraryError();
                Problem("无法连接 " + where + "：" +
                        (tls_ ? TlsCause(library, config_.caFile) : MqttErrorText(rc, loopErrno)) + "；将自动重试");
            }
            break;
        }
        if (!answered && std::chrono::steady_clock::now() - begun > kConnackWait) {
            // Asking for the peer succeeds only on a connected socket: that tells a broker which
            // took the connection and stays silent from a host that was never reached.
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const bool open = getpeername(mosquitto_socket(client_), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
            Problem(open ? where + " 接受了连接，但 " + std::to_string(kConnackWait.count()) +
                               " 秒内没有应答（无 CONNACK）；将自动重试"
                         : "无法连接 " + where + "：连接超时；将自动重试");
            mosquitto_disconnect(client_);
            break;
        }
    }
    if (!connectedAt)
        return std::nullopt;
    return std::chrono::steady_clock::now() - *connectedAt;
}

// The seconds told are half of the first long wait, 30 of 60, the shortest that Pause can draw
// from it. Callers hold mutex_ and set shared_ first, so the advice appears once per case.
void MqttPublisher::SayTaken(const std::string& how)
{
    Say("MQTT 服务器 " + config_.url + how + "：另一台监视程序也叫 " + service_ + "（客户端标识 " + ClientId(service_) +
        "，服务器只留最新的连接）？请在 [mqtt] name 中为每台监视程序设置不同的名称；" +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kFirstTakenRetry / 2).count()) +
        " 秒以上后再连接，以免两者轮流把对方挤下线");
}

// The thread's body: sessions one after another until a stop. Two waits grow separately, one for a
// broker that cannot be reached and one for a client id that another monitor also uses.
void MqttPublisher::Run()
{
    auto retry = kFirstRetry;
    auto takenRetry = kFirstTakenRetry;
    int shortSessions = 0;
    // How long the last attempt was connected; none: it did not connect.
    std::optional<std::chrono::steady_clock::duration> lasted;
    bool first = true;
    while (!stopping_) {
        if (!first) {
            bool shared = false;
            {
                const std::lock_guard lock(mutex_);
                if (!shared_ && shortSessions >= kShortSessionsForTaken) {
                    shared_ = true;
                    SayTaken(" 接连 " + std::to_string(shortSessions) + " 次在连接后不久断开连接");
                }
                shared = shared_;
            }
            // Thrown off while another of our name is about: a long wait
            // each time, so that the two change places seldom.
            if (shared && lasted) {
                // Only when the last attempt did connect; a failed one takes the ordinary wait
                // below even while the id is shared.
                Pause(takenRetry);
                takenRetry = std::min(takenRetry * 2, kLastTakenRetry);
            } else {
                Pause(retry);
                retry = std::min(retry * 2, kLastRetry);
            }
            if (stopping_)
                break;
        }
        first = false;
        lasted = Session();
        if (lasted) {
            // One successful connect brings the ordinary wait back to 1 s; the long wait is reset
            // only further down.
            retry = kFirstRetry;
            lastProblem_.clear();
            // Sessions of 4, 6 and 3 s in a row make three and count as a shared id; one of 12 s
            // sets the count back to 0. Attempts that never connected leave it as it is, and a
            // session ended by Stop does not count.
            shortSessions = *lasted < kShortSession && !stopping_ ? shortSessions + 1 : 0;
            // On the broker longer than the longest wait: the other has gone.
            if (*lasted > kLastTakenRetry) {
                const std::lock_guard lock(mutex_);
                shared_ = false;
                takenRetry = kFirstTakenRetry;
            }
        }
        int refusal = 0;
        {
            const std::lock_guard lock(mutex_);
            refusal = refusal_;
        }
        // A broker of MQTT 3.1.1 only: the older protocol, at once.
        if (refusal == 1 || refusal == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) {
            // The option stays set for the sessions that follow. Setting first again skips the
            // wait before the next attempt.
            mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
            first = true;
        }
    }
}

// The caller holds mutex_. The message id is remembered until OnPublish sees it, because OnConnect
// must know what the library will send again. A failed call is not remembered.
void MqttPublisher::Send(const std::string& topic, const std::string& payload)
{
    int mid = 0;
    if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQos, true) ==
        MOSQ_ERR_SUCCESS)
        retainedInFlight_.insert(mid);
}

// The caller holds mutex_. The map is written first, whatever the connection does: while it is
// down or older messages are being repeated, only the latest text per topic is kept, and Refresh
// sends it later. An empty payload stays in the map, so that the clearing is repeated too.
void MqttPublisher::PublishRetained(const std::string& topic, const std::string& payload)
{
    retained_[topic] = payload;
    if (connected_ && !resending_)
        Send(topic, payload);
}

void MqttPublisher::Refresh()
{
    for (const auto& [topic, payload] : retained_)
        Send(topic, payload);
}

// Compares the new list with the last one: modules that have gone are cleared, new ones announced,
// and those in both left untouched. It can be called again whenever the list changes.
void MqttPublisher::Watch(const std::vector<std::pair<std::string, int>>& modules)
{
    const std::lock_guard lock(mutex_);
    // A module no longer watched leaves Home Assistant: an empty retained
    // message clears what the broker keeps for it.
    for (const auto& [line, address] : modules_) {
        if (std::find(modules.begin(), modules.end(), std::pair(line, address)) != modules.end())
            continue;
        for (const auto& [topic, payload] : DiscoveryMessages(config_, service_, line, address))
            PublishRetained(topic, "");
        PublishRetained(ModuleTopic(line, address, "availability"), "");
        PublishRetained(ModuleTopic(line, address, "state"), "");
    }
    for (const auto& [line, address] : modules) {
        if (std::find(modules_.begin(), modules_.end(), std::pair(line, address)) != modules_.end())
            continue;
        for (const auto& [topic, payload] : DiscoveryMessages(config_, service_, line, address))
            PublishRetained(topic, payload);
        // A new module is offline until Availability says otherwise. A state already known is
        // kept; an empty text is the mark left by an earlier clearing and counts as unknown.
        const auto availability = retained_.find(ModuleTopic(line, address, "availability"));
        if (availability == retained_.end() || availability->second.empty())
            PublishRetained(ModuleTopic(line, address, "availability"), "offline");
    }
    modules_ = modules;
}

void MqttPublisher::Availability(const std::string& line, int address, bool online)
{
    const std::lock_guard lock(mutex_);
    PublishRetained(ModuleTopic(line, address, "availability"), online ? "online" : "offline");
}

void MqttPublisher::Publish(const std::string& line, int address, const Reading& reading)
{
    const std::lock_guard lock(mutex_);
    // The first handed_ entries of the queue are with the library and the rest wait behind them,
    // oldest first. Pump, OnPublish and the dropping below all rely on that order.
    queue_.push_back({ModuleTopic(line, address, "state"), StatePayload(reading)});
    // Full: the oldest that the library does not hold yet make room.
    bool dropped = false;
    // The limit counts waiting readings only. With a limit of 100, 10 handed over and 111 in all,
    // 101 wait, so the entry at index 10 goes. The first condition keeps the reading just added,
    // however small the limit is.
    while (queue_.size() > handed_ + 1 && queue_.size() - handed_ > static_cast<std::size_t>(config_.queueLimit)) {
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(handed_));
        ++dropped_;
        dropped = true;
    }
    if (dropped && !dropping_) {
        dropping_ = true;
        // One less than the count now, so that the first dropped reading is part of the total told
        // at the end.
        droppedBefore_ = dropped_ - 1;
        Say("MQTT 队列已满（" + std::to_string(config_.queueLimit) + " 条）：开始丢弃最早的读数");
    } else if (!dropped && dropping_) {
        dropping_ = false;
        Say("MQTT 队列不再满：共丢弃了 " + std::to_string(dropped_ - droppedBefore_) + " 条读数");
    }
    Pump();
}

// Hands over waiting readings while the window has room. The caller holds mutex_; it is called
// when a reading is added, a connection stands or an acknowledgement frees a place, so no timer is
// needed.
void MqttPublisher::Pump()
{
    while (connected_ && !resending_ && handed_ < kWindow && handed_ < queue_.size()) {
        Outgoing& next = queue_[handed_];
        int mid = 0;
        // Retained: a subscriber that comes later (Home Assistant after a
        // restart) has the last reading at once.
        const int rc = mosquitto_publish(client_, &mid, next.topic.c_str(), static_cast<int>(next.payload.size()),
                                         next.payload.data(), kQos, true);
        if (rc != MOSQ_ERR_SUCCESS)
            return;  // sent again after the next connect
        // OnPublish finds the entry by this id, so it must be stored before mutex_ is released.
        next.mid = mid;
        ++handed_;
    }
}

void MqttPublisher::OnConnect(int rc)
{
    const std::lock_guard lock(mutex_);
    // Set for a refusal as well: Session takes it as the broker's answer and stops waiting for
    // one.
    connackSeen_ = true;
    if (rc != 0) {
        refusal_ = rc;
        return;
    }
    connected_ = true;
    Say(std::string(everConnected_ ? "已重新连接" : "已连接") + " MQTT 服务器 " + config_.url);
    if (!everConnected_) {
        // What versions before the name was in the topics left retained.
        for (const auto& [line, address] : modules_) {
            // Sent at the first connect only. These messages count as in flight, so the refresh
            // then waits until they are acknowledged.
            for (const std::string& topic : FormerDiscoveryTopics(config_, line, address))
                Send(topic, "");
        }
    }
    everConnected_ = true;
    // A broker that restarted may have lost what it kept: all of it again,
    // once what the library sends again of before is through.
    resending_ = handed_ > 0 || !retainedInFlight_.empty();
    // Otherwise OnPublish refreshes when the last repeated message is through. Sending at once
    // could let an older text repeated by the library land after the newer one.
    if (!resending_)
        Refresh();
    Pump();
}

void MqttPublisher::OnDisconnect(int rc)
{
    const std::lock_guard lock(mutex_);
    if (rc == MQTT_RC_SESSION_TAKEN_OVER) {
        // Told only when the flag changes; Run clears it after a session longer than the longest
        // wait.
        if (!std::exchange(shared_, true))
            SayTaken(" 把本程序的连接让给了另一个客户端标识相同的连接");
    } else if (connected_ && rc != 0 && !stopping_) {
        // Read before anything else here can change it.
        const int error = errno;
        std::string cause;
        // Codes from 128 up are the broker's own MQTT 5 reasons; smaller ones are the library's
        // errors and go through MqttErrorText.
        if (rc >= MQTT_RC_UNSPECIFIED)
            cause = "：服务器断开了连接（原因码 " + std::to_string(rc) + "）";
        else if (rc != MOSQ_ERR_CONN_LOST && !(rc == MOSQ_ERR_ERRNO && error == 0))
            cause = "：" + MqttErrorText(rc, error);
        Say("与 MQTT 服务器 " + config_.url + " 的连接断开" + cause + "；读数先保留，将自动重连");
    }
    // Stops Pump and PublishRetained from sending. handed_ stays as it is, since the library keeps
    // those messages and their later acknowledgements carry the same ids.
    connected_ = false;
}

void MqttPublisher::OnPublish(int mid)
{
    {
        const std::lock_guard lock(mutex_);
        if (mid == offlineMid_)
            offlineAcked_ = true;
        retainedInFlight_.erase(mid);
        // Searches the whole handed-over part, so the acknowledgements need not come in the order
        // of the queue.
        for (std::size_t i = 0; i < handed_; ++i) {
            if (queue_[i].mid == mid) {
                queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
                --handed_;
                ++delivered_;
                break;
            }
        }
        // The last message from before the reconnect is through: now the retained texts go out,
        // and after them the readings held back meanwhile.
        if (resending_ && handed_ == 0 && retainedInFlight_.empty()) {
            resending_ = false;
            Refresh();
        }
        Pump();
    }
}

// A snapshot under one lock, so the numbers fit together. The queue's size includes readings
// handed over but not yet acknowledged.
MqttPublisher::Counts MqttPublisher::Take() const
{
    const std::lock_guard lock(mutex_);
    return {connected_, queue_.size(), dropped_, delivered_};
}

// Safe to call twice, as the destructor does after an explicit stop: client_ is null by then. The
// bound covers both waits together: if the readings take 3 of 5 s, 2 are left for the goodbye, and
// with a bound of 0 neither waits.
void MqttPublisher::Stop(std::chrono::milliseconds bound)
{
    if (!client_)
        return;
    const auto until = std::chrono::steady_clock::now() + bound;
    const auto waitFor = [&](auto done) {
        while (std::chrono::steady_clock::now() < until) {
            {
                const std::lock_guard lock(mutex_);
                // A lost connection ends the wait as well; readings still queued then are not
                // waited for.
                if (!connected_ || done())
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    // The readings first, while the broker is there; then the goodbye.
    waitFor([this] { return queue_.empty(); });
    {
        const std::lock_guard lock(mutex_);
        // Changed in the map too, so that a reconnect during the stop does not announce online
        // again.
        retained_[ServiceTopic()] = "offline";
        if (connected_) {
            const std::string offline = "offline";
            // A proper disconnect keeps the broker from publishing the will, so offline has to be
            // sent as a message. mutex_ is held until offlineMid_ is written, so OnPublish cannot
            // compare against it too early.
            mosquitto_publish(client_, &offlineMid_, ServiceTopic().c_str(), static_cast<int>(offline.size()),
                              offline.data(), kQos, true);
        }
    }
    waitFor([this] { return offlineAcked_; });
    {
        const std::lock_guard lock(pauseMutex_);
        // Set under the lock Pause waits with; otherwise the wake-up could fall between its check
        // and its sleep and be missed, and the join would last the whole pause.
        stopping_ = true;
    }
    pauseWake_.notify_all();
    mosquitto_disconnect(client_);
    if (thread_.joinable())
        thread_.join();
    // Only after the join, because the thread uses the client until it ends.
    mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
    client_ = nullptr;
}

}  // namespace qz::monitor
