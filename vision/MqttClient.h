#pragma once
// The cloud client: a TLS connection to the cloud MQTT broker (Paho MQTT C,
// asynchronous, through the bounding relay of MqttBrokerRelay.h, which
// holds the TLS link), the cloud settings of the project file and the CRI
// clients, the broker credentials in encrypted form, the connection status
// topic with its last will, and one updater thread that publishes while
// connected and reconnects while not (first attempt more than 15 s after a
// loss, then more than 30 s, then every more than 60 s, on the steady
// clock). The client only publishes; it subscribes to nothing.
//
// Credentials are kept as the stored text the project file holds (Base64 of
// the IV and the AES cipher text under the key file's key,
// core/Encryption.h); the password is decrypted only to hand it to the
// library and is never logged.
//
// Threads and locks:
// [setup]      SetServerURI, SetCAFile, SetClock, SetSleep, SetKeepAlive,
//              m_onInfoChanged;
//              before the client is enabled.
// [front end]  the setters and getters (project reader and writer, CRI
//              connections); SetEnabled, SetCredentials and ClearCredentials
//              join the updater, so they never run on it.
// [updater]    Updater: SendData, Connect.
// [library]    the callbacks On*; OnConnect runs SendBasicData.
// m_mutex (recursive, the client lock) is held by Connect, Disconnect and
// PublishMessage only. The setting texts have a lock of their own that is
// held for a copy and nothing else, so a getter never waits on a delivery.
// The hook runs with no lock of the client held. m_LifecycleMutex orders
// the starts and stops of the updater thread.
// The setters and getters are virtual so that a test can watch the calls.

#include "vision/CloudTelemetry.h"
#include "vision/MqttBrokerRelay.h"

#include "core/Clock.h"

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Zorvan::Cloud {

namespace MqttTopics {
inline constexpr const char* BasicsRobotName = "/Basics/RobotName";
inline constexpr const char* BasicsRobotOwner = "/Basics/RobotOwner";
inline constexpr const char* BasicsConnectionStatus = "/Basics/ConnectionStatus";
inline constexpr const char* BasicsSWVersion = "/Basics/SWVersion";
inline constexpr const char* BasicsSWDeviceID = "/Basics/DeviceID";
inline constexpr const char* BasicsSWType = "/Basics/Type";
inline constexpr const char* BasicsModuleCount = "/Basics/ModuleCount";
inline constexpr const char* StatusLastMessageTopic = "/Status/LastMessage";
inline constexpr const char* StatusErrorStringTopic = "/Status/ErrorString";
inline constexpr const char* StatusErrorCodesTopic = "/Status/ErrorCodes";
inline constexpr const char* StatusTemperaturesPCBTopic = "/Status/TemperaturesPCB";
inline constexpr const char* StatusProgramRunningTopic = "/Status/ProgramRunning";
inline constexpr const char* StatusSubProgramsTopic = "/Status/SubPrograms";
inline constexpr const char* StatusCurrentCommandTopic = "/Status/CurrentCommand";
inline constexpr const char* StatisticsUpTimeCompleteTopic = "/Statistics/UpTimeComplete";
inline constexpr const char* StatisticsUpTimeLastTopic = "/Statistics/UpTimeLast";
inline constexpr const char* StatisticsUpTimeEnabledTopic = "/Statistics/UpTimeEnabled";
inline constexpr const char* StatisticsUpTimeMotionTopic = "/Statistics/UpTimeMotion";
inline constexpr const char* StatisticsProgramStartsTopic = "/Statistics/ProgramStarts";
inline constexpr const char* ImageEnvironmentTopic = "/Pictures/2DEnvironment";
inline constexpr const char* ImageWorkareaTopic = "/Pictures/2DWorkarea";
} // namespace MqttTopics

// The broker of the deployment; a start-up setting may name another.
inline constexpr const char* DefaultBrokerHost = "mqtt.zorvan-cloud.com";
std::string DefaultServerURI();

class MqttClient {
public:
    // Not connected, no thread; the client id is the device's. robot is
    // what the telemetry reads (start-up binds the robot master,
    // vision/CloudRobotBinding.h); null: no telemetry of the robot.
    explicit MqttClient(std::shared_ptr<CloudRobotLink> robot);
    // Stops the updater and destroys the library client without publishing
    // "Disconnected": the broker publishes the last will.
    virtual ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // [setup] The broker ("ssl://host:port") and the CA file, looked up in
    // the folder of the executable (StateSingleton::m_BinaryPath).
    void SetServerURI(const std::string& uri);
    std::string GetServerURI() const;
    void SetCAFile(const std::string& name);
    // [setup] Another robot for the telemetry to read (tests).
    void SetRobotLink(std::shared_ptr<CloudRobotLink> link) { m_robotLink = std::move(link); }
    // [setup] The updater's clock and its sleep between passes (tests); the
    // telemetry and picture intervals are measured on that clock.
    void SetClock(ClockFunction clock);
    void SetSleep(std::function<void(std::chrono::milliseconds)> sleep);
    // [setup] The keep-alive interval of the next connections (30 s; tests
    // that wait for a stalled link to end shorten it).
    void SetKeepAlive(std::chrono::seconds interval) { m_KeepAliveS = static_cast<int>(interval.count()); }

    virtual void SetClientId(const std::string& id);
    // The stored text, kept as it is; runs the hook.
    virtual void SetEncryptedCredentials(const std::string& credentials);
    // Published retained with QoS 1 when it changes while connected.
    virtual void SetRobotName(const std::string& name);
    virtual void SetRobotOwner(const std::string& owner);
    // true: a first connection attempt and the updater; false: stops the
    // updater and disconnects ("Disconnected" first when connected).
    virtual void SetEnabled(bool enabled);
    virtual void SetCameraEnvironment(const std::string& camera);
    virtual void SetCameraWorkarea(const std::string& camera);
    // Stores user and password encrypted; an invalid user or an empty
    // password disables the client, clears the credentials and runs the hook.
    virtual void SetCredentials(const std::string& user, const std::string& password);
    virtual void ClearCredentials();
    // Decrypts the stored text; false (with a log line unless none is
    // stored) when it cannot be read.
    bool GetCredentials(std::string& user, std::string& password) const;

    virtual bool IsEnabled() const;
    virtual bool AreCredentialsSet() const;
    virtual bool IsConnected() const;
    virtual std::string GetEncryptedCredentials() const;
    virtual std::string GetClientId() const;
    virtual std::string GetRobotName() const;
    virtual std::string GetRobotOwner() const;
    virtual std::string GetCameraEnvironment() const;
    virtual std::string GetCameraWorkarea() const;

    // A connection attempt (takes back one still issued first); the outcome
    // arrives through OnConnect or OnConnectFailure.
    void Connect();
    // Publishes "Disconnected" when connected (waiting at most 1 s for it),
    // then disconnects.
    void Disconnect();
    // The delivery token, or -1 when not connected or refused.
    int PublishMessage(const std::string& topic, const unsigned char* payload, unsigned int length, int qos,
                       bool retained);
    int PublishMessage(const std::string& topic, const std::string& payload, int qos, bool retained);
    // [any] The publishes the library has reported on so far, written or
    // failed: a caller that counted its accepted publishes waits on this
    // for them to leave.
    std::uint64_t SendsReported() const { return m_sendsReported.load(std::memory_order_acquire); }

    // Starts the updater when enabled (none may be running); Stop ends it.
    void Start();
    void Stop();

    // [library] Robot name, owner, "Connected", version, device identity,
    // robot type and module counts, once per connection.
    void SendBasicData();
    // [updater] The telemetry and pictures of one pass: the twelve texts
    // when one differs from what was sent or more than 5 s passed, each
    // camera's picture when it changed (or was refused) and more than 2 s
    // passed since its last one.
    void SendData();
    static constexpr std::int64_t TelemetryIntervalSeconds = 5;
    static constexpr std::int64_t PictureIntervalSeconds = 2;
    // The largest packet the broker may send (declared when connecting,
    // enforced by the relay): acknowledgements and a CONNACK with its
    // properties fit many times.
    static constexpr int MaxPacketBytes = 4096;

    // [library] The library's callbacks, forwarded by free functions.
    void OnConnectionLost(const char* cause);
    int OnMessageReceived(char* topic, int topicLength, MQTTAsync_message* message);
    void OnMessageDelivered(int token);
    void OnConnect(MQTTAsync_successData* data);
    void OnConnectFailure(MQTTAsync_failureData* data);
    void OnDisconnect(MQTTAsync_successData* data);
    void OnDisconnectFailure(MQTTAsync_failureData* data);
    void OnSend(MQTTAsync_successData* data);
    void OnSendFailure(MQTTAsync_failureData* data);

    static void Updater2(void* client);

    // Run when the connection or the cloud settings change.
    std::function<void()> m_onInfoChanged;

private:
    void Updater(int generation);
    void StartUpdater();
    void UpdateTopicBase();
    // Marks the client disabled, ends the updater at its next pass without
    // joining it and disconnects: safe on the updater and under the lock.
    void Disable();
    void JoinUpdater();
    void RunHook();
    // GetCredentials, storing a text of the old key form again under the
    // key file's key.
    bool ReadCredentials(std::string& user, std::string& password);
    std::string Text(const std::string& member) const;
    // PublishMessage without the client lock.
    int Send(const std::string& topic, const unsigned char* payload, unsigned int length, int qos, bool retained);

    std::string m_serverURI;
    std::string m_caFile = "ISRG_Root_X1.pem";
    std::string m_topicBase;
    std::string m_willTopic;
    // Read without the client lock by the basic data on the callback thread.
    std::atomic<MQTTAsync> m_client{nullptr};
    // The link of m_client to the broker, replaced with it.
    std::unique_ptr<MqttBrokerRelay> m_relay;
    std::shared_ptr<CloudRobotLink> m_robotLink;
    // [updater] What the library took for publishing last (a text it
    // refused keeps the value before) and when the whole set went (seconds
    // of m_Clock); kept across connections.
    TelemetryData m_lastTelemetry;
    std::int64_t m_lastTelemetryTime = 0;
    CameraData m_cameraEnvironmentData;
    CameraData m_cameraWorkareaData;
    std::atomic<bool> m_connectIssued{false};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_enabled{false};
    std::string m_encryptedCredentials;
    std::string m_clientId;
    std::string m_robotName;
    std::string m_robotOwner;
    std::string m_cameraEnvironment;
    std::string m_cameraWorkarea;
    std::atomic<int> m_updaterGeneration{0};
    std::atomic<int> m_pendingToken{-1};
    std::atomic<std::uint64_t> m_sendsReported{0};
    std::thread m_updater;
    std::recursive_mutex m_mutex;
    std::atomic<bool> m_credentialsUnusable{false};

    mutable std::mutex m_TextMutex;
    std::mutex m_LifecycleMutex;
    ClockFunction m_Clock;
    std::function<void(std::chrono::milliseconds)> m_Sleep;
    int m_KeepAliveS = 30;
};

} // namespace Zorvan::Cloud
