#pragma once
// How far ahead along its way the Path command (CommandPath.h) may run: the
// poses ahead of the tool, taken every kSpacingMm of the way and at each
// waypoint where the way turns (kWayCornerDeg) through the cycle's
// kinematic, each from the joints of the pose before, as the
// cycle's own steps will be taken. Where the kinematic refuses one (a
// joint beyond its range, a pose out of reach), the way ends at the last
// pose it took: the run brakes to rest there, within every joint's
// limits, and stops with the kinematic's error, instead of running into
// the refusal at speed and stopping in one cycle. The poses are probes: the
// kinematic logs nothing for them (RobotKinematic::QuietProbe); the
// refusal is reported once, by the program it stops.
//
// The way is given as waypoints (the points, and the corners of the lift
// between sub-paths) from where the tool stands; the tool's orientation
// turns along each leg towards the orientation of the waypoint it heads
// for, or stays as it is where that has none. Distances are path lengths
// travelled by the run (CommandPath::m_TravelledLength), where a turn of
// the tool in place (a leg without travel) counts kMmPerDeg for each of
// its degrees: its poses are taken every kSpacingDeg, and so are those of
// a leg that turns the tool farther than its travel would sample.
//
// Where the tool's turn per mm of the way changes at a waypoint (a turn
// that starts or ends there, or a short leg that turns it), the joints'
// response per mm changes with it: a corner of the turn. Passed at speed,
// the tool's and the joints' velocities would change within a cycle, so
// the look-ahead takes a pose at such a waypoint, measures both changes
// and keeps the speed the corner may be passed at (TurnCorner), lowered
// backwards from the corners beyond it, with the rate at which the way
// into it may change its speed.
//
// Threads: [setup] SetTurnLimits; [tick] the rest; allocates nothing (a refusal's text is kept in a fixed
// buffer; the kinematic allocates its exception, as on every refusal).

#include "core/Matrix44.h"
#include "core/MotionLimits.h"
#include "core/Vector3.h"

#include <array>
#include <cstddef>
#include <limits>

namespace Zorvan::Kinematic {
class RobotKinematic;
}

namespace Zorvan::Programs {

class PathReach {
public:
    // The way between two poses taken: a joint moves by no more than its
    // response to half a millimetre between them.
    static constexpr double kSpacingMm = 0.5;
    // The turn of the tool between two poses taken, degrees: below a
    // cycle's turn at the usual orientation velocities (0.36 degrees at 90
    // deg/s and 4 ms), so that a joint meets its range end within it.
    static constexpr double kSpacingDeg = 0.25;
    // The path length a degree of a turn in place counts for.
    static constexpr double kMmPerDeg = kSpacingMm / kSpacingDeg;
    // A waypoint where the way turns by more than this (degrees) has its
    // own pose: a joint that turns back there would pass its range end
    // unseen between the poses either side of it (the way to a point of a
    // spike beyond the range and back). A curve's points bend the way by
    // less, and a joint turns back within them no farther than along a
    // straight.
    static constexpr double kWayCornerDeg = 10.0;
    // A leg that travels less than kInPlaceMm, or less than
    // kInPlaceMmPerDeg for each degree it turns the tool, turns the tool in
    // place (its travel goes along with the turn): the arm's TCP, computed
    // back from its joints, lies some float steps off a point it stands on,
    // and a pause's brake, joint by joint, leaves it a little off the point
    // it turned about.
    static constexpr double kInPlaceMm = 0.01;
    static constexpr double kInPlaceMmPerDeg = 0.2;
    static bool TurnsInPlace(double travel, double degrees)
    {
        return travel < kInPlaceMm || travel < kInPlaceMmPerDeg * degrees;
    }
    // The shares of the tool's orientation acceleration and of each joint's
    // acceleration a corner of the turn may take, in one cycle at the
    // corner and along the way into it.
    static constexpr double kTurnCornerShare = 0.5;
    // The corners of the turn kept ahead of the tool; where more come, the
    // last kept one takes them over (as if they lay where it lies).
    static constexpr std::size_t kTurnCorners = 64;
    // Poses taken per cycle: the look-ahead runs ahead of a tool at 1 m/s
    // six times as fast as the tool (4 mm a cycle of 4 ms).
    static constexpr std::size_t kPosesPerCycle = 48;
    // Waypoints passed per cycle (a dense path has many within a pose's way).
    static constexpr std::size_t kWaypointsPerCycle = 4096;

    // Where along the points the way goes on: a point and the stage of its
    // approach (CommandPath::NextWaypoint).
    struct Cursor {
        std::size_t point = 0;
        int stage = 0;
    };
    struct Waypoint {
        DataTypes::Vector3 position;
        bool oriented = false; // orientation holds the tool's orientation there
        DataTypes::Matrix44 orientation; // rotation only
    };
    // The waypoints of the way, one after the other from cursor; false at
    // its end.
    class Route {
    public:
        virtual ~Route() = default;
        virtual bool NextWaypoint(Cursor& cursor, Waypoint& waypoint) const = 0;
    };

    // A corner of the turn ahead: its path length, the speed (mm/s) it may
    // be passed at, and the most change of speed (mm/s²) on the way into it
    // (infinite where nothing binds).
    struct TurnCorner {
        double at = 0.0;
        double speed = 0.0;
        double rate = 0.0;
    };
    // [setup, tick] The limits the corners of the turn are measured against,
    // the cycle, and the fastest speed (mm/s) the run asks for: a corner it
    // may pass at that speed is not kept, only the rate of the way into it
    // (the next corner kept takes it). Without limits (or a cycle of 0) no
    // corner is kept.
    void SetTurnLimits(const DataTypes::MotionLimits& limits, double cycleSeconds, double fastestMmPerS);

    // The way starts anew at the tool (position, orientation and joints of
    // this cycle's start), travelled mm into the run, heading along route
    // from cursor.
    void Restart(const DataTypes::Vector3& position, const DataTypes::Matrix44& orientation,
                 const std::array<float, 9>& joints, double travelled, const Cursor& cursor);
    // Forgotten: the next cycle starts it anew (a new run, or the tool left
    // the way).
    void Forget() { m_Active = false; }
    bool Active() const { return m_Active; }

    // Takes the poses of the way ahead up to the path length horizon (at
    // most kPosesPerCycle). True when it used the kinematic: it is left at
    // the joints of the last pose taken, and the caller sets it back to the
    // cycle's.
    bool Look(Kinematic::RobotKinematic& kinematic, const Route& route, double horizon);

    // This cycle's look (Look) with the cycle's kinematic, which is then
    // set back to the cycle's joints; the path length still free ahead of
    // the tool travelled mm into the run (infinite as End() is).
    double Free(Kinematic::RobotKinematic& kinematic, const Route& route, double travelled, double horizon,
                const std::array<float, 9>& cycleJoints);
    // Throws the kinematic's refusal (std::runtime_error) once the tool
    // rests (atRest) before it, free the path length Free gave.
    void StopAtRefusal(double free, bool atRest) const;

    // The path length up to which the way is known to be taken: the run
    // comes to rest there at the latest. Infinite when the whole way to
    // the end of the path was taken, or when nothing looks ahead.
    double End() const
    {
        return !m_Active || (m_Complete && !m_Refused) ? std::numeric_limits<double>::infinity() : m_Taken;
    }
    // The kinematic refused a pose ahead: End() is the last one before it.
    bool Refused() const { return m_Active && m_Refused; }
    // The kinematic's text of that refusal.
    const char* Refusal() const { return m_Refusal.data(); }
    // Each joint's most change per degree among the poses taken along a
    // turn in place since Restart (0: none seen): what the turn asks of
    // the joints' velocity and acceleration.
    const std::array<double, 9>& TurnResponse() const { return m_TurnPerDeg; }
    // Each joint's most change of that response per degree (the joint
    // accelerates by it times the rate squared at a steady rate).
    const std::array<double, 9>& TurnBend() const { return m_TurnBend; }
    // The first corner of the turn at or ahead of the path length
    // travelled (those passed are forgotten); null where none is known.
    const TurnCorner* NextTurnCorner(double travelled);

private:
    // Takes the pose at path length at (within the current leg); false when
    // the kinematic refused it.
    bool Take(Kinematic::RobotKinematic& kinematic, double at);
    // On to the next leg; false at the end of the way.
    bool NextLeg(const Route& route);
    // The path length between two poses of the current leg.
    double Spacing() const;
    // The current leg turns the way by more than kWayCornerDeg from the leg
    // before (wayIn, travelIn mm; 0 for a turn in place).
    bool TurnsTheWay(const DataTypes::Vector3& wayIn, double travelIn) const;
    // The current leg's turn of the tool per mm of its travel (base frame,
    // deg/mm); 0 where it keeps the orientation or turns in place.
    std::array<double, 3> TurnPerMm() const;
    // The joints of the pose just taken at path length at: the response per
    // mm, and the corner of the turn it completes.
    void MeasureResponse(double at);
    // A corner of the turn at the waypoint pending, from the response past it.
    void AddTurnCorner(const std::array<double, 9>& out, bool outKnown);

    // The corners' limits; m_CornerCycleSeconds 0: none kept.
    DataTypes::MotionLimits m_CornerLimits;
    double m_CornerCycleSeconds = 0.0;
    double m_CornerFastest = 0.0;
    // The least rate of the ways into the corners not kept since the last kept one.
    double m_CarriedRate = 0.0;
    std::array<TurnCorner, kTurnCorners> m_Corners{};
    std::size_t m_CornerFirst = 0, m_CornerCount = 0;
    // The joints' response per mm of the way: measured from m_ResponseFrom
    // (joints, path length) over at least kResponseMm.
    static constexpr double kResponseMm = 0.05;
    std::array<float, 9> m_ResponseFrom{};
    double m_ResponseFromAt = 0.0;
    std::array<double, 9> m_Response{};
    double m_ResponseMm = 0.0; // the way it was measured over
    bool m_ResponseKnown = false;
    // A waypoint whose pose was taken, its corner still to be measured.
    bool m_CornerPending = false;
    double m_PendingAt = 0.0;
    std::array<double, 9> m_PendingIn{}; // the response into it
    bool m_PendingInKnown = false;
    double m_PendingInMm = 0.0;
    std::array<double, 3> m_PendingTurnIn{}, m_PendingTurnOut{};

    bool m_Active = false;
    bool m_Complete = false;
    bool m_Refused = false;
    Cursor m_Cursor;
    // The leg being taken: from, to, its path length from m_LegStart on
    // (a turn in place's by kMmPerDeg), its travel, and the turn of the tool
    // along it.
    DataTypes::Vector3 m_From{}, m_To{};
    DataTypes::Matrix44 m_FromOrientation, m_ToOrientation;
    DataTypes::Vector3 m_TurnAxis{};
    float m_TurnDegrees = 0.0f;
    double m_LegStart = 0.0;
    double m_LegLength = 0.0;
    double m_LegTravel = 0.0;
    bool m_TurnOnly = false;
    double m_Taken = 0.0; // path length of the last pose taken
    std::array<float, 9> m_Joints{}; // its joints
    std::array<double, 9> m_TurnPerDeg{};
    std::array<double, 9> m_TurnBend{};
    std::array<double, 9> m_LastPerDeg{}; // the response between the last two poses of a turn
    bool m_TurnPerDegKnown = false;
    std::array<char, 256> m_Refusal{};
};

} // namespace Zorvan::Programs
