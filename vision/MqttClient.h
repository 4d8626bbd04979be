#pragma once
// The cloud client that publishes telemetry and pictures over MQTT. So far
// only what the CRI server uses: the change hook. Connecting, the settings
// and the stored credentials come with the client's own work.
//
// Threads: m_onInfoChanged is installed at [setup] by the CRI server
// manager, before the client connects; the client's own threads will run
// it when it connects or disconnects and when its credentials change.

#include <functional>
#include <memory>

namespace Zorvan {
class RobotMaster;
}

namespace Zorvan::Cloud {

class MqttClient {
public:
    // Not connected; the robot master is the source of the telemetry.
    explicit MqttClient(std::shared_ptr<RobotMaster> robot) : m_RobotMaster(std::move(robot)) {}
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Run when the connection or the credentials change.
    std::function<void()> m_onInfoChanged;

private:
    std::shared_ptr<RobotMaster> m_RobotMaster;
};

} // namespace Zorvan::Cloud
