#pragma once
// The client of an outside 3-D point-cloud sensor process: the contour
// client's request loop, replies of three numbers per point, the newest
// cloud handed to every caller.
//
// Threads: Init, Start, Stop and the destructor [setup]; GetData [front end]
// (the CRI server's cloud request through the hub); the loop on the
// client's own thread, writing under m_Mutex.

#include "core/Vector3.h"
#include "platform/sensors/SensorRequestLoop.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Zorvan::Sensors {

class SensorClientPointcloud {
public:
    static constexpr std::size_t kBufferSize = 245760;

    SensorClientPointcloud();
    ~SensorClientPointcloud();
    SensorClientPointcloud(const SensorClientPointcloud&) = delete;
    SensorClientPointcloud& operator=(const SensorClientPointcloud&) = delete;

    // [setup] Always 0.
    int Init(const std::string& name, const std::string& host, int port);
    // [setup] As the contour client's.
    void Start();
    void Stop();
    // [front end] Appends the newest cloud (not emptying points first).
    void GetData(std::vector<DataTypes::Vector3>& points);
    // [any] Recomputes the closest distance over the cloud.
    void FindClosest();
    int Update() { return 0; }

    void SetTiming(SensorTiming timing) { m_Timing = std::move(timing); }
    bool IsRunning() const { return m_Running.load(); }
    int GetClosestDistance() const;

    // The loop's parse of one whole reply (also for the fuzz target).
    void ParseReply(std::string_view reply);

    std::string m_Name = "ContourClient";
    std::atomic<bool> m_Connected{false};
    std::atomic<bool> m_NewData{false};

private:
    void Loop();

    std::atomic<bool> m_Running{false};
    std::string m_Host = "192.168.1.50";
    int m_Port = 50041;
    mutable std::mutex m_Mutex;
    std::vector<DataTypes::Vector3> m_Points; // guarded by m_Mutex
    DataTypes::Vector3 m_ClosestPoint{}; // guarded by m_Mutex
    int m_ClosestDistance = INT_MAX; // guarded by m_Mutex
    std::thread m_Thread;
    SensorTiming m_Timing;
};

} // namespace Zorvan::Sensors
