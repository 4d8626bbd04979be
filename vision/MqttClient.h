#pragma once
// The cloud client that publishes telemetry and pictures over MQTT. So far
// only what the CRI server and the project manager use: the change hook and
// the settings of the project's Cloud element. Connecting and publishing
// come with the client's own work; SetEnabled only records the wish.
//
// The credentials are kept as the encrypted text the project file stores
// (Base64 of the IV and the AES cipher text, core/Encryption.h); this class
// never decodes them and never logs them.
//
// Threads: m_onInfoChanged is installed at [setup] by the CRI server
// manager, before the client connects; the client's own threads will run
// it when it connects or disconnects and when its credentials change. The
// setters are [setup] (the project reader) and [front end] (CRI clients),
// the getters [front end] (the project writer); all take m_Mutex briefly
// and call nothing while they hold it. They are virtual so that a test
// can watch the calls.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Zorvan {
class RobotMaster;
}

namespace Zorvan::Cloud {

class MqttClient {
public:
    // Not connected; the robot master is the source of the telemetry.
    explicit MqttClient(std::shared_ptr<RobotMaster> robot) : m_RobotMaster(std::move(robot)) {}
    virtual ~MqttClient() = default;
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    virtual void SetClientId(const std::string& id);
    // The stored text, kept as it is.
    virtual void SetEncryptedCredentials(const std::string& credentials);
    virtual void SetRobotName(const std::string& name);
    virtual void SetRobotOwner(const std::string& owner);
    // Connects (true) or disconnects (false).
    virtual void SetEnabled(bool enabled);
    // Names of the cameras whose pictures go to the cloud.
    virtual void SetCameraEnvironment(const std::string& camera);
    virtual void SetCameraWorkarea(const std::string& camera);
    // Stores user and password encrypted (core/Encryption.h); the password
    // is kept in no other form. Throws std::runtime_error when the key
    // cannot be had. Both run m_onInfoChanged.
    virtual void SetCredentials(const std::string& user, const std::string& password);
    virtual void ClearCredentials();

    virtual bool IsEnabled() const;
    virtual bool AreCredentialsSet() const;
    // Connected to the broker; never so far (the client does not connect yet).
    virtual bool IsConnected() const;
    virtual std::string GetEncryptedCredentials() const;
    virtual std::string GetClientId() const;
    virtual std::string GetRobotName() const;
    virtual std::string GetRobotOwner() const;
    virtual std::string GetCameraEnvironment() const;
    virtual std::string GetCameraWorkarea() const;

    // Run when the connection or the credentials change.
    std::function<void()> m_onInfoChanged;

private:
    std::shared_ptr<RobotMaster> m_RobotMaster;
    mutable std::mutex m_Mutex;
    bool m_Enabled = false; // m_Mutex
    std::string m_EncryptedCredentials; // m_Mutex
    std::string m_ClientId; // m_Mutex
    std::string m_RobotName; // m_Mutex
    std::string m_RobotOwner; // m_Mutex
    std::string m_CameraEnvironment; // m_Mutex
    std::string m_CameraWorkarea; // m_Mutex
};

} // namespace Zorvan::Cloud
