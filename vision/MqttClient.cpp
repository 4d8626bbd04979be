#include "vision/MqttClient.h"

#include "core/Encryption.h"

namespace Zorvan::Cloud {

namespace {

template <typename T>
void Store(std::mutex& mutex, T& member, const T& value)
{
    std::lock_guard lock(mutex);
    member = value;
}

template <typename T>
T Load(std::mutex& mutex, const T& member)
{
    std::lock_guard lock(mutex);
    return member;
}

} // namespace

void MqttClient::SetClientId(const std::string& id) { Store(m_Mutex, m_ClientId, id); }
void MqttClient::SetEncryptedCredentials(const std::string& credentials)
{
    Store(m_Mutex, m_EncryptedCredentials, credentials);
}
void MqttClient::SetRobotName(const std::string& name) { Store(m_Mutex, m_RobotName, name); }
void MqttClient::SetRobotOwner(const std::string& owner) { Store(m_Mutex, m_RobotOwner, owner); }
void MqttClient::SetEnabled(bool enabled) { Store(m_Mutex, m_Enabled, enabled); }
void MqttClient::SetCameraEnvironment(const std::string& camera) { Store(m_Mutex, m_CameraEnvironment, camera); }
void MqttClient::SetCameraWorkarea(const std::string& camera) { Store(m_Mutex, m_CameraWorkarea, camera); }

void MqttClient::SetCredentials(const std::string& user, const std::string& password)
{
    Store(m_Mutex, m_EncryptedCredentials, Encryption::EncryptCredentials(user, password));
    if (m_onInfoChanged)
        m_onInfoChanged();
}

void MqttClient::ClearCredentials()
{
    Store(m_Mutex, m_EncryptedCredentials, std::string());
    if (m_onInfoChanged)
        m_onInfoChanged();
}

bool MqttClient::IsEnabled() const { return Load(m_Mutex, m_Enabled); }
bool MqttClient::AreCredentialsSet() const { return !Load(m_Mutex, m_EncryptedCredentials).empty(); }
bool MqttClient::IsConnected() const { return false; }
std::string MqttClient::GetEncryptedCredentials() const { return Load(m_Mutex, m_EncryptedCredentials); }
std::string MqttClient::GetClientId() const { return Load(m_Mutex, m_ClientId); }
std::string MqttClient::GetRobotName() const { return Load(m_Mutex, m_RobotName); }
std::string MqttClient::GetRobotOwner() const { return Load(m_Mutex, m_RobotOwner); }
std::string MqttClient::GetCameraEnvironment() const { return Load(m_Mutex, m_CameraEnvironment); }
std::string MqttClient::GetCameraWorkarea() const { return Load(m_Mutex, m_CameraWorkarea); }

} // namespace Zorvan::Cloud
