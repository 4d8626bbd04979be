#include "vision/MqttClient.h"

#include "config/StateSingleton.h"
#include "core/DeviceIdentity.h"
#include "core/Encryption.h"
#include "core/Log.h"
#include "core/Version.h"

#include <MQTTAsync.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <string_view>

namespace Zorvan::Cloud {

namespace {

using Logging::LogLevel;

// Characters MQTT gives a meaning in topics; NUL would cut the C strings
// the library is handed.
bool HasInvalidCharacter(const std::string& text)
{
    return text.find_first_of(std::string_view("/#+\0", 4)) != std::string::npos;
}

constexpr std::size_t MaxClientIdLength = 23;

// The library's callbacks: each forwards to the client it was given.
void onConnectionLost(void* context, char* cause) { static_cast<MqttClient*>(context)->OnConnectionLost(cause); }
int onMessageReceived(void* context, char* topic, int length, MQTTAsync_message* message)
{
    return static_cast<MqttClient*>(context)->OnMessageReceived(topic, length, message);
}
void onMessageDelivered(void* context, MQTTAsync_token token)
{
    static_cast<MqttClient*>(context)->OnMessageDelivered(token);
}
void onConnect(void* context, MQTTAsync_successData* data) { static_cast<MqttClient*>(context)->OnConnect(data); }
void onConnectFailure(void* context, MQTTAsync_failureData* data)
{
    static_cast<MqttClient*>(context)->OnConnectFailure(data);
}
void onDisconnect(void* context, MQTTAsync_successData* data) { static_cast<MqttClient*>(context)->OnDisconnect(data); }
void onDisconnectFailure(void* context, MQTTAsync_failureData* data)
{
    static_cast<MqttClient*>(context)->OnDisconnectFailure(data);
}
void onSend(void* context, MQTTAsync_successData* data) { static_cast<MqttClient*>(context)->OnSend(data); }
void onSendFailure(void* context, MQTTAsync_failureData* data)
{
    static_cast<MqttClient*>(context)->OnSendFailure(data);
}

// The session speaks MQTT 5, whose requests report through the "5" forms of
// the callbacks; the client's handlers read nothing of the library's data.
void onConnect5(void* context, MQTTAsync_successData5*) { onConnect(context, nullptr); }
void onConnectFailure5(void* context, MQTTAsync_failureData5*) { onConnectFailure(context, nullptr); }
void onDisconnect5(void* context, MQTTAsync_successData5*) { onDisconnect(context, nullptr); }
void onDisconnectFailure5(void* context, MQTTAsync_failureData5*) { onDisconnectFailure(context, nullptr); }
void onSend5(void* context, MQTTAsync_successData5*) { onSend(context, nullptr); }
void onSendFailure5(void* context, MQTTAsync_failureData5*) { onSendFailure(context, nullptr); }

// How the destructor learns that its farewell reached the broker.
struct Farewell {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    static void End(void* context)
    {
        auto* self = static_cast<Farewell*>(context);
        std::lock_guard lock(self->mutex);
        self->done = true;
        self->ended.notify_all();
    }
};
void onFarewell(void* context, MQTTAsync_successData5*) { Farewell::End(context); }
void onFarewellFailure(void* context, MQTTAsync_failureData5*) { Farewell::End(context); }

// Ends a connected session so that the broker publishes the will: a plain
// destroy sends a normal DISCONNECT, after which the broker drops the will.
// MQTT 5's reason code "disconnect with will message" is the documented way.
void LeaveWithWill(MQTTAsync client)
{
    if (!MQTTAsync_isConnected(client))
        return;
    Farewell farewell;
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer5;
    // At once: with a publish still unacknowledged the library holds a
    // delayed farewell back for seconds, past the wait below, and the
    // destroy then ends the session normally, without the will. What was
    // written already reaches the broker before the farewell in any case.
    options.timeout = 0;
    options.reasonCode = MQTTREASONCODE_DISCONNECT_WITH_WILL_MESSAGE;
    options.onSuccess5 = onFarewell;
    options.onFailure5 = onFarewellFailure;
    options.context = &farewell;
    if (MQTTAsync_disconnect(client, &options) != MQTTASYNC_SUCCESS)
        return;
    // Bounded like the orderly disconnect (a loaded machine may be slow to
    // run the library's thread); the destroy below closes the socket in any
    // case.
    std::unique_lock lock(farewell.mutex);
    farewell.ended.wait_for(lock, std::chrono::seconds(5), [&] { return farewell.done; });
}

} // namespace

std::string DefaultServerURI() { return std::string("ssl://") + DefaultBrokerHost + ":8883"; }

MqttClient::MqttClient(std::shared_ptr<CloudRobotLink> robot)
    : m_serverURI(DefaultServerURI()), m_robotLink(std::move(robot))
{
    SetClientId("");
}

MqttClient::~MqttClient()
{
    {
        std::lock_guard lifecycle(m_LifecycleMutex);
        ++m_updaterGeneration;
        JoinUpdater();
    }
    std::lock_guard lock(m_mutex);
    if (MQTTAsync client = m_client.exchange(nullptr); client != nullptr) {
        LeaveWithWill(client);
        MQTTAsync_destroy(&client);
    }
    m_relay.reset();
}

// ---- Set-up ------------------------------------------------------------------------------

void MqttClient::SetServerURI(const std::string& uri)
{
    std::lock_guard lock(m_mutex);
    m_serverURI = uri;
}

std::string MqttClient::GetServerURI() const
{
    std::lock_guard lock(const_cast<std::recursive_mutex&>(m_mutex));
    return m_serverURI;
}

void MqttClient::SetCAFile(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    m_caFile = name;
}

void MqttClient::SetClock(ClockFunction clock) { m_Clock = std::move(clock); }

void MqttClient::SetSleep(std::function<void(std::chrono::milliseconds)> sleep) { m_Sleep = std::move(sleep); }

// ---- Settings -----------------------------------------------------------------------------

std::string MqttClient::Text(const std::string& member) const
{
    std::lock_guard lock(m_TextMutex);
    return member;
}

void MqttClient::SetClientId(const std::string& id)
{
    std::string chosen;
    {
        std::lock_guard lock(m_TextMutex);
        // An empty id always goes back to the device's (also in the
        // constructor, where the member is still empty).
        if (!id.empty() && id == m_clientId)
            return;
    }
    if (HasInvalidCharacter(id)) {
        Log::instance()->addInternal(LogLevel::INFO, "MQTT Client: Could not set client ID '%s', invalid character",
                                     id.c_str());
    } else if (id.size() > MaxClientIdLength) {
        Log::instance()->addInternal(LogLevel::INFO,
                                     "MQTT Client: Could not set client ID '%s', too long, will be truncated",
                                     id.c_str());
        chosen = id.substr(0, MaxClientIdLength);
    } else {
        chosen = id;
    }
    if (chosen.empty()) {
        const std::string& device = DeviceIdentity::Instance()->GetDeviceID();
        if (device.size() > 8)
            chosen = device.substr(0, 8);
    }
    std::lock_guard lock(m_TextMutex);
    m_clientId = chosen;
}

void MqttClient::SetEncryptedCredentials(const std::string& credentials)
{
    {
        std::lock_guard lock(m_TextMutex);
        m_encryptedCredentials = credentials;
    }
    RunHook();
}

void MqttClient::SetRobotName(const std::string& name)
{
    {
        std::lock_guard lock(m_TextMutex);
        if (name == m_robotName)
            return;
        m_robotName = name;
    }
    std::lock_guard lock(m_mutex);
    PublishMessage(m_topicBase + MqttTopics::BasicsRobotName, name, 1, true);
}

void MqttClient::SetRobotOwner(const std::string& owner)
{
    {
        std::lock_guard lock(m_TextMutex);
        if (owner == m_robotOwner)
            return;
        m_robotOwner = owner;
    }
    std::lock_guard lock(m_mutex);
    PublishMessage(m_topicBase + MqttTopics::BasicsRobotOwner, owner, 1, true);
}

void MqttClient::SetCameraEnvironment(const std::string& camera)
{
    std::lock_guard lock(m_TextMutex);
    m_cameraEnvironment = camera;
}

void MqttClient::SetCameraWorkarea(const std::string& camera)
{
    std::lock_guard lock(m_TextMutex);
    m_cameraWorkarea = camera;
}

bool MqttClient::IsEnabled() const { return m_enabled.load(); }
bool MqttClient::IsConnected() const { return m_connected.load(); }
bool MqttClient::AreCredentialsSet() const { return !Text(m_encryptedCredentials).empty(); }
std::string MqttClient::GetEncryptedCredentials() const { return Text(m_encryptedCredentials); }
std::string MqttClient::GetClientId() const { return Text(m_clientId); }
std::string MqttClient::GetRobotName() const { return Text(m_robotName); }
std::string MqttClient::GetRobotOwner() const { return Text(m_robotOwner); }
std::string MqttClient::GetCameraEnvironment() const { return Text(m_cameraEnvironment); }
std::string MqttClient::GetCameraWorkarea() const { return Text(m_cameraWorkarea); }

void MqttClient::RunHook()
{
    if (m_onInfoChanged)
        m_onInfoChanged();
}

// ---- Credentials ---------------------------------------------------------------------------

void MqttClient::SetCredentials(const std::string& user, const std::string& password)
{
    if (HasInvalidCharacter(user)) {
        Log::instance()->addInternal(LogLevel::INFO, "MQTT Client: Could not set username '%s', invalid character",
                                     user.c_str());
        ClearCredentials();
        return;
    }
    if (password.empty()) {
        Log::instance()->addInternal(LogLevel::INFO, "MQTT Client: Could not set password, empty std::string");
        ClearCredentials();
        return;
    }
    std::string stored;
    try {
        stored = Encryption::EncryptCredentials(user, password);
    } catch (const std::exception& failure) {
        ClearCredentials();
        Log::instance()->addInternal(LogLevel::INFO, "MQTT Client: Could not encrypt credentials: %s", failure.what());
        return;
    }
    std::lock_guard lock(m_TextMutex);
    m_encryptedCredentials = stored;
    m_credentialsUnusable = false;
}

void MqttClient::ClearCredentials()
{
    if (m_enabled)
        SetEnabled(false);
    {
        std::lock_guard lock(m_TextMutex);
        m_encryptedCredentials.clear();
    }
    RunHook();
}

namespace {

// Decrypts a stored text; false with the client's log line when it cannot
// be read. again: written under the old key form.
bool DecryptStored(const std::string& stored, std::string& user, std::string& password, bool& again)
{
    try {
        if (Encryption::DecryptCredentials(stored, DeviceIdentity::Instance()->GetDeviceID(), user, password, again))
            return true;
        Log::instance()->addInternal(LogLevel::INFO, "MQTT Client: Could not parse credentials");
    } catch (const std::exception& failure) {
        Log::instance()->addInternal(LogLevel::INFO, "MQTT Client: Could not decrypt credentials: %s", failure.what());
    }
    return false;
}

} // namespace

bool MqttClient::GetCredentials(std::string& user, std::string& password) const
{
    const std::string stored = Text(m_encryptedCredentials);
    bool again = false;
    return !stored.empty() && DecryptStored(stored, user, password, again);
}

bool MqttClient::ReadCredentials(std::string& user, std::string& password)
{
    const std::string stored = Text(m_encryptedCredentials);
    bool again = false;
    if (stored.empty() || !DecryptStored(stored, user, password, again))
        return false;
    if (again) {
        // Written under the old key made from the device identity, which
        // this client publishes: stored again under the key file's key.
        try {
            const std::string renewed = Encryption::EncryptCredentials(user, password);
            std::lock_guard lock(m_TextMutex);
            if (m_encryptedCredentials == stored)
                m_encryptedCredentials = renewed;
        } catch (const std::exception& failure) {
            Log::instance()->addInternal(LogLevel::INFO, "MQTT Client: Could not encrypt credentials: %s",
                                         failure.what());
        }
    }
    return true;
}

// ---- Enabling and the updater ------------------------------------------------------------

void MqttClient::SetEnabled(bool enable)
{
    std::lock_guard lifecycle(m_LifecycleMutex);
    if (enable == m_enabled.load())
        return;
    if (enable) {
        m_enabled = true;
        // An updater that ended by itself (a failed topic-base check) is
        // joined before the next starts.
        JoinUpdater();
        Connect();
        if (m_enabled)
            StartUpdater();
        return;
    }
    m_enabled = false;
    ++m_updaterGeneration;
    JoinUpdater();
    Disconnect();
}

void MqttClient::StartUpdater()
{
    // The generation is taken here, so a stop right after the start cannot
    // miss the new thread.
    const int generation = ++m_updaterGeneration;
    m_updater = std::thread([this, generation] { Updater(generation); });
}

void MqttClient::JoinUpdater()
{
    if (m_updater.joinable())
        m_updater.join();
}

void MqttClient::Disable()
{
    // Also on the updater itself, or under the client lock in Connect: the
    // updater ends at the end of its pass, and the next start, stop or the
    // destructor joins it.
    m_enabled = false;
    ++m_updaterGeneration;
    Disconnect();
}

void MqttClient::Start()
{
    std::lock_guard lifecycle(m_LifecycleMutex);
    JoinUpdater();
    if (m_enabled)
        StartUpdater();
}

void MqttClient::Stop()
{
    std::lock_guard lifecycle(m_LifecycleMutex);
    ++m_updaterGeneration;
    JoinUpdater();
}

void MqttClient::Updater2(void* client)
{
    auto* self = static_cast<MqttClient*>(client);
    self->Updater(++self->m_updaterGeneration);
}

void MqttClient::Updater(int generation)
{
    if (!m_enabled)
        return;
    bool wasConnected = true;
    std::chrono::seconds interval{0};
    SteadyTime lastAttempt{};
    while (m_enabled && m_updaterGeneration == generation) {
        const SteadyTime now = ClockNow(m_Clock);
        if (m_connected) {
            SendData();
            wasConnected = true;
        } else if (wasConnected) {
            wasConnected = false;
            lastAttempt = now;
            interval = std::chrono::seconds(15);
        } else if (std::chrono::duration_cast<std::chrono::seconds>(now - lastAttempt) > interval) {
            if (interval <= std::chrono::seconds(59))
                interval = std::min(interval * 2, std::chrono::seconds(60));
            lastAttempt = now;
            Connect();
        }
        if (m_Sleep)
            m_Sleep(std::chrono::milliseconds(500));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// ---- Connection ------------------------------------------------------------------------------

void MqttClient::UpdateTopicBase()
{
    std::string user, password;
    const std::string clientId = GetClientId();
    if (ReadCredentials(user, password) && !user.empty() && !clientId.empty()) {
        m_topicBase = "user/" + user + "/robot/" + clientId;
        return;
    }
    if (m_enabled)
        Disable();
}

void MqttClient::Connect()
{
    std::lock_guard lock(m_mutex);
    if (m_connectIssued)
        Disconnect();
    if (!m_enabled || m_credentialsUnusable)
        return;
    const std::filesystem::path ca = StateSingleton::Instance().m_BinaryPath / m_caFile;
    std::error_code error;
    if (!std::filesystem::is_regular_file(ca, error)) {
        Log::instance()->addInternal(LogLevel::ERROR, "MQTT Client: Tried to connect but CA file '%s' does not exist",
                                     ca.c_str());
        return;
    }
    if (!AreCredentialsSet()) {
        Log::instance()->addInternal(LogLevel::ERROR, "MQTT Client: Tried to connect but credentials are not set");
        return;
    }
    std::string user, password;
    if (!ReadCredentials(user, password)) {
        Log::instance()->addInternal(LogLevel::ERROR, "MQTT Client: Tried to connect but could not get credentials");
        m_credentialsUnusable = true;
        return;
    }
    if (user.empty() || password.empty()) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "MQTT Client: Tried to connect but username or password is empty");
        return;
    }
    const std::string clientId = GetClientId();
    Log::instance()
        ->addInternal(LogLevel::INFO,
                      "MQTT Client: Connecting, username=%s, client ID=\"%s\", robot name=\"%s\" robot owner=\"%s\"",
                      user.c_str(), clientId.c_str(), GetRobotName().c_str(), GetRobotOwner().c_str());
    if (clientId.empty()) {
        Log::instance()->addInternal(LogLevel::ERROR, "MQTT Client: Could not connect, client ID not defined!");
        return;
    }
    // The client of the previous attempt goes with its threads and socket,
    // then its relay.
    if (MQTTAsync old = m_client.exchange(nullptr); old != nullptr)
        MQTTAsync_destroy(&old);
    m_relay.reset();
    // The library reaches the broker through the relay, which holds the TLS
    // link and bounds the packets the broker sends (MqttBrokerRelay.h).
    // The library is given the relay's one-time password; the relay puts
    // the credentials into the CONNECT (MqttLibraryConnect.h).
    MqttBrokerRelay::Settings relaySettings{m_serverURI, ca.string(), static_cast<std::uint32_t>(MaxPacketBytes)};
    relaySettings.user = user;
    relaySettings.password = password;
    auto relay = std::make_unique<MqttBrokerRelay>(std::move(relaySettings));
    if (!relay->Error().empty()) {
        Log::instance()->addInternal(LogLevel::ERROR, "MQTT Client: Could not connect, failed to create client: %s",
                                     relay->Error().c_str());
        return;
    }
    m_relay = std::move(relay);
    MQTTAsync client = nullptr;
    MQTTAsync_createOptions createOptions = MQTTAsync_createOptions_initializer5;
    int result = MQTTAsync_createWithOptions(&client, m_relay->LocalURI().c_str(), clientId.c_str(),
                                             MQTTCLIENT_PERSISTENCE_NONE, nullptr, &createOptions);
    if (result != MQTTASYNC_SUCCESS) {
        Log::instance()->addInternal(LogLevel::ERROR, "MQTT Client: Could not connect, failed to create client: %s",
                                     MQTTAsync_strerror(result));
        return;
    }
    m_client = client;
    result = MQTTAsync_setCallbacks(client, this, onConnectionLost, onMessageReceived, onMessageDelivered);
    if (result != MQTTASYNC_SUCCESS) {
        Log::instance()->addInternal(LogLevel::ERROR, "MQTT Client: Could not connect, failed to set callbacks: %s",
                                     MQTTAsync_strerror(result));
        return;
    }
    UpdateTopicBase();
    if (!m_enabled)
        return;
    m_willTopic = m_topicBase + MqttTopics::BasicsConnectionStatus;

    MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
    will.topicName = m_willTopic.c_str();
    will.message = "LostConnection";
    will.qos = 1;
    will.retained = 1;

    // MQTT 5, so that the destructor can leave with the will (see
    // LeaveWithWill); a clean start, as the 3.1.1 default clean session.
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer5;
    options.keepAliveInterval = m_KeepAliveS;
    options.connectTimeout = 5;
    options.username = user.c_str();
    options.password = m_relay->LibraryPassword().c_str();
    options.will = &will;
    options.onSuccess5 = onConnect5;
    options.onFailure5 = onConnectFailure5;
    options.context = this;
    // The client subscribes to nothing: the broker's packets are
    // acknowledgements, so a small maximum is declared (MQTT 5); the relay
    // ends the link when a broker sends more all the same.
    MQTTProperties properties = MQTTProperties_initializer;
    MQTTProperty maximum{};
    maximum.identifier = MQTTPROPERTY_CODE_MAXIMUM_PACKET_SIZE;
    maximum.value.integer4 = MaxPacketBytes;
    MQTTProperties_add(&properties, &maximum);
    options.connectProperties = &properties;
    result = MQTTAsync_connect(client, &options);
    MQTTProperties_free(&properties);
    if (result != MQTTASYNC_SUCCESS) {
        Log::instance()->addInternal(LogLevel::ERROR, "MQTT Client: Failed to connect: %s", MQTTAsync_strerror(result));
        return;
    }
    m_connectIssued = true;
}

void MqttClient::Disconnect()
{
    std::lock_guard lock(m_mutex);
    if (!m_connectIssued)
        return;
    if (m_connected) {
        m_pendingToken = PublishMessage(m_topicBase + MqttTopics::BasicsConnectionStatus, "Disconnected", 1, true);
        int sleeps = 0;
        while (m_pendingToken != -1 && sleeps < 20) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++sleeps;
        }
        if (m_pendingToken != -1) {
            m_pendingToken = -1;
            Log::instance()->addInternal(LogLevel::WARN, "MQTT Client: Disconnect message not confirmed");
        }
    }
    m_connectIssued = false;
    m_connected = false;
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer5;
    options.timeout = 5000;
    options.onSuccess5 = onDisconnect5;
    options.onFailure5 = onDisconnectFailure5;
    options.context = this;
    const int result = MQTTAsync_disconnect(m_client.load(), &options);
    // A link already gone is no fault: there is nothing left to close.
    if (result == MQTTASYNC_DISCONNECTED)
        Log::instance()->addInternal(LogLevel::INFO, "MQTT Client: Disconnected already");
    else if (result != MQTTASYNC_SUCCESS)
        Log::instance()->addInternal(LogLevel::ERROR, "MQTT Client: Failed to disconnect: %s",
                                     MQTTAsync_strerror(result));
}

int MqttClient::PublishMessage(const std::string& topic, const unsigned char* payload, unsigned int length, int qos,
                               bool retained)
{
    std::lock_guard lock(m_mutex);
    return Send(topic, payload, length, qos, retained);
}

int MqttClient::Send(const std::string& topic, const unsigned char* payload, unsigned int length, int qos,
                     bool retained)
{
    const MQTTAsync client = m_client.load();
    if (!m_connected || client == nullptr)
        return -1;
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<unsigned char*>(payload);
    message.payloadlen = static_cast<int>(length);
    message.qos = qos;
    message.retained = retained ? 1 : 0;
    message.dup = 0;
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    options.onSuccess5 = onSend5;
    options.onFailure5 = onSendFailure5;
    options.context = this;
    const int result = MQTTAsync_sendMessage(client, topic.c_str(), &message, &options);
    if (result != MQTTASYNC_SUCCESS) {
        Log::instance()->addInternal(LogLevel::ERROR, "MQTT Client: Failed to publish message: %s",
                                     MQTTAsync_strerror(result));
        return -1;
    }
    return options.token;
}

int MqttClient::PublishMessage(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    return PublishMessage(topic, reinterpret_cast<const unsigned char*>(payload.data()),
                          static_cast<unsigned int>(payload.size()), qos, retained);
}

// ---- Publishing passes -------------------------------------------------------------------------

void MqttClient::SendBasicData()
{
    // On the library's callback thread, which holds the library's own lock
    // here: taking the client lock would invert the order of Connect (client
    // lock, then library lock) and can deadlock. The library's lock already
    // keeps these sends apart from a destroy or a new connection.
    if (!m_connected)
        return;
    // Status, name and owner are retained: the broker's copy for a later
    // subscriber must be what holds now, not the "Disconnected" (or the
    // will) of an earlier connection or a name set while away.
    auto send = [this](const char* topic, const std::string& text, bool retained = false) {
        Send(m_topicBase + topic, reinterpret_cast<const unsigned char*>(text.data()),
             static_cast<unsigned int>(text.size()), 1, retained);
    };
    // The robot through the link's getters: Init may replace the kinematic
    // and the protocol at this moment.
    std::string type;
    unsigned counts[5] = {};
    try {
        if (const auto link = m_robotLink) {
            type = RobotTypeWithoutFolders(link->GetRobotType());
            if (const auto protocol = link->GetHardwareProtocol()) {
                counts[0] = protocol->GetRobotAxisCount();
                counts[1] = protocol->GetExternalAxisCount();
                counts[2] = protocol->GetToolAxisCount();
                counts[3] = protocol->GetPlatformAxisCount();
                counts[4] = protocol->GetDigitalIOModuleCount();
            }
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Cloud: Exception while collecting data: %s", e.what());
    }
    const std::string modules = "R=" + std::to_string(counts[0]) + " E=" + std::to_string(counts[1]) +
        " G=" + std::to_string(counts[2]) + " P=" + std::to_string(counts[3]) + " IO=" + std::to_string(counts[4]);
    send(MqttTopics::BasicsRobotName, GetRobotName(), true);
    send(MqttTopics::BasicsRobotOwner, GetRobotOwner(), true);
    send(MqttTopics::BasicsConnectionStatus, "Connected", true);
    send(MqttTopics::BasicsSWVersion, "Zorvan " + Version::GetVersionSemVer());
    send(MqttTopics::BasicsSWDeviceID, DeviceIdentity::Instance()->GetDeviceID());
    send(MqttTopics::BasicsSWType, type);
    send(MqttTopics::BasicsModuleCount, modules);
    Log::addInfo("MQTT Client: Basic data published");
}

void MqttClient::SendData()
{
    TelemetryData data;
    data.CollectData(m_robotLink.get());
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(ClockNow(m_Clock).time_since_epoch()).count();
    if (m_lastTelemetryTime + TelemetryIntervalSeconds < now || !(data == m_lastTelemetry)) {
        using Text = std::string TelemetryData::*;
        constexpr std::pair<const char*, Text> topics[] = {
            {MqttTopics::StatusCurrentCommandTopic, &TelemetryData::m_currentCommand},
            {MqttTopics::StatusErrorCodesTopic, &TelemetryData::m_errorCodes},
            {MqttTopics::StatusErrorStringTopic, &TelemetryData::m_errorString},
            {MqttTopics::StatusLastMessageTopic, &TelemetryData::m_lastMessage},
            {MqttTopics::StatusProgramRunningTopic, &TelemetryData::m_programRunning},
            {MqttTopics::StatusSubProgramsTopic, &TelemetryData::m_subPrograms},
            {MqttTopics::StatusTemperaturesPCBTopic, &TelemetryData::m_temperaturesPCB},
            {MqttTopics::StatisticsProgramStartsTopic, &TelemetryData::m_programStarts},
            {MqttTopics::StatisticsUpTimeCompleteTopic, &TelemetryData::m_upTimeComplete},
            {MqttTopics::StatisticsUpTimeEnabledTopic, &TelemetryData::m_upTimeEnabled},
            {MqttTopics::StatisticsUpTimeLastTopic, &TelemetryData::m_upTimeLast},
            {MqttTopics::StatisticsUpTimeMotionTopic, &TelemetryData::m_upTimeMotion},
        };
        // Only a text the library took counts as sent: one it refused (the
        // link lost under way) keeps the last sent value, so the set differs
        // and goes out again at the next pass of a connection.
        bool allSent = true;
        for (const auto& [topic, text] : topics) {
            if (PublishMessage(m_topicBase + topic, data.*text, 0, false) >= 0)
                (m_lastTelemetry.*text).swap(data.*text);
            else
                allSent = false;
        }
        if (allSent)
            m_lastTelemetryTime = now;
    }
    m_cameraEnvironmentData.SetCameraName(GetCameraEnvironment());
    m_cameraWorkareaData.SetCameraName(GetCameraWorkarea());
    for (auto [camera, topic] : {std::pair{&m_cameraEnvironmentData, MqttTopics::ImageEnvironmentTopic},
                                 std::pair{&m_cameraWorkareaData, MqttTopics::ImageWorkareaTopic}}) {
        if (camera->m_lastPublishTime + PictureIntervalSeconds >= now)
            continue;
        // CollectData first: it takes a change even while one is unsent.
        if (!camera->CollectData() && !camera->m_unsent)
            continue;
        const int token = camera->m_hasImage
            ? PublishMessage(m_topicBase + topic, camera->m_data.data(),
                             static_cast<unsigned int>(camera->m_data.size()), 0, false)
            : PublishMessage(m_topicBase + topic, nullptr, 0, 0, false);
        // A picture the library refused is sent again at the next pass.
        camera->m_unsent = token < 0;
        if (!camera->m_unsent)
            camera->m_lastPublishTime = now;
    }
}

// ---- Library callbacks -------------------------------------------------------------------------

void MqttClient::OnConnectionLost(const char*)
{
    Log::instance()->addInternal(LogLevel::INFO, "MQTT-Client: Connection lost");
    m_connected = false;
    RunHook();
}

int MqttClient::OnMessageReceived(char* topic, int, MQTTAsync_message* message)
{
    // Nothing is subscribed; whatever arrives is accepted and freed as the
    // library requires.
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

void MqttClient::OnMessageDelivered(int token)
{
    int expected = token;
    m_pendingToken.compare_exchange_strong(expected, -1);
}

void MqttClient::OnConnect(MQTTAsync_successData*)
{
    Log::instance()->addInternal(LogLevel::INFO, "MQTT-Client: Connected");
    m_connected = true;
    SendBasicData();
    RunHook();
}

void MqttClient::OnConnectFailure(MQTTAsync_failureData*)
{
    Log::instance()->addInternal(LogLevel::INFO, "MQTT-Client: Connect failed");
    m_connected = false;
}

void MqttClient::OnDisconnect(MQTTAsync_successData*)
{
    Log::instance()->addInternal(LogLevel::INFO, "MQTT-Client: Disconnected");
    RunHook();
}

void MqttClient::OnDisconnectFailure(MQTTAsync_failureData*)
{
    Log::instance()->addInternal(LogLevel::INFO, "MQTT-Client: Disconnect failed");
    RunHook();
}

void MqttClient::OnSend(MQTTAsync_successData*) { m_sendsReported.fetch_add(1, std::memory_order_release); }

void MqttClient::OnSendFailure(MQTTAsync_failureData*)
{
    Log::instance()->addInternal(LogLevel::INFO, "MQTT-Client: Send failed");
    m_sendsReported.fetch_add(1, std::memory_order_release);
}

} // namespace Zorvan::Cloud
