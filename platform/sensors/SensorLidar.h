#pragma once
// A rotating 2-D laser scanner on a serial port: a thread of its own
// connects (the configured port, then the fallback ports), starts motor and
// scan, grabs one revolution after the other, turns each measurement into a
// point in the platform frame (mount angle and shifts), drops the distance
// range, the blind angles and a fixed box around the platform origin, and
// computes the four collision factors from the points within the safety
// distances.
//
// Only a whole revolution is a scan: its nodes, as grabbed, run in order of
// angle and cover the scanner's field without a gap wider than a sector, and
// it arrived without a silence in it. Anything else is dropped (counted, a
// WARN at most once a second) and leaves the last scan to age. Within a
// scan, a sector of the field (kSectorDeg wide) without one valid reading
// (an echo at or beyond the range's low end, outside the blind angles)
// blocks every factor whose zone its rays cross: what the scanner did not
// see is never clear.
//
// Threads: Init, SetSafetyDistance, SetFallbackPorts [setup]; Start, Stop
// [setup] or a front end (the hub's activation); GetLatestScan [tick]
// (under m_Mutex, copies only a new scan); the scanning thread writes under
// m_Mutex.

#include "core/Clock.h"
#include "core/Vector3.h"
#include "platform/CollisionOverrides.h"
#include "platform/sensors/LidarDriver.h"
#include "platform/sensors/SensorThread.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zorvan::Sensors {

struct LidarConfiguration {
    std::string name = "lidar"; // empty: the scanner keeps its name
    std::string comPort;
    int scanMode = -1;
    float mountAngle = 0.0f; // degrees about the vertical axis
    float xShift = 0.0f; // m, subtracted in the scanner frame
    float yShift = 0.0f;
    float zShift = 0.0f;
    float rangeLow = 0.0f; // m, both ends accepted
    float rangeHigh = 0.0f;
    int rpm = 300;
    std::vector<std::array<float, 2>> blindness; // degrees, scanner frame, both ends hidden
};

class SensorLidar {
public:
    static constexpr std::size_t kMaxNodes = 8192;
    static constexpr std::uint32_t kBaudRate = 256000;
    static constexpr std::uint32_t kGrabTimeoutMs = 2000;
    // A scan older than this no longer clears the way (5 revolutions at
    // the usual 10 per second, the age track following allows its
    // replies): the factors count as blocked.
    static constexpr std::chrono::milliseconds kMaxScanAge{500};
    // The field in sectors: each must hold a valid reading to clear the
    // zones its rays cross (a standard scan's nodes lie up to 2 degrees
    // apart).
    static constexpr int kSectorDeg = 5;
    static constexpr std::size_t kSectors = 360 / kSectorDeg;
    // How far a node may lie behind the one before it (angle jitter), in
    // the nodes' 90/16384 degree.
    static constexpr int kOrderToleranceQ14 = 16384 / 90; // 1 degree

    // A scanner on the built-in serial driver.
    SensorLidar();
    // A scanner on the given driver (tests).
    explicit SensorLidar(std::unique_ptr<LidarDriver> driver);
    ~SensorLidar();
    SensorLidar(const SensorLidar&) = delete;
    SensorLidar& operator=(const SensorLidar&) = delete;

    // [setup] Takes the configuration over; does not connect. Always true.
    bool Init(LidarConfiguration configuration);
    // [setup] Starts the scanning thread unless one runs or is still
    // connecting; a thread that ended by itself is joined first.
    void Start();
    // Ends the scanning loop, waits for the thread, stops the motor and
    // disconnects. Also a thread that is still connecting or starting the
    // motor: it never begins scanning after Stop.
    void Stop();
    // [sensor thread] 0 connected, 1 not (configured port, then the
    // fallback ports; none of these once Stop was asked).
    int Connect();
    void Disconnect();
    bool IsRunning() const { return m_Running.load(); }

    // [tick] A new scan: points := its points, isNew true; else isNew false
    // and points untouched. The factors of the last scan either way; all 0
    // and stale when there has been none or it is older than kMaxScanAge.
    // Never waits: while another thread holds the scanner's lock, the scan
    // waits for the next call and the factors are the last ones taken.
    CollisionOverrides GetLatestScan(std::vector<DataTypes::Vector3>& points, bool& isNew);
    // [any] Appends the indexed points (none), then all points.
    int GetPoints(std::vector<DataTypes::Vector3>& points, bool clear);
    // [setup] {outer, inner} in m, adjusted to the scanner's own reach.
    void SetSafetyDistance(std::array<float, 2> distances);
    float GetInnerSafetyRadius() const { return static_cast<float>(m_InnerX.load()); }
    float GetOuterSafetyRadius() const { return static_cast<float>(m_OuterX.load()); }
    void CheckSafetyDistances(const DataTypes::Vector3& point);
    // [sensor thread] The nodes of one revolution into points and factors,
    // the scan's age counted from revolutionStart (now without it).
    void ComputePoints();
    void ComputePoints(SteadyTime revolutionStart);
    // Whether the nodes, as grabbed (before sorting), are a whole
    // revolution: nullptr, else why not (a static text).
    static const char* CheckRevolution(const LidarNode* nodes, std::size_t count);
    // [any] Revolutions dropped as no whole scan since construction.
    std::uint64_t DroppedRevolutions() const { return m_DroppedRevolutions.load(); }
    // [any] Bits of the factors (kFront, kLeft, kRear, kRight) whose zone
    // the rays of that sector cross, for the safety distances in use.
    std::uint8_t SectorZones(std::size_t sector) const;
    static constexpr std::uint8_t kFront = 1, kLeft = 2, kRear = 4, kRight = 8;
    void GetComPort(std::string& port) const;
    std::array<float, 2> GetSensorRange() const { return {m_RangeLow, m_RangeHigh}; }
    // [setup] The mount angle (degrees) and the shift (m) in use.
    float GetMountAngle() const { return m_MountAngle; }
    DataTypes::Vector3 GetShift() const { return m_Shift; }
    // [setup] The pause between grabs in ms (0 after Init).
    int GetPauseMs() const { return m_PauseMs; }
    // True for success; else text := the code's text.
    static bool TranslateErrorCode(unsigned int& code, std::string& text);

    // [setup] Where Connect looks when the configured port does not
    // answer: the pattern with "%d" for 0 to 4 ("/dev/ttyUSB%d"), and the
    // ports other sensors use, which it never opens.
    void SetFallbackPorts(std::string pattern, std::vector<std::string> excluded);
    // [setup] Time source of the scans' age and of the throttled warnings
    // (tests).
    void SetClock(ClockFunction clock) { m_Clock = std::move(clock); }
    // [tests] Runs body while holding the scanner's lock.
    void WhileLocked(const std::function<void()>& body)
    {
        std::lock_guard lock(m_Mutex);
        body();
    }
    // Tests: the node buffer of one revolution and its count.
    void SetNodes(const std::vector<LidarNode>& nodes);
    const std::string& GetName() const { return m_Name; }
    bool PointsAvailable() const { return m_PointsAvailable.load(); }

    static void ThreadMainLoop(void* scanner);
    void MainLoop();

private:
    // A warning at most once per second, with the count of those held back.
    struct Throttle {
        SteadyTime last{};
        int heldBack = 0;
        bool logged = false;
    };
    void Warn(Throttle& throttle, const char* text, unsigned int code);
    void WarnLine(Throttle& throttle, std::string line);
    // A revolution that is no scan: counted and reported.
    void DropRevolution(const char* reason);
    // The scanner's node at angle theta (degrees) and distance d (m) in the
    // platform frame.
    DataTypes::Vector3 ToPlatform(float theta, float d) const;
    bool Hidden(float theta) const;
    // [setup] m_SectorZones from the geometry and the safety distances.
    void UpdateSectorZones();
    // Stops the motor and disconnects (the end of the thread or Stop).
    void Shutdown();

    mutable std::mutex m_Mutex;
    std::string m_ComPort; // written by Init and the scanning thread under m_Mutex
    float m_MountAngle = 0.0f;
    double m_MountCos = 1.0, m_MountSin = 0.0; // of -m_MountAngle
    DataTypes::Vector3 m_Shift{};
    int m_PauseMs = 20;
    std::unique_ptr<LidarDriver> m_Driver;
    float m_RangeLow = 0.0f;
    float m_RangeHigh = 0.0f;
    std::array<LidarNode, kMaxNodes> m_Nodes{};
    std::size_t m_NodeCount = kMaxNodes;
    std::vector<DataTypes::Vector3> m_Points; // guarded by m_Mutex
    // The last computed scan's copy for GetLatestScan, which exchanges it
    // with the caller's vector: the copy is made on the scanning thread,
    // the control cycle only swaps. Guarded by m_Mutex.
    std::vector<DataTypes::Vector3> m_HandOver;
    std::vector<std::array<float, 2>> m_Blindness;
    int m_RPM = 300;
    std::atomic<bool> m_PointsAvailable{false};
    int m_ScanMode = 0;
    bool m_NewScan = false; // guarded by m_Mutex
    std::vector<int> m_Indices; // guarded by m_Mutex
    // Written at set-up, read by the scanning thread.
    std::atomic<double> m_OuterX{0.0}, m_InnerX{0.0}, m_OuterY{0.0}, m_InnerY{0.0};
    CollisionOverrides m_CollisionOverrides; // guarded by m_Mutex
    SteadyTime m_ScanTime{}; // of the last computed scan, guarded by m_Mutex
    std::array<std::uint8_t, kSectors> m_SectorZones{}; // guarded by m_Mutex
    std::atomic<std::uint64_t> m_DroppedRevolutions{0};
    bool m_HaveScan = false; // guarded by m_Mutex
    // The caller of GetLatestScan's copies, for a call that finds the lock
    // held.
    CollisionOverrides m_TakenFactors;
    SteadyTime m_TakenScanTime{};
    bool m_TakenHaveScan = false;
    std::string m_Name = "LidarSensor";
    std::atomic<bool> m_Running{false};
    SensorThread m_Life; // after the members its thread uses
    std::string m_FallbackPattern = "/dev/ttyUSB%d";
    std::vector<std::string> m_ExcludedPorts;
    ClockFunction m_Clock;
    Throttle m_GrabWarning;
    Throttle m_ReorderWarning;
    Throttle m_RevolutionWarning;
};

} // namespace Zorvan::Sensors
