#pragma once
// What the app service's streams may take of its threads. The server runs
// every call on a thread of one pool (AppManager::MaxServerThreads), and a
// stream holds its thread for as long as it is open; a stream that never
// sends its first message would hold it for ever. So all streams together
// hold at most maxStreams threads (the others stay for the unary calls;
// beyond it a stream is refused at once, RESOURCE_EXHAUSTED), at most
// maxSilent of them may wait for their first message, and each waits at
// most firstMessageWait: then the stream ends with DEADLINE_EXCEEDED.
// A stream that comes while maxSilent wait already is not refused: the one
// that has waited longest gives way (it ends with RESOURCE_EXHAUSTED). So
// silent streams, however many other processes open, never keep an app
// that names itself at once from its stream; they only take each other's
// places. Refusals and ends are logged within a line budget.
//
// Threads: [front end] the handlers, several at once; one watch thread of
// its own (started with the first silent stream) ends the silent streams at
// their deadline.

#include "core/LogRateLimit.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace Zorvan::Apps {

class AppStreamLimits {
public:
    struct Limits {
        int maxStreams = 40;
        int maxSilent = 16;
        std::chrono::nanoseconds firstMessageWait = std::chrono::seconds(5);
    };

    explicit AppStreamLimits(const Limits& limits) : m_Limits(limits) {}
    ~AppStreamLimits();
    AppStreamLimits(const AppStreamLimits&) = delete;
    AppStreamLimits& operator=(const AppStreamLimits&) = delete;
    // [setup] Before the server serves.
    void SetLimits(const Limits& limits) { m_Limits = limits; }
    const Limits& GetLimits() const { return m_Limits; }

    // One stream's thread, held for the life of the call; false (nothing
    // held) when maxStreams are held already.
    class Stream {
    public:
        explicit Stream(AppStreamLimits& limits);
        ~Stream();
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        explicit operator bool() const { return m_Held; }

    private:
        AppStreamLimits& m_Limits;
        bool m_Held = false;
    };

    // A stream waiting for its first message: its call is ended at the
    // deadline, or when maxSilent newer ones wait. False (nothing held)
    // only while the limits are being destroyed or maxSilent is 0.
    class Silent {
    public:
        Silent(AppStreamLimits& limits, grpc::ServerContext* context);
        ~Silent() { End(); }
        Silent(const Silent&) = delete;
        Silent& operator=(const Silent&) = delete;
        explicit operator bool() const { return m_Id != 0; }
        // The first read has returned: the deadline no longer applies. The
        // status to end the call with when the stream had been ended
        // meanwhile (at its deadline: logged then; or giving way to a newer
        // one); empty when its first read was its own.
        std::optional<grpc::Status> End();

    private:
        AppStreamLimits& m_Limits;
        std::uint64_t m_Id = 0;
    };

    // The refusal of a stream beyond the bounds, logged within the budget;
    // what names the stream ("action stream").
    grpc::Status RefuseStream(const char* what);
    grpc::Status RefuseSilent(const char* what);
    // The status of a stream the deadline ended, and of one that gave way.
    grpc::Status SilentEnded() const;
    static grpc::Status SilentGaveWay();

    // [any] Held now, and refused or ended so far (tests, bench).
    int Streams() const { return m_Streams.load(); }
    int SilentStreams() const;
    unsigned long long Refused() const { return m_Refused.load(); }
    unsigned long long Ended() const { return m_Ended.load(); }

private:
    struct Waiting {
        grpc::ServerContext* context = nullptr;
        std::chrono::steady_clock::time_point deadline;
        bool ended = false;
        // Ended to make room for a newer one, not by its deadline.
        bool gaveWay = false;
    };
    // Ends a waiting stream's call with status (its handler's read returns
    // at once; the client sees that status, not a cancel). The caller
    // holds m_Mutex.
    void EndCall(Waiting& waiting, const grpc::Status& status);
    void Watch();
    // A line within its budget (held-back ones counted in the next).
    void Report(LogRateLimit& budget, const std::string& text);

    Limits m_Limits;
    std::atomic<int> m_Streams{0};
    std::atomic<unsigned long long> m_Refused{0};
    std::atomic<unsigned long long> m_Ended{0};

    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    // By arrival: the first entry not ended has waited longest.
    std::map<std::uint64_t, Waiting> m_Waiting; // m_Mutex
    int m_WaitingLive = 0; // m_Mutex: entries not ended
    std::uint64_t m_NextId = 1; // m_Mutex
    bool m_Stop = false; // m_Mutex
    std::thread m_Watch; // m_Mutex
    // Refusals and ends, each kind with its own budget.
    LogRateLimit m_RefusalLines{5, std::chrono::seconds(10)}; // m_Mutex
    LogRateLimit m_EndLines{5, std::chrono::seconds(10)}; // m_Mutex
};

} // namespace Zorvan::Apps
