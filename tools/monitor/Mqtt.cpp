#include "tools/monitor/Mqtt.h"

#include "tools/monitor/Log.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include <mosquitto.h>

namespace qz::monitor {

namespace {

// Readings handed to the library and not yet acknowledged, at most: the
// rest wait in our own bounded queue, in order.
constexpr std::size_t kWindow = 10;
constexpr int kQos = 1;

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
    std::string id = text;
    for (char& c : id) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            c = '_';
    }
    return id;
}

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
        b.host = rest.starts_with('[') && rest.ends_with(']') ? rest.substr(1, rest.size() - 2) : rest;
    }
    return b;
}

extern "C" void OnConnectCallback(mosquitto*, void* self, int rc) { static_cast<MqttPublisher*>(self)->OnConnect(rc); }
extern "C" void OnDisconnectCallback(mosquitto*, void* self, int rc)
{
    static_cast<MqttPublisher*>(self)->OnDisconnect(rc);
}
extern "C" void OnPublishCallback(mosquitto*, void* self, int mid) { static_cast<MqttPublisher*>(self)->OnPublish(mid); }

}  // namespace

std::string StatePayload(const Reading& r)
{
    return "{\"time\":" + Quoted(r.isoTime) + ",\"temperature\":" + Decimal(r.temperature) +
           ",\"humidity\":" + Decimal(r.humidity) + "}";
}

std::vector<std::pair<std::string, std::string>> DiscoveryMessages(const MqttConfig& mqtt, const std::string& service,
                                                                   const std::string& line, int address)
{
    const std::string base = mqtt.prefix + "/" + line + "/" + std::to_string(address);
    const std::string device = "qz7731r_" + IdPart(line) + "_" + std::to_string(address);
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
        const std::string payload =
            "{\"name\":" + Quoted(q.name) + ",\"unique_id\":" + Quoted(id) + ",\"object_id\":" + Quoted(id) +
            ",\"device_class\":" + Quoted(q.deviceClass) + ",\"state_class\":\"measurement\"" +
            ",\"unit_of_measurement\":" + Quoted(q.unit) + ",\"state_topic\":" + Quoted(base + "/state") +
            ",\"value_template\":" + Quoted(std::string("{{ value_json.") + q.key + " }}") +
            ",\"availability\":[{\"topic\":" + Quoted(base + "/availability") + "},{\"topic\":" +
            Quoted(mqtt.prefix + "/" + service + "/availability") + "}],\"availability_mode\":\"all\"" +
            ",\"device\":{\"identifiers\":[" + Quoted(device) + "],\"name\":" +
            Quoted("QZ7731R " + line + " " + std::to_string(address)) +
            ",\"model\":\"QZ7731R\",\"via_device\":" + Quoted("qz7731r_monitor_" + IdPart(service)) + "}}";
        messages.emplace_back(mqtt.discoveryPrefix + "/sensor/" + id + "/config", payload);
    }
    return messages;
}

MqttPublisher::MqttPublisher(MqttConfig config, std::string service)
    : config_(std::move(config)), service_(std::move(service))
{
}

MqttPublisher::~MqttPublisher()
{
    if (client_) {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
        mosquitto_lib_cleanup();
    }
}

std::string MqttPublisher::ModuleTopic(const std::string& line, int address, const char* leaf) const
{
    return config_.prefix + "/" + line + "/" + std::to_string(address) + "/" + leaf;
}

std::string MqttPublisher::ServiceTopic() const { return config_.prefix + "/" + service_ + "/availability"; }

bool MqttPublisher::Start(std::string& error)
{
    mosquitto_lib_init();
    const Broker broker = BrokerOf(config_.url);
    client_ = mosquitto_new(("qz7731r-monitor-" + service_).c_str(), true, this);
    if (!client_) {
        error = "无法创建 MQTT 客户端";
        mosquitto_lib_cleanup();
        return false;
    }
    mosquitto_connect_callback_set(client_, OnConnectCallback);
    mosquitto_disconnect_callback_set(client_, OnDisconnectCallback);
    mosquitto_publish_callback_set(client_, OnPublishCallback);
    mosquitto_reconnect_delay_set(client_, 1, 10, true);
    const std::string offline = "offline";
    int rc = mosquitto_will_set(client_, ServiceTopic().c_str(), static_cast<int>(offline.size()), offline.data(),
                                kQos, true);
    if (rc == MOSQ_ERR_SUCCESS && !config_.user.empty())
        rc = mosquitto_username_pw_set(client_, config_.user.c_str(),
                                       config_.password.empty() ? nullptr : config_.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && broker.tls)
        rc = mosquitto_tls_set(client_, config_.caFile.empty() ? nullptr : config_.caFile.c_str(),
                               config_.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("MQTT 设置有误：") + mosquitto_strerror(rc) +
                (broker.tls && !config_.caFile.empty() ? "（CA 证书 " + config_.caFile + "）" : "");
        return false;
    }
    {
        const std::lock_guard lock(mutex_);
        retained_[ServiceTopic()] = "online";
    }
    rc = mosquitto_connect_async(client_, broker.host.c_str(), broker.port, static_cast<int>(config_.keepaliveS));
    if (rc != MOSQ_ERR_SUCCESS)
        Say("暂时无法连接 MQTT 服务器 " + config_.url + "：" + mosquitto_strerror(rc) + "；将自动重试");
    rc = mosquitto_loop_start(client_);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("无法启动 MQTT 客户端的线程：") + mosquitto_strerror(rc);
        return false;
    }
    return true;
}

void MqttPublisher::Send(const std::string& topic, const std::string& payload)
{
    int mid = 0;
    if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQos,
                          true) == MOSQ_ERR_SUCCESS)
        retainedInFlight_.insert(mid);
}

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
    }
    for (const auto& [line, address] : modules) {
        if (std::find(modules_.begin(), modules_.end(), std::pair(line, address)) != modules_.end())
            continue;
        for (const auto& [topic, payload] : DiscoveryMessages(config_, service_, line, address))
            PublishRetained(topic, payload);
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
    queue_.push_back({ModuleTopic(line, address, "state"), StatePayload(reading)});
    // Full: the oldest that the library does not hold yet make room.
    while (queue_.size() > handed_ + 1 && queue_.size() - handed_ > static_cast<std::size_t>(config_.queueLimit)) {
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(handed_));
        if (++dropped_ == 1 || dropped_ % 1000 == 0)
            Say("MQTT 队列已满：已丢弃最早的 " + std::to_string(dropped_) + " 条读数");
    }
    Pump();
}

void MqttPublisher::Pump()
{
    while (connected_ && !resending_ && handed_ < kWindow && handed_ < queue_.size()) {
        Outgoing& next = queue_[handed_];
        int mid = 0;
        const int rc = mosquitto_publish(client_, &mid, next.topic.c_str(), static_cast<int>(next.payload.size()),
                                         next.payload.data(), kQos, false);
        if (rc != MOSQ_ERR_SUCCESS)
            return;  // sent again after the next connect
        next.mid = mid;
        ++handed_;
    }
}

void MqttPublisher::OnConnect(int rc)
{
    if (rc != 0) {
        Say("MQTT 服务器 " + config_.url + " 拒绝连接：" + mosquitto_connack_string(rc));
        return;
    }
    const std::lock_guard lock(mutex_);
    connected_ = true;
    Say(std::string(everConnected_ ? "已重新连接" : "已连接") + " MQTT 服务器 " + config_.url);
    everConnected_ = true;
    // A broker that restarted may have lost what it kept: all of it again,
    // once what the library sends again of before is through.
    resending_ = handed_ > 0 || !retainedInFlight_.empty();
    if (!resending_)
        Refresh();
    Pump();
}

void MqttPublisher::OnDisconnect(int rc)
{
    const std::lock_guard lock(mutex_);
    if (connected_ && rc != 0)
        Say("与 MQTT 服务器 " + config_.url + " 的连接断开：" + mosquitto_strerror(rc) + "；读数先保留，将自动重连");
    connected_ = false;
}

void MqttPublisher::OnPublish(int mid)
{
    {
        const std::lock_guard lock(mutex_);
        if (mid == offlineMid_)
            offlineAcked_ = true;
        retainedInFlight_.erase(mid);
        for (std::size_t i = 0; i < handed_; ++i) {
            if (queue_[i].mid == mid) {
                queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
                --handed_;
                ++delivered_;
                break;
            }
        }
        if (resending_ && handed_ == 0 && retainedInFlight_.empty()) {
            resending_ = false;
            Refresh();
        }
        Pump();
    }
}

MqttPublisher::Counts MqttPublisher::Take() const
{
    const std::lock_guard lock(mutex_);
    return {connected_, queue_.size(), dropped_, delivered_};
}

void MqttPublisher::Stop(std::chrono::milliseconds bound)
{
    if (!client_)
        return;
    const auto until = std::chrono::steady_clock::now() + bound;
    const auto waitFor = [&](auto done) {
        while (std::chrono::steady_clock::now() < until) {
            {
                const std::lock_guard lock(mutex_);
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
        retained_[ServiceTopic()] = "offline";
        if (connected_) {
            const std::string offline = "offline";
            mosquitto_publish(client_, &offlineMid_, ServiceTopic().c_str(), static_cast<int>(offline.size()),
                              offline.data(), kQos, true);
        }
    }
    waitFor([this] { return offlineAcked_; });
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
    client_ = nullptr;
}

}  // namespace qz::monitor
