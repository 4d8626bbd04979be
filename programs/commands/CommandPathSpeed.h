#pragma once
// The speed of the Path command (CommandPath.h) along its points. The
// points are the path: the tool passes through every one of them, so the
// speed is what keeps the set-points within the robot's limits.
//
// - A run starts from rest (the robot master brakes the arm before a
//   program starts) and changes its speed by at most a share of the TCP's
//   acceleration (AccLin) per cycle, so it ramps up, down to every stop and
//   at every change of the wanted speed (override, the path velocity
//   between sub-paths). A run continued after a pause takes the arm over
//   from the robot master's brake: its velocity first turns towards the
//   path within AccLin.
// - Every point gets a cap while the run is prepared: the speed at which
//   the turn of the path around it (the change of direction within one
//   cycle's step, measured at four step lengths) stays within a share of
//   AccLin, lowered backwards so that the TCP can slow down for the next
//   cap, and 0 at the end and where the tool leaves the path (a lift).
// - The joints' own limits: the last step's change of each joint per mm of
//   path tells how fast the path may go without taking a joint beyond its
//   velocity, and how fast it may change its speed within the joint's
//   acceleration; the change of that response from the step before (the
//   joint's bend) how fast it may go on a curve, and how much slower the
//   joint brakes where a braking started now would end (a SCARA stretching
//   out): the run brakes as it can there. Joints that brake slower than
//   the TCP keep the same share of their braking in hand as the caps keep
//   of the TCP's. The bend a point of the path brings caps the speed at
//   the next point (as far as that one turns the path as much), and counts
//   along the way there spread over it: out of a sharp corner the speed
//   rises as the limits allow, not held by the corner's bend.
//
// A step's length runs on through the points it reaches (CommandPath), so
// a cycle never ends short on a point and moves no farther than its speed.
//
// The PointSequence (CommandPointSequence.h) plans a profile of its own
// along straights and takes only the joints' part: Start, Moved, Rest,
// AlongStraight and JointCap.
//
// Threads: [setup] SetLimits, Reserve; [tick] the rest, allocating nothing
// once reserved.

#include "core/MotionLimits.h"
#include "core/RobotState.h"
#include "core/Vector3.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <vector>

namespace Zorvan::Programs {

class PathSpeed {
public:
    // Shares of AccLin: the change of speed along the path and the turn
    // across it (together within AccLin in any direction).
    static constexpr double kAlongShare = 0.5;
    static constexpr double kAcrossShare = 0.45;
    // The caps are lowered backwards by a smaller share than the run may
    // brake with, so that it keeps up with them on a curve.
    static constexpr double kPlannedSlowingShare = 0.3;
    // The second rate of slowing the caps are planned with, as a share of
    // the planned one.
    static constexpr double kLowSlowingShare = 0.25;
    // The brakings ahead are planned with this share of AccLinInc, the rest
    // kept for the cycles' steps of the acceleration.
    static constexpr double kPlannedJerkShare = 0.8;
    // The crawl at a stop or a sharp corner, as a share of a cycle's change.
    static constexpr double kCrawlShare = 0.25;
    // Shares of each joint's velocity and acceleration the path may use.
    static constexpr double kJointVelocityShare = 0.9;
    static constexpr double kJointAccelerationShare = 0.5;
    // The share of each joint's acceleration its own bend may take: a
    // joint whose response per mm changes along the path (the SCARA's elbow
    // on an arc) accelerates on a curve beyond what AccLin tells.
    static constexpr double kJointBendShare = 0.4;
    // Along straights (the PointSequence) the bend measured holds for the
    // next cycles at this share per cycle. A path of points instead takes
    // the bend measured where it passed a point as the cap of the next
    // point (a cycle between two points sees none), and a point's bend
    // spread over the way between the points as the bend along it: out of
    // a sharp corner the speed rises as the limits allow.
    static constexpr double kBendHold = 0.95;

    // [setup] The limits the program was loaded with.
    void SetLimits(const DataTypes::MotionLimits& limits) { m_Limits = limits; }
    const DataTypes::MotionLimits& Limits() const { return m_Limits; }
    // [setup] Room for a run of that many points.
    void Reserve(std::size_t points);

    // ---- Preparation of a run [tick], a part per cycle ----------------------

    // A new run: nominal is the fastest path speed it asks for (mm/s).
    void Begin(double nominalMmPerS, double cycleSeconds);
    // The next point of the run, in order.
    void Add(const DataTypes::Vector3& position);
    // The cap of point k, called from the last point backwards once all
    // points are added; stop: the tool comes to rest there; most: a cap of
    // the caller's (the turn of the tool's orientation there).
    void CapPoint(std::size_t k, bool stop, double most = std::numeric_limits<double>::infinity());
    // The cap of point k (mm/s).
    double Cap(std::size_t k) const;

    // ---- The run [tick] -------------------------------------------------------

    // The arm's speed at the start of this cycle: the run's own when the TCP
    // stands where the run left it (and nothing else moved the arm: not
    // movedElsewhere), else the TCP's measured one (a pause or a stop
    // braked it meanwhile); the joints' response to the last step.
    void Start(const DataTypes::Vector3& tcp, const DataTypes::RobotState& state, double cycleSeconds,
               bool movedElsewhere = false);
    // The speed at start (mm/s).
    double Current() const { return m_Speed; }
    // Start found the TCP where the run did not leave it: the run takes the
    // arm over (after a pause, or at its first cycle).
    bool TookOver() const { return m_TookOver; }
    // The highest speed from which the TCP can still slow down to the cap
    // of point k over distance (mm) ahead (k beyond the points: to rest).
    double Approach(std::size_t k, double distance) const;
    // The path length (mm) in which the run comes to rest from speed
    // (mm/s), braking as Approach plans it now.
    double StoppingDistance(double speed) const;
    // This cycle's speed towards wanted, no faster than limit, changed by
    // at most what AccLin and the joints allow, and that change changed by
    // at most AccLinInc per second, so that the speed keeps within every
    // braking added since ClearBrakes; at least a crawl (what one cycle's
    // change of acceleration gives) while wanted is above 0, so that the
    // path always ends.
    double Next(double wanted, double limit) const;
    // The change of speed (mm/s²) of the last step.
    double Acceleration() const { return m_Accel; }

    // ---- Brakings this cycle's speed keeps [tick] ----------------------------

    // A speed of at most cap (mm/s) way mm ahead of the cycle's start,
    // braking at rate (mm/s²) at most, its change within AccLinInc.
    struct Brake {
        double way = 0.0;
        double cap = 0.0;
        double rate = 0.0;
    };
    void ClearBrakes()
    {
        m_BrakeCount = 0;
        m_NearCap = std::numeric_limits<double>::infinity();
    }
    void AddBrake(double way, double cap, double rate);
    // The brakings for the caps of point k and the points after it, point
    // k distance (mm) ahead: each point's own cap (its turn, a stop), as
    // far ahead as a braking from the run's speed or wanted reaches.
    void BrakeForPoints(std::size_t k, double distance, double wanted);
    // The rate (mm/s²) the run brakes with from its speed now (Slowing),
    // and the share of it the points' caps were planned with.
    double BrakingRate() const { return Slowing(); }
    double PlannedRate() const { return kPlannedSlowingShare / kAlongShare * Slowing(); }
    // The cap at the next point by the bend of the last point passed
    // (ApproachNextPoint's, without the way to it).
    double NextPointCap(double corner) const;
    // A cap (mm/s) way mm ahead that the next cycles' steps meet: the
    // speed settles below it.
    void SettleNear(double way, double cap)
    {
        if (way <= kNearCycles * m_Speed * m_CycleSeconds)
            m_NearCap = std::min(m_NearCap, cap);
    }
    // Taken over while the arm still moves (a pause's brake, whose
    // direction the TCP's way since the run's last cycle tells): its
    // velocity turns towards the path first.
    bool Turning() const { return m_Turning; }
    // One cycle of that turn: the velocity changed towards speed (mm/s)
    // along heading within AccLin; returns the TCP's step (mm) and ends the
    // turn once the velocity lies along heading.
    DataTypes::Vector3 Turn(const DataTypes::Vector3& heading, double speed);
    // The step Turn returned was taken at share (0..1) of its length only
    // (the joints could not take more): the velocity is that share.
    void ShortenTurn(double share);
    // For a run along straights that plans its own profile (the
    // PointSequence): rate (mm/s²) lowered to what kStraightShare of every
    // joint's acceleration allows by the last step's response, at the far
    // end of a braking from the speed now, after what the joint's bend takes
    // at that speed; the speed (mm/s) within every joint's velocity and, on
    // a bend, its acceleration (0: nothing caps it).
    // Along a straight the profile is its own and the response per mm
    // changes slowly: all but what the float set-points' rounding and the
    // response's change over one step take (the monitor allows about 1 %).
    static constexpr double kStraightShare = 0.97;
    // The same for the cruise cap along straights: the share of each
    // joint's velocity, and of its acceleration that its bend may take at
    // the cruise (the rest, above kCrawlShare, for braking from it).
    static constexpr double kStraightVelocityShare = 0.97;
    static constexpr double kStraightBendShare = 0.7;
    // Before a run: it goes along straights only.
    void SetStraights() { m_Straights = true; }
    double AlongStraight(double rate) const;
    double JointCap() const { return m_JointCap; }
    // A step of the run since its start told the joints' response (none
    // where it moved no limited joint: nothing to cap then).
    bool JointsKnown() const { return m_Judged; }
    // The cycle moved the TCP length (mm), to tcp; pointSpacing above 0:
    // it passed a point of the path, the way (mm) from there to the next
    // point is that long, and the path's direction changes there by corner
    // (the length of the difference of its unit directions, 0..2).
    void Moved(const DataTypes::Vector3& tcp, double length, double pointSpacing = 0.0, double corner = 0.0);
    // The highest speed (mm/s) of a step along heading that changes the
    // TCP's velocity from the last step's by no more than AccLin's shares
    // along and across together (the step that passed a corner still
    // turns the set-points' velocity in the next cycle); infinite where the
    // last step is not known or no speed keeps it.
    double WithinAccLin(const DataTypes::Vector3& heading) const;
    // The highest speed (mm/s) from which the run can slow down to what
    // the bend of the last point passed allows at the next point, distance
    // (mm) ahead, where the path's direction changes by corner (the bend
    // taken in proportion, up to the whole); infinite where no bend is
    // known.
    double ApproachNextPoint(double distance, double corner) const;
    // At rest, nothing known of the arm (a new run, a stop).
    void Rest();
    // The last step passed a corner whose change of the joints' response
    // the run planned for (a corner of the turn): the next step measures
    // no bend against it.
    void PassedPlannedCorner() { m_PerMmKnown = false; }

private:
    using Point = std::array<double, 3>;
    // The path's position at arc length s, from point *at backwards.
    Point At(double s, std::size_t& at) const;
    // The cap of the turn around point k.
    double TurnCap(std::size_t k);
    // The rate (mm/s²) the run brakes with from its speed now: within AccLin
    // and every joint's acceleration at the far end of the braking.
    double Slowing() const;
    // rate lowered to share of every joint's acceleration, at the far end
    // of a braking from the speed now; bent: after what each joint's bend
    // takes at the speed now.
    double JointBounded(double rate, double share, bool bent) const;
    // The way (mm) to the end of a braking at rate from the speed now,
    // with two cycles in hand.
    double BrakingWay(double rate) const { return m_Speed * m_Speed / (2.0 * rate) + 2.0 * m_Speed * m_CycleSeconds; }

    static constexpr std::size_t kScales = 4;

    DataTypes::MotionLimits m_Limits;
    double m_CycleSeconds = 0.004;
    double m_NominalStep = 0.0; // mm per cycle at the nominal speed

    std::vector<DataTypes::Vector3> m_Positions;
    std::vector<double> m_Arc; // path length from the first point, mm
    // Point k's cap (mm/s) at the planned rate of slowing for the turns
    // ahead, and at kLowSlowingShare of it: joints that brake slower than
    // planned take the cap between them (the caps ahead, a least over
    // turns, lie above that line), so that the turns' own caps are not
    // lowered with the way to them.
    std::vector<float> m_Cap;
    std::vector<float> m_CapLow;
    // Per scale, the points before s - w and s + w (they only move back).
    std::array<std::size_t, kScales> m_Behind{};
    std::array<std::size_t, kScales> m_Ahead{};

    double m_Speed = 0.0;
    bool m_Straights = false;
    double m_JointCap = 0.0; // mm/s; 0: none known
    double m_JointChange = 0.0; // mm/s per cycle; 0: none known
    bool m_Judged = false; // a step of the run told the joints' response
    bool m_Known = false; // m_LastTcp and m_LastJoints hold the last cycle
    bool m_TookOver = false;
    bool m_Turning = false;
    bool m_TurnHeld = false; // the first cycle of the turn keeps the velocity
    Point m_Velocity{}; // mm/s, while turning
    DataTypes::Vector3 m_LastTcp{};
    std::array<float, 9> m_LastJoints{};
    std::array<double, 9> m_PerMm{}; // each joint's change per mm of the last step
    std::array<double, 9> m_Bend{}; // each joint's change of m_PerMm per mm, held
    std::array<double, 9> m_BendGrowth{}; // each joint's growth of its bend per mm, while it grows
    std::array<double, 9> m_RawBend{}; // each joint's bend of the last step, and of the one before
    std::array<double, 9> m_RawBendBefore{};
    // Each joint's bend where the run passed its last point (and the step
    // after it), and the way from there to the next point (mm).
    std::array<double, 9> m_PointBend{};
    // Each joint's change of its response per mm across the last point
    // passed, and across the last step.
    std::array<double, 9> m_PointDelta{};
    std::array<double, 9> m_LastDelta{};
    double m_PointSpacing = 0.0;
    double m_PointCorner = 0.0; // the change of direction there
    DataTypes::Vector3 m_LastStepVector{}; // mm, the TCP's last step, while continuous
    DataTypes::Vector3 m_StartTcp{}; // where this cycle's step starts
    double m_LastSpacing = 0.0; // of the last step; 0: it passed no point
    double m_LastCorner = 0.0;
    bool m_AfterPoint = false; // the step before passed a point
    double m_PerMmStep = 0.0; // mm, the step of m_PerMm
    bool m_PerMmKnown = false;
    double m_LastStep = 0.0; // mm
    double m_Accel = 0.0; // mm/s², the change of speed of the last step
    // Each point's own cap (its turn, a stop), before the way to the caps
    // after it lowered it.
    std::vector<float> m_Own;
    static constexpr std::size_t kBrakes = 64;
    // The points a cycle looks at for their caps at most.
    static constexpr std::size_t kBrakeScan = 4096;
    std::array<Brake, kBrakes> m_Brakes{};
    std::size_t m_BrakeCount = 0;
    // The least own cap of the points the next kNearCycles steps meet.
    static constexpr double kNearCycles = 4.0;
    double m_NearCap = std::numeric_limits<double>::infinity();
    // How far the caps of neighbouring points on a steady curve differ by
    // their rounding: a speed beyond a cap by less is brought down within
    // AccLinInc, not at once (the turn's share of AccLin leaves room).
    static constexpr double kCapRounding = 1.03;
    // A change of speed a (mm/s²) taken this cycle from the speed now
    // keeps every braking.
    bool KeepsBrakes(double a) const;
    // The joints' cap split: by their velocity (m_JointCap the lesser of
    // the two), and by their bend, of this cycle and of the last ones (0
    // : none). A bend cap passed by less than kBendRoom is come
    // down from within AccLinInc: its share of the joint's acceleration
    // (kJointBendShare) grows by at most a sixth then, the along share
    // (kJointAccelerationShare) beside it.
    static constexpr double kBendRoom = 1.08;
    static constexpr std::size_t kBendWindow = 8;
    double m_VelocityCap = 0.0;
    double m_BendCap = 0.0;
    std::array<double, kBendWindow> m_BendCaps{};
    std::size_t m_BendCapAt = 0;
    void ForgetBendCaps();
};

} // namespace Zorvan::Programs
