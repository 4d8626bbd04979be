#pragma once
// A generic client of an outside sensor process that reports its distance
// sensors, a voltage, a second reading tagged C and a contour in one reply
// ("CRISTART#...#CRIEND"). Its distance sensors are the "Sonar" ports of the
// platform file's Sensors/PhidgetHub element. Nothing in the system creates
// one; the hub uses the contour and point-cloud clients.
//
// Threads: Init, Start, Stop and the destructor [setup]; SetErrorState and
// SetMotionMode [any]; the getters [any] under m_Mutex; the loop on its own
// thread.

#include "core/Vector3.h"
#include "platform/sensors/SensorClientBase.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Zorvan::Sensors {

class SensorClient final : public SensorClientBase {
public:
    static constexpr std::size_t kBufferSize = 8192;

    SensorClient();
    ~SensorClient() override;

    // [setup] Reads the platform file of that platform name (the same
    // location as every reader of it); one distance slot per "Sonar" port.
    // 0, or 2, 3, 4 with the serious-fail reasons 101, 102, 103.
    int Init(const std::string& platform);
    void SetErrorState(std::string text) { m_State.SetErrorState(std::move(text)); }
    void SetMotionMode(std::string text) { m_State.SetMotionMode(std::move(text)); }
    // [setup] Ends the loop (logging it while it ran) and waits for its thread.
    void Stop();
    // [any] The closest of the distance slots.
    void FindClosest();
    void GetData() {}
    int Update() { return 0; }

    // [setup] Address and port of the sensor process.
    void SetAddress(std::string host, int port)
    {
        m_Host = std::move(host);
        m_Port = port;
    }

    struct Values {
        std::vector<int> distances;
        std::vector<DataTypes::Vector3> positions;
        int voltage = -1;
        int current = -1;
        int closestDistance = -1;
        DataTypes::Vector3 closestPosition{};
        std::vector<DataTypes::Vector3> contour;
    };
    // [any] A copy of what the last reply left.
    Values GetValues() const;

    // The loop's parse of one whole reply (also for the fuzz target).
    void ParseReply(std::string_view reply);
    // "REQ <motion mode> <error state>".
    std::string BuildRequest() const { return m_State.Request(); }

private:
    void Run() override;

    mutable std::mutex m_Mutex;
    SensorRequestState m_State;
    // Guarded by m_Mutex.
    std::vector<int> m_Distances;
    std::vector<DataTypes::Vector3> m_Positions;
    int m_Voltage = -1;
    int m_Current = -1;
    int m_ClosestDistance = -1;
    DataTypes::Vector3 m_ClosestPosition{};
    std::vector<DataTypes::Vector3> m_ReportedContour;
    // Loop thread only: more distance readings than ports were reported on
    // this connection.
    bool m_ExtraWarned = false;
};

} // namespace Zorvan::Sensors
