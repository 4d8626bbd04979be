#pragma once
// A magnetic guide sensor under the platform on a serial port: whether a
// tape track is detected, the lateral positions of up to two tracks (a
// fork) and two marker flags. A thread of its own sends the queries "?M",
// "?MGT" and "?MGD" every 50 ms and parses the echoed replies; the
// direction follows the track chosen by m_TrackSelection (1 the first, 0
// the second, 2 the one nearer to the centre, going back to 2 once a fork
// has merged again).
//
// Bytes after the last complete reply are kept for the next read (at most
// 512), so a reply split between reads is not lost. A failing write is
// logged once and then counted every 10 s. GetReplyAgeMs tells how old the
// values are, so a follower can stop on a vanished sensor.
//
// Threads: Init, SetTiming [setup]; Start, Stop [setup] or a front end (the
// hub; never the polling thread); the getters [tick] (short lock, no
// allocation); m_TrackSelection is written by the mission command on the
// tick without the lock; ParseMessage on the polling thread (tests and the
// fuzz target call it on a sensor that does not run).

#include "platform/sensors/SensorRequestLoop.h"
#include "platform/sensors/SensorThread.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Zorvan::Sensors {

class TrackingSensor {
public:
    static constexpr std::size_t kReadBytes = 512;
    static constexpr std::chrono::milliseconds kCycle{50};
    static constexpr std::chrono::seconds kWriteFailureReport{10};

    TrackingSensor();
    ~TrackingSensor();
    TrackingSensor(const TrackingSensor&) = delete;
    TrackingSensor& operator=(const TrackingSensor&) = delete;

    // [setup] Keeps type and port; opens nothing. Always 0.
    int Init(const std::string& type, const std::string& comPort);
    // [setup] Clock (reply age, write-failure reports) and the loop's
    // waits; before Start.
    void SetTiming(SensorTiming timing) { m_Timing = std::move(timing); }
    // Starts the polling thread unless one runs or is still connecting.
    void Start();
    // Ends the polling (after its current cycle) and joins; a stop while
    // the thread connects waits for the connect and ends it.
    void Stop();

    double GetDirection();
    bool GetTargetFound();
    std::pair<bool, bool> GetMarkerFound();
    // Milliseconds since the last complete reply; -1 until a reply to each
    // of the three queries has come in (before that the detection, the
    // tracks or the markers would be the defaults, not the sensor's).
    long long GetReplyAgeMs();
    bool IsRunning() const { return m_Running.load(); }

    // The direction without the lock and without a result (kept, unused).
    void ComputeDirection();
    // Strongest of the 16 zone values: its index, the direction
    // index x 12.5 - 100, target found above 30 (kept, unused).
    int FindTrack();
    // 0 when the text after its first five characters splits into exactly
    // two parts at ":" (kept, unused; stores nothing).
    static int ParseMarkerMessage(const char* text, std::size_t length);
    // Parses the echoed replies of one read; 0, or -1 at the first segment
    // whose values do not convert (earlier segments stay applied).
    int ParseMessage(const char* text, std::size_t length);
    // [sensor thread] One read's bytes with the kept tail of the previous
    // one: the complete replies are parsed, an incomplete last one kept.
    void HandleRead(const char* bytes, std::size_t length);

    // Which track the direction follows (see above); any other value keeps
    // the last direction.
    std::atomic<int> m_TrackSelection{2};

    bool GetForkSeen();
    std::pair<int, int> GetTracks();
    std::vector<int> GetZoneValues();
    void SetZoneValues(const std::vector<int>& values);

private:
    static void ThreadMainLoop(void* self);
    void MainLoop();
    void Poll();
    double ComputeDirectionLocked();
    void Send(int part, const char* query, std::size_t length);
    // [lock held] A reply to query (one of the k...Answered bits, 0 for
    // none of the three) came in at now.
    void Answered(unsigned query, SteadyTime now);

    std::string m_Name = "TrackingSensor";
    std::string m_SensorType = "na";
    std::atomic<bool> m_Running{false};
    std::string m_ComPort;
    int m_Fd = -1;
    std::mutex m_Mutex;
    std::vector<int> m_ZoneValues;
    double m_Direction = 0.0;
    bool m_TargetFound = false;
    int m_FirstTrack = 0;
    int m_SecondTrack = 0;
    std::pair<bool, bool> m_MarkerFound{false, false};
    bool m_ForkSeen = false;
    int m_CycleCount = 0;

    SensorThread m_Life;
    SensorTiming m_Timing;
    std::array<char, 2 * kReadBytes> m_Pending{};
    std::size_t m_PendingLength = 0;
    static constexpr unsigned kMarkerAnswered = 1, kTracksAnswered = 2, kDetectAnswered = 4,
                              kAllAnswered = kMarkerAnswered | kTracksAnswered | kDetectAnswered;
    unsigned m_Answered = 0;
    bool m_HaveReply = false; // all three answered
    SteadyTime m_LastReply{};
    // Write failures: the first is logged, the rest counted and reported
    // every kWriteFailureReport.
    bool m_WriteFailing = false;
    int m_WriteFailures = 0;
    SteadyTime m_WriteFailureReported{};
};

} // namespace Zorvan::Sensors
