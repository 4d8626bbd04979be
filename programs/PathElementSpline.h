#pragma once
// Cartesian blend between two line or arc elements. Four Bezier curves of
// dimension 3 share one parameter: the TCP position, the x and the z axis
// of the tool orientation (first and third column of the TCP matrix) and
// the external axes E1..E3. Sampling follows the z axis (the tool axis)
// exactly and makes x orthogonal to it.
//
// The three-state InitSpline gives quadratic curves (the corner as middle
// control point), the four-state one cubic curves (inner control points on
// the tangents of an arc). m_Points and the other control-point arrays keep
// what InitSpline received: entries 0, 1 and 3 for three states (entry 2
// stays zero), all four for four.
//
// Speed. On its own the blend's speed changes linearly with the curve
// parameter from m_ElementVelStart to m_ElementVelEnd, tabulated every
// millisecond. Once LimitAcceleration has given it the TCP's acceleration,
// the speed follows the curve instead: at every point at most what the
// turn there allows (speed² × curvature within the limit, together with
// the change of speed as one vector), what keeps the orientation and the
// external axes within their velocities, and the lines' speeds; it slows
// before a sharp stretch and rises after it within the same acceleration.
// Its table then holds points along the curve, each with the time, the
// distance and the speed there (between two, the distance follows the
// cubic in time with their speeds): at most a fixed number whatever the
// speeds, fewer where the points beside them put the pose within
// m_TableTolerance of the full profile (straight or curved; the slowest
// point stays), so that a path of many blended moves holds little memory
// per move. The profile's working
// points are let go once the table stands (and rebuilt, should they be
// asked for again). In a blended run the path generator plans the speed
// along the blend together with its neighbours (RunStretches) and the
// table takes its times and speeds from the run (TimeFromRun).
//
// Threads: as PathElementSplineBase.

#include "core/BezierCasteljau.h"
#include "core/RobotState.h"
#include "core/Vector3.h"
#include "programs/PathElementSplineBase.h"
#include "programs/PathRunProfile.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Zorvan::Programs {

class PathElementSpline : public PathElementSplineBase {
public:
    PathElementSpline(int commandIndex, int successor);

    std::string GetType() const override { return "Spline"; }
    // [path thread] Builds the look-up table: the speed profile from
    // m_ElementVelStart to m_ElementVelEnd once LimitAcceleration was
    // called, else 1 ms steps of the linear speed. Throws std::runtime_error
    // naming the command when the blend cannot be taken (a stretch where
    // it would have to stand still) or the 1 ms table would pass its bound
    // (MaxTableEntries).
    void PrepareAcceleration() override;
    // [tick] TCP matrix, A/B/C and E1..E3 at tMs; true (and the end pose)
    // when tMs is not inside.
    bool GetPosition(float tMs, DataTypes::RobotState& out) override { return PoseAt(tMs, out, true); }
    bool GetPose(float tMs, DataTypes::RobotState& out) override { return PoseAt(tMs, out, false); }
    // The larger of the start and end velocity (mm/s).
    float GetVel() const override;
    float GetDuration() const override { return static_cast<float>(m_Duration); }
    // Against the duration as GetDuration reports it, so that the path
    // time at the element's end (a sum of those) lies outside.
    bool IsTimeInRange(float tMs) const override { return tMs >= 0.0f && tMs < GetDuration(); }
    // "PathElementSpline from (x, y, z) to (x, y, z)": position control
    // points 0 and 3.
    std::string ToString() const override;

    void InitSpline(const DataTypes::RobotState& s0, const DataTypes::RobotState& s1, const DataTypes::RobotState& s2,
                    float vel, float velStart, float velEnd, float, float, float) override;
    // [path thread] Cubic curves with the control states s0..s3.
    void InitSpline(const DataTypes::RobotState& s0, const DataTypes::RobotState& s1, const DataTypes::RobotState& s2,
                    const DataTypes::RobotState& s3, float vel, float velStart, float velEnd, float, float, float);

    // [path thread] Walks the position curve in steps of the distance
    // covered in 1 ms at the speed of that parameter, from
    // m_ElementVelStart at 0 to m_ElementVelEnd at 1, and records
    // {parameter, distance, time} after each step. The first argument is
    // not used. Throws (naming the command) rather than pass
    // MaxTableEntries.
    void CreateLookUpTable(int, double* duration, double* length);
    // The most entries the 1 ms table may hold: one per millisecond at the
    // least speed a blend of this length keeps (a tenth of a millimetre per
    // second), never fewer than a minute's worth.
    std::size_t MaxTableEntries() const;

    // [path thread] Plans the blend from now on within the TCP's
    // acceleration accMmS2, its speed at most velIn at the start changing
    // along the curve's length to velOut at the end (the neighbours' cruise
    // speeds), the orientation within oriVelDegS and each external axis
    // within its joint velocity. Towards its ends the change of speed grows
    // no faster than jerkMmS3 allows from where the lines hand over
    // without one (0: no such bound). The caller keeps m_ElementVelStart
    // and m_ElementVelEnd within MaxEntrySpeed and MaxExitSpeed.
    void LimitAcceleration(double accMmS2, double jerkMmS3, double velIn, double velOut, double oriVelDegS);
    bool AccelerationLimited() const { return m_Limited; }
    // [path thread] With LimitAcceleration: the highest speed (mm/s) at the
    // start from which the blend can be taken and end at exit or slower,
    // and the highest speed at its end when it starts at entry or slower.
    double MaxEntrySpeed(double exit) const;
    double MaxExitSpeed(double entry) const;
    // With LimitAcceleration: the time (ms from its start) where the
    // planned blend runs slowest, when it slows there below nine tenths of
    // the slower of its ends' speeds; else -1.
    double SharpestMs() const;
    using ShapeKey = std::array<double, 62>;
    // The last few blends of a run whose stretches RunStretches appended
    // to the same list (a run that comes round the same corners again, a
    // line cut into equal moves): a blend of the same shape copies theirs
    // and the earlier blend's timing points instead of working them out.
    // Valid while those blends keep them, until the run's TimeFromRun.
    class SameShapes {
    public:
        struct Entry {
            ShapeKey key{};
            PathElementSpline* blend = nullptr;
            std::size_t first = 0; // its stretches in the list (its records in a StretchList)
            std::size_t count = 0;
            bool shared = false; // a later blend took them
        };
        const Entry* Find(const ShapeKey& key);
        // The blend's stretches and timing points for the blends after it;
        // the blend whose entry it replaces lets go of its timing points
        // unless a later blend shares them.
        void Keep(const ShapeKey& key, PathElementSpline& blend, std::size_t first, std::size_t count);

    private:
        static constexpr std::size_t Most = 4;
        std::array<Entry, Most> m_Entries{};
        std::size_t m_Count = 0;
    };
    // [path thread] The blend as stretches of a run (PathRunProfile),
    // appended to out: its curve in pieces, along each the speed at most
    // velCap (mm/s), what the orientation and the external axes
    // allow, and what keeps the turn within TurnShare of accMmS2; the
    // change of speed within what the turn leaves of accMmS2 there, at
    // most jerkMmS3.
    void RunStretches(double accMmS2, double jerkMmS3, double velCap, double oriVelDegS,
                      std::vector<PathRunProfile::Stretch>& out, SameShapes* same = nullptr);
    // [path thread] The same, appended to a run's stretches held
    // compactly: a blend of the same shape refers to the earlier blend's
    // records (same's entries then name records).
    void RunStretches(double accMmS2, double jerkMmS3, double velCap, double oriVelDegS,
                      PathRunProfile::StretchList& out, SameShapes& same);
    // How many stretches RunStretches appends (the profile's steps).
    static constexpr std::size_t kRunStretches = 256;
    // [path thread] After RunStretches and the run's planning: the blend
    // covers the run's distance from startMm on, timed by it.
    void TimeFromRun(const PathRunProfile& run, double startMm);
    // The share of the acceleration a blend's turn may take in a run.
    static constexpr double TurnShare = 0.9;
    // The speed (mm/s) the planned blend starts and ends with.
    double StartSpeed() const { return m_Table.empty() ? 0.0 : m_Table.front().vel; }
    double EndSpeed() const { return m_Table.empty() ? 0.0 : m_Table.back().vel; }
    // [path thread] The largest TCP acceleration (mm/s²) along the position
    // curve when the speed changes linearly with the curve parameter from
    // velStart to velEnd (mm/s), as the table plans it: the turn (speed² ×
    // curvature) and the change of speed together. 0 for a curve without
    // length.
    double PeakAcceleration(double velStart, double velEnd) const;

    DataTypes::BezierCasteljau m_CurvePosition{3};
    DataTypes::BezierCasteljau m_CurveAxisX{3};
    DataTypes::BezierCasteljau m_CurveAxisZ{3};
    DataTypes::BezierCasteljau m_CurveExt{3};
    double m_Length = 50.0; // mm, from the table
    double m_Duration = 1.0; // ms, from the table
    DataTypes::Vector3 m_Points[4] = {};
    DataTypes::Vector3 m_AxisX[4] = {};
    DataTypes::Vector3 m_AxisZ[4] = {};
    DataTypes::Vector3 m_Ext[4] = {};
    // Every external axis' control point is +0 (a robot without them): the
    // curve gives +0 everywhere, and sampling need not work it out.
    bool m_ExtAtZero = true;
    // The tool's axes are the same (finite) at every control point: their
    // curves give that point everywhere, with -0 as +0 (each step of the
    // evaluation adds t x 0), and sampling need not work them out.
    bool m_AxesFixed = true;
    // The tool frame's columns as sampling writes them.
    struct Frame {
        DataTypes::Vector3 x;
        DataTypes::Vector3 y;
        DataTypes::Vector3 z;
    };
    // With m_AxesFixed: the frame of those axes (where a step of the curve
    // adds +0), worked out once.
    Frame m_FixedFrame;
    // Where ProfileParameter's last look into the table ended (the
    // samples come in rising time); the tick and the path thread may both
    // look.
    mutable std::atomic<std::uint32_t> m_TableHint{0};
    // How far (mm of the position, degrees of the tool's axes, units of
    // the external axes) a sample of the planned table may lie from the
    // full profile it was thinned from; 0 keeps every point.
    double m_TableTolerance = 1e-5;

private:
    // The pose at tMs into out, as GetPosition writes it; A/B/C only when
    // angles.
    bool PoseAt(float tMs, DataTypes::RobotState& out, bool angles);
    // The frame sampling makes of the axes the curves give there.
    static Frame FrameOf(const DataTypes::Vector3& axisX, const DataTypes::Vector3& axisZ);
    // A point of the speed profile: curve parameter, length from the start
    // (mm), the highest speed the curve allows there (mm/s), the curvature
    // (1/mm) and the change of speed (mm/s²) that bound the stretch to the
    // next point, and the parameter per millimetre there.
    struct Node {
        double u = 0.0;
        double s = 0.0;
        double cap = 0.0;
        double curvature = 0.0;
        double speedChange = 0.0;
        double perMm = 0.0;
        double reach = 0.0; // how far the pose moves per unit of u (mm, degrees)
    };

    // What LimitAcceleration was given.
    struct Limit {
        double acc = 0.0;
        double jerk = 0.0;
        double velIn = 0.0;
        double velOut = 0.0;
        double oriVelDegS = 0.0;
    };
    // A boundary speed asked for and the answer (the planner's passes ask
    // the same again and again).
    struct Asked {
        double given = std::numeric_limits<double>::quiet_NaN();
        double answer = 0.0;
    };

    // Appends one state's control points at slot of the arrays.
    void AddControlState(const DataTypes::RobotState& s, int slot);
    // With every control state added: m_FixedFrame, where m_AxesFixed.
    void KeepFixedFrame();
    // The profile's points from m_Limit, unless they are there.
    void BuildNodes() const;
    // Everything RunStretches reads (BuildNodes from m_Limit, and the
    // acceleration and jerk given), bit for bit.
    ShapeKey KeyOf(double accMmS2, double jerkMmS3) const;
    // The squared speeds at the nodes: forward from the start at entry
    // (at most), or backward from the end at exit, within the caps and the
    // acceleration.
    void Forward(double entry, std::vector<double>& w) const;
    void Backward(double exit, std::vector<double>& w) const;
    // The table of the speed profile from m_ElementVelStart to m_ElementVelEnd.
    void PlanProfile();
    // [tick] The curve parameter at tMs on the speed profile.
    float ProfileParameter(float tMs) const;

    // What TimeFromRun needs of a node (its parameter is its index over
    // the steps): a blend of a run keeps only this while the run is
    // planned, a third of its nodes.
    struct RunNode {
        double s = 0.0;
        double perMm = 0.0;
        double reach = 0.0;
    };

    // What TimeFromRun needs of the profile's nodes (their lengths along
    // the curve and how fast the pose moves there), into m_RunNodes.
    void KeepRunNodes();
    // RunStretches into either kind of list.
    template <typename Out>
    void AppendRunStretches(double accMmS2, double jerkMmS3, double velCap, double oriVelDegS, Out& out,
                            SameShapes* same);

    bool m_Limited = false; // false: the linear speed
    Limit m_Limit;
    // The profile's points while the blend is planned (empty after
    // PlanProfile until asked for again).
    mutable std::vector<Node> m_Nodes;
    // Between RunStretches and TimeFromRun, in place of m_Nodes; blends of
    // the same shape in a run share them.
    std::shared_ptr<const std::vector<RunNode>> m_RunNodes;
    mutable Asked m_Entry;
    mutable Asked m_Exit;
};

} // namespace Zorvan::Programs
