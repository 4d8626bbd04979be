#pragma once
// The client of an outside 3-D point-cloud sensor process: the contour
// client's request loop, replies of three numbers per point, the newest
// cloud handed to every caller.
//
// Threads: Init, Start, Stop and the destructor [setup]; GetData [front end]
// (the CRI server's cloud request through the hub); the loop on the
// client's own thread, writing under m_Mutex.

#include "core/Vector3.h"
#include "platform/sensors/SensorClientBase.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Zorvan::Sensors {

class SensorClientPointcloud final : public SensorClientBase {
public:
    static constexpr std::size_t kBufferSize = 245760;

    SensorClientPointcloud();
    ~SensorClientPointcloud() override;

    // [setup] Always 0.
    int Init(const std::string& name, const std::string& host, int port);
    // [setup] As the contour client's: the loop ends at its next check.
    void Stop() { EndLoop(); }
    // [front end] Appends the newest cloud (not emptying points first).
    void GetData(std::vector<DataTypes::Vector3>& points);
    // [any] Recomputes the closest distance over the cloud.
    void FindClosest();
    int Update() { return 0; }

    int GetClosestDistance() const;

    // The loop's parse of one whole reply (also for the fuzz target).
    void ParseReply(std::string_view reply);

    std::atomic<bool> m_NewData{false};

private:
    void Run() override;

    mutable std::mutex m_Mutex;
    std::vector<DataTypes::Vector3> m_Points; // guarded by m_Mutex
    DataTypes::Vector3 m_ClosestPoint{}; // guarded by m_Mutex
    int m_ClosestDistance = INT_MAX; // guarded by m_Mutex
};

} // namespace Zorvan::Sensors
