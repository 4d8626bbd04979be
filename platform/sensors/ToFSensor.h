#pragma once
// A ring of six multi-zone time-of-flight sensors (8 x 8 zones each, 45 x 45
// degrees) behind one serial port. The controller on the line sends one
// text line per sensor: "s,d0,...,d63" with carriage return and line feed,
// distances in mm. A thread of its own reads the lines, keeps the latest
// distances of every zone and, after every data line, rebuilds the point
// cloud (mm, frame of the ring's centre; each sensor sits 93.5 mm out on
// its own axis, sensor s looking at -45 x s degrees).
//
// A line is converted whole before any distance is stored; fields are at
// most 32 bytes and a line at most 65 fields, so a device that never sends
// a separator cannot grow memory. The reader waits for data (at most
// 100 ms per poll) and reads in blocks.
//
// Threads: Init, SetTiming [setup]; Start, Stop [setup] or a front end (the
// hub); GetData [any] (the CRI server's cloud requests), under m_Mutex;
// HandleBytes and the conversion steps on the reading thread only (tests
// and the fuzz target call them on a sensor that does not run).

#include "core/Vector3.h"
#include "platform/sensors/SensorRequestLoop.h"
#include "platform/sensors/SensorThread.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Zorvan::Sensors {

class ToFSensor {
public:
    static constexpr std::size_t kMaxSensors = 8;
    static constexpr std::size_t kMaxFieldBytes = 32;
    static constexpr std::chrono::seconds kStartupWait{15};

    ToFSensor();
    ~ToFSensor();
    ToFSensor(const ToFSensor&) = delete;
    ToFSensor& operator=(const ToFSensor&) = delete;

    // [setup] Keeps name and port; opens nothing. Always 0.
    int Init(const std::string& name, const std::string& comPort);
    // [setup] The start-up wait (tests: a fake one); before Start.
    void SetTiming(SensorTiming timing) { m_Timing = std::move(timing); }
    // Starts the reading thread unless one runs or is still connecting; a
    // thread that ended is joined first.
    void Start();
    // Ends the thread (also while it connects or waits for the sensors)
    // and joins it. No log line.
    void Stop();
    // [any] Appends the cloud in metres; nothing before the first data line.
    void GetData(std::vector<DataTypes::Vector3>& points);
    bool IsRunning() const { return m_Running.load(); }

    // [sensor thread] Handles bytes from the port; returns the number of
    // data lines handled.
    int HandleBytes(std::string_view bytes);
    // [sensor thread] Reads and handles lines until six data lines were
    // handled or the sensor is stopped.
    void Update();
    // Kept for diagnostics, not called by the reader: suppresses points that
    // jump outwards by 300 mm or repeat exactly six times in a row.
    void globalVectorFilter();

    // The latest point of zone z of sensor s, mm (tests).
    DataTypes::Vector3 Point(std::size_t s, std::size_t z) const { return m_Points[s * m_ZonesPerSensor + z]; }
    int Distance(std::size_t s, std::size_t z) const { return m_Distances[s * m_ZonesPerSensor + z]; }
    int GetFd() const { return m_Fd; }

private:
    static void ThreadMainLoop(void* self);
    void MainLoop();
    // The end of a line: by its field count a message, a data line or a
    // bounds error.
    bool EndLine();
    // Converts the whole line; false, with the two console lines, when a
    // field is not a number in the int range.
    bool parseSensorStringtoDistancArray();
    void distanceArraytoVectorArray();
    void localSensorVectorToGlobal();
    void vectorArrayToCloud();

    std::string m_Name = "ToFClient";
    std::atomic<bool> m_Running{false};
    std::string m_Token;
    std::vector<std::string> m_Tokens;
    // Fields of the current line, counted past the ones kept; a field
    // longer than kMaxFieldBytes spoils the line.
    int m_FieldCount = 0;
    bool m_LineSpoilt = false;
    std::vector<int> m_Distances;
    std::array<DataTypes::Vector3, kMaxSensors * 64> m_Points{};
    std::array<int, kMaxSensors * 64> m_FilterScores{};
    std::array<DataTypes::Vector3, kMaxSensors * 64> m_PreviousPoints{};
    unsigned char m_SensorCount = 6;
    unsigned char m_ZonesPerSensor = 64;
    unsigned char m_ZonesPerRow = 8;
    float m_HorizontalFov = 45.0f;
    float m_VerticalFov = 45.0f;
    std::string m_ComPort;
    int m_Fd = -1;
    std::mutex m_Mutex;
    std::vector<DataTypes::Vector3> m_Cloud;

    SensorThread m_Life;
    SensorTiming m_Timing;
    std::vector<int> m_Converted; // scratch of one line
};

} // namespace Zorvan::Sensors
