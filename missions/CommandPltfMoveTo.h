#pragma once
// Mission element "MoveTo": drives the platform to a pose of the
// navigation map. The route is planned on the mission worker (never in the
// control cycle); until it arrives the command holds the platform still.
// It then follows the waypoints turn-then-drive on the map pose, skips to
// the farthest waypoint whose straight corridor the live scan shows free,
// plans again when the odometry stands still for five cycles, tells the
// CRI clients the goal list through the interpreter's intermediate-goals
// hook and finally turns on the spot to the target heading. It needs an
// active SLAM.
//
// Threads as CommandPltf: ReadXMLSpecific and SetControlParams on the
// loader's thread [setup]; Interpolate [tick].

#include "core/Pose.h"
#include "missions/CommandPltf.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace Zorvan::ProgramsPltf {

class MissionNavigation;

class CommandPltfMoveTo : public CommandPltf {
public:
    CommandPltfMoveTo();
    // A move to target at velocity percent on both axes (the station run).
    CommandPltfMoveTo(DataTypes::Pose target, float velocity);

    void SetControlParams(double kP_ori, double kI_ori, double kP_pos, double kI_pos);
    // Forgets a plan still being computed for an earlier run.
    void Init() override;
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() const override;

    // The steps of a cycle, open for the tests.
    double CurrentPosError(const DataTypes::RobotState* state) const;
    // Degrees; with target the target heading, else the bearing of the front goal.
    double CurrentOriError(const DataTypes::RobotState* state, bool target) const;
    // No scan point strictly inside the corridor of the inner safety radius
    // from from to to. A goal closer than 1e-4 m has no corridor: free.
    bool CheckStraightPath(DataTypes::Vector3 from, DataTypes::Vector3 to,
                           const std::vector<DataTypes::Vector3>& points) const;
    void ReeveluateIntermediateGoals(const DataTypes::RobotState* state);
    double PIControl_Ori(double error, int cycleMs);
    double PIControl_Fwd(double error, int cycleMs);

    float m_VelocityAng = 0; // percent of the maximum rotation velocity
    float m_VelocityLin = 0; // percent of the maximum forward velocity
    bool m_Replan = false;
    int m_StandstillCount = 0;
    DataTypes::Pose m_LastPose; // odometry pose of the previous cycle
    std::deque<DataTypes::Pose> m_Goals; // map frame; front current, back the target
    DataTypes::Pose m_Target; // map frame, heading in radians
    double m_kP_ori = 1.0;
    double m_kI_ori = 0.2;
    double m_kP_pos = 1.0;
    double m_kI_pos = 0.2;
    double m_LastErrorOri = 0; // degrees
    double m_LastErrorPos = 0; // m
    std::vector<DataTypes::Pose> m_ReachedGoals;

    // The plan asked of the worker and not yet taken.
    bool m_PlanPending = false;
    std::uint64_t m_PlanTicket = 0;

protected:
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;

private:
    MissionNavigation& Navigation() const;
    // Plans from the map pose; false when the mission was stopped.
    void BeginPlanning(DataTypes::RobotState* state);
    // The planning line, written on the missions' worker as the plan begins.
    static void LogPlanning(const DataTypes::Pose& from, const DataTypes::Pose& target);
    void HeadingStep(double error, int cycleMs, float overridePercent, DataTypes::RobotState* state);
    void SendGoals(int active);

    std::vector<DataTypes::Vector3> m_Scan; // re-evaluation's copy, reused
};

} // namespace Zorvan::ProgramsPltf
