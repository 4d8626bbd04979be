#pragma once
// Turns the irregular stream of targets that the position interface
// receives into one joint set-point per control cycle. Targets are played
// back twice the average arrival interval late: each cycle moves linearly
// from the commanded joints towards the first target that is not yet due,
// so network jitter does not reach the motion. Cartesian targets are solved
// on the interpolator's own kinematic clone; every set-point passes the
// joints' velocity check before the cycle uses it.
//
// A target is judged twice by the joints' velocity limits: on arrival
// (Offer), against the target accepted before it over the time between the
// two and the stream's own average interval, so that the client's answer
// can say when it is refused (a refused target is not queued); and when it
// is played (GetJoints), against what the arm was given, a backstop for
// targets queued without judgement (Push).
//
// Threads. [listener] Offer, Push and BeginStream run on the position
// interface's listener thread. [tick] GetJoints (and the other interpolation calls) run
// on the control cycle; they allocate nothing while no kinematic error is
// thrown and wait only for locks that are held for a copy or a pointer swap
// (no allocation, I/O or wait inside); ObserveSetPoint, which every cycle
// calls, waits for none.
// [front end] SetKinematics swaps the kinematic between two cycles: the
// cycle holds the kinematic lock for its whole GetJoints, so the kinematic
// it uses is never freed under it. [setup] SetClock before anything runs.
//
// Locks: the queue lock guards the ring of targets, the interval average
// and the stream marks, and is held only to copy or update them (the
// listener's longest hold copies the interval average, about 1 KiB); the
// kinematic lock guards the kinematic pointer and the kinematic itself, and
// other threads hold it only for SetKinematics' pointer swap.

#include "position/TargetPosition.h"

#include "core/Clock.h"
#include "core/FilterAverage.h"
#include "core/RobotState.h"
#include "core/SnapshotPublisher.h"
#include "kinematics/RobotKinematic.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Zorvan::Network::PositionInterface {

class Interpolator {
public:
    using TimePoint = SteadyTime;
    using ClockFunction = Zorvan::ClockFunction;
    using JointArray = Kinematic::JointArray;

    // Targets kept; a push beyond drops the oldest.
    static constexpr std::size_t MaxTargets = 10;
    // Arrival intervals averaged.
    static constexpr int IntervalWindow = 20;
    // A longer gap between two targets is a pause, not the stream's pace.
    static constexpr std::chrono::seconds MaxStreamGap{1};
    // A stream's first target has no pace yet: it is judged as one frame of
    // the slowest stream clients send (50 frames a second) after the arm's
    // position.
    static constexpr double FirstFrameMs = 20.0;

    // Without a kinematic GetJoints returns the commanded joints until
    // SetKinematics hands one over. The clock defaults to the steady clock.
    explicit Interpolator(std::unique_ptr<Kinematic::RobotKinematic> kinematic = nullptr);
    ~Interpolator();
    Interpolator(const Interpolator&) = delete;
    Interpolator& operator=(const Interpolator&) = delete;

    // [setup] The time source of arrival stamps and playback; an empty
    // function restores the steady clock.
    void SetClock(ClockFunction clock);
    // The clock's now.
    TimePoint Now() const;

    // [front end] Swaps in a new kinematic (an empty pointer keeps none) and
    // returns the previous one, which the caller destroys after the call.
    std::unique_ptr<Kinematic::RobotKinematic> SetKinematics(std::unique_ptr<Kinematic::RobotKinematic> kinematic);

    // [listener] A new client: drops the previous client's targets and
    // arrival intervals; the gap before the next target is not taken as one.
    // The new stream is judged by its own pace only.
    void BeginStream();
    // What the arrival judgement made of a target.
    struct Verdict {
        bool accepted = true;
        // A refusal's answer after "ERROR ": "VELOCITY A1" (the first joint
        // too fast, "A1".."A6", "E1".."E3") or "REACH" (a Cartesian target
        // the kinematic cannot reach); its kinematic state (51, or the
        // kinematic's code).
        std::string reason;
        int state = 0;
    };
    // [listener] Judges target on arrival: its joints (a Cartesian target's
    // solved from the target accepted before) may not need more than each
    // joint's maximum velocity to get there from the target accepted before
    // over the time between the two (at most MaxStreamGap: no pause makes a
    // jump beyond the joints' velocity over it reachable) plus the stream's
    // average interval (at least one cycle). Until a target is accepted, the
    // stream starts from the commanded joints over the time since its first
    // frame, and the first frame itself is given FirstFrameMs. Queued (Push) when accepted; a refused target
    // leaves the stream where the accepted one put it, and its arrival still
    // counts for the stream's pace. Without a kinematic every target is
    // queued.
    Verdict Offer(const TargetPosition& target);
    // [tick] The kinematic state of a target refused on arrival since the
    // last call, else 0.
    int TakeRefusal() { return m_ArrivalRefusal.exchange(0); }
    // [listener] Queues a target and feeds its interval since the previous
    // target into the average (not a stream's first, nor a pause over
    // MaxStreamGap).
    void Push(const TargetPosition& target);

    // [tick] InterpolateLinear with the velocity and acceleration limits.
    // The stream's path is played on from where the previous cycle's
    // playback stood (from the commanded joints at a stream's start, after
    // a refusal, or when something else moved the arm in between). A target
    // is judged against the previous target taken: the joints may not need
    // more than their maximum velocity to get from that one to this one over
    // the time since it was taken plus the time until this one is due (or
    // the average interval per frame, for frames read in a burst), else a
    // VelocityLimitExceededException (51) names the first joint too fast and
    // the caller brakes the arm (BrakingJoints); the judgement starts anew
    // from where it stands. So a stream that resumes on its old path after a
    // late frame is followed, while a real jump is refused. The arm follows
    // the played path with each joint's step within its maximum velocity and
    // its change from the previous step within its maximum acceleration,
    // closing a lag no faster than the joint can still brake, so the result
    // also passes the kinematic's velocity check over one cycle. Throws the
    // KinematicException of an unreachable Cartesian target too. Without a
    // kinematic, or while its cycle time is not above 0, returns the
    // commanded joints and leaves the queue alone.
    JointArray GetJoints(const DataTypes::RobotState& state);
    // [tick] Where the arm goes this cycle when the stream's set-point was
    // refused: every joint's step shrinks toward rest by at most its
    // maximum acceleration, so a refused jump stops the arm as fast as the
    // joints allow and not within one cycle.
    JointArray BrakingJoints(const DataTypes::RobotState& state);
    // [tick] The control cycle's set-point of every cycle, whatever moved
    // the arm: the stream takes the arm over from its last step (a hand-over
    // from another source included), and a cycle without GetJoints in
    // between restarts the playback from where the arm stands.
    void ObserveSetPoint(const JointArray& setPoint);
    // [tick] The cycle's interpolated joints, without the velocity check.
    JointArray InterpolateLinear(const DataTypes::RobotState& state);
    // [tick] The newest target's joints, every older target dropped (the
    // newest stays queued). Nothing in the controller uses it.
    JointArray InterpolateLatest(const DataTypes::RobotState& state);
    // [tick] Writes one target into result: its joints, or else its
    // Cartesian pose solved from the commanded joints; then its external
    // axes. A target without a part leaves result as it is.
    void GetTargetPosition(const DataTypes::RobotState& state, const TargetPosition& target, JointArray& result);

    // [any] Targets queued now.
    std::size_t GetQueueSize() const;
    // [any] The average arrival interval in milliseconds (0 before the
    // first interval).
    float GetAverageIntervalMs() const;

private:
    friend struct InterpolatorTestAccess; // holds the queue lock as the listener does
    struct Entry {
        TargetPosition target;
        std::uint64_t sequence = 0;
    };

    // Where a cycle's interpolation starts: joints, and the TCP position
    // and A, B, C they give.
    struct Origin {
        JointArray joints{};
        DataTypes::Vector3 position{};
        DataTypes::Vector3 abc{};
    };
    // One cycle's interpolation toward the front target.
    struct Step {
        JointArray result{}; // the interpolated set-point
        JointArray goal{}; // the front target's joints (a Cartesian one's estimated from the blend)
        double remainingMs = 0.0; // until the goal is due
        bool hasTarget = false;
        bool due = false; // the goal is applied whole this cycle
        std::uint64_t sequence = 0;
        TimePoint now{};
    };
    // The target last taken out of the queue (reached, or overtaken by the
    // play time) and when; none at a stream's start (then the commanded
    // joints, now), and the commanded joints after a refused jump. Its
    // sequence counts the stream's frames up to the judged target, so that
    // frames the listener parsed in a burst are not taken for a jump.
    struct Reference {
        JointArray joints{};
        TimePoint time{};
        bool valid = false;
        std::uint64_t sequence = 0;
    };

    // The kinematic lock is held by the callers of these.
    JointArray InterpolateLinear_Implementation(const DataTypes::RobotState& state);
    // Drops the overtaken targets and interpolates toward the front one;
    // leaves a due target queued.
    Step Interpolate(const Origin& origin);
    static Origin OriginOf(const DataTypes::RobotState& state);
    // Removes the due target of a step, unless a newer push replaced it.
    void TakeDue(std::uint64_t sequence);
    // The playback's joints with the TCP position and A, B, C they give.
    Origin PlaybackOrigin();
    // The last step was taken in the cycle right before this one.
    bool Continuous() const;
    // The previous cycle's step of each joint (units per cycle): 0 unless
    // the commanded joints came from the cycle right after the last step.
    std::array<double, 9> PreviousStep(const JointArray& commanded) const;
    // The set-point that follows the stream's path (before: where it stood
    // the cycle before, path: where it stands now) from the commanded
    // joints: each joint's step within its maximum velocity, its change
    // from the previous step within its maximum acceleration, and the lag
    // closed no faster than the joint can still brake.
    JointArray Follow(const JointArray& commanded, const JointArray& before, const JointArray& path, double cycleMs);
    // Remembers the commanded joints of a step taken.
    void Remember(const JointArray& commanded);
    void GetTargetPosition_Implementation(const JointArray& from, const TargetPosition& target, JointArray& result);
    // The same on the given kinematic (none: a Cartesian part is left out).
    static void GetTargetPosition_Implementation(Kinematic::RobotKinematic* kinematic, const JointArray& from,
                                                 const TargetPosition& target, JointArray& result);
    // Inverse kinematics of a pose on the own clone, starting from the
    // commanded joints; writes A1..A6 of result and keeps E1..E3.
    static void SolveCartesian(Kinematic::RobotKinematic& kinematic, const JointArray& from,
                               const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                               JointArray& result);

    // The queue lock is held by the callers of these.
    Entry& Front() { return m_Ring[m_Head]; }
    void PopFront();
    // A frame's arrival at time: its interval since the previous frame into
    // the average (not a stream's first, nor a pause over MaxStreamGap).
    void NoteArrival(TimePoint time);

    ClockFunction m_Clock;

    mutable std::mutex m_KinematicMutex;
    std::unique_ptr<Kinematic::RobotKinematic> m_Kinematic;

    mutable std::mutex m_QueueMutex;
    std::array<Entry, MaxTargets> m_Ring{};
    std::size_t m_Head = 0;
    std::size_t m_Count = 0;
    std::uint64_t m_NextSequence = 1;
    DataTypes::FilterAverage m_IntervalMs{IntervalWindow};
    TimePoint m_LastPushTime{};
    // The next frame starts a stream: no interval is taken before it.
    bool m_StreamStart = true;
    Reference m_Reference;
    // The goal of the last target that passed the judgement: it becomes the
    // reference when the target leaves the queue.
    std::uint64_t m_JudgedSequence = 0;
    JointArray m_JudgedGoal{};
    // The arrival judgement's reference: the joints of the target accepted
    // last and its arrival; at a stream's start the commanded joints the
    // cycle published last (m_Commanded).
    Reference m_Accepted;
    // The arrival of the stream's first frame: until a target is accepted,
    // its frames are judged from the commanded joints over the time since.
    TimePoint m_StreamBegin{};
    bool m_StreamBegun = false;

    // The arrival judgement's own kinematic clone (Cartesian targets, the
    // limits), swapped by SetKinematics; the listener holds the lock while
    // it judges.
    std::mutex m_ArrivalMutex;
    std::unique_ptr<Kinematic::RobotKinematic> m_ArrivalKinematic;
    std::atomic<int> m_ArrivalRefusal{0};
    // The set-point the cycle observed last, for the arrival judgement: the
    // cycle hands it over without waiting for the listener (no lock); none
    // until the first cycle (count 0).
    SnapshotPublisher<JointArray> m_Commanded;

    // The tick's own state (no lock): the stream's path as played so far
    // (anchored once a target has been played from it), the commanded
    // joints of the last step, and the cycles observed since
    // (ObserveSetPoint; none at all while nobody observes), the set-point
    // observed last and the step it made.
    JointArray m_Playback{};
    bool m_PlaybackValid = false;
    bool m_PlaybackAnchored = false;
    JointArray m_Observed{};
    std::array<double, 9> m_ObservedStep{};
    bool m_ObservedValid = false;
    JointArray m_LastCommanded{};
    bool m_HasLastStep = false;
    std::atomic<int> m_CyclesSinceStep{0};
};

} // namespace Zorvan::Network::PositionInterface
