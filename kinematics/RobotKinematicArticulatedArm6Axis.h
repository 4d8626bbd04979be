#pragma once
// Six-axis articulated arm: A1 turns the arm about the base's vertical axis,
// A2 (shoulder) and A3 (elbow) about parallel horizontal axes, A4/A5/A6 form a
// wrist whose axes meet in the wrist centre. Internal A2 = 0 points the
// upper arm up, internal A3 = 90 (user 0 with the default A3 offset) points
// the forearm forward. Robot-file type keywords "ArticulatedArm6Axis",
// "StandardSixAxisPlus".
//
// Robot file (root "Robot"), read by Init:
//   Kinematic                lz0 lx1 lz1 lx2 lx3 lz3 lx4 lx6, Wrist ("angular" / "differential")
//   SoftwareMinMax           A1Min A1Max .. A6Min A6Max (user format)
//   UnrefMinMaxIgnore        A1 .. A6
//   JointVelocities[n], JointAccelerations[n], JointAccelerationIncs[n]  A1..A9
//   CartVelocities[n]        VelTrans VelOri
//   CartAccelerations[n]     AccLin AccLinInc AccOri AccOriInc
//   ManufacturerJointConfig  zOffset A1Offset..A6Offset A1Dir..A6Dir
//   SINGULARITIES            Wrist Center Ellbow
//
// The inverse solution keeps the configuration (front or back, elbow, sign
// of A5) of the last SetJoints, so a Cartesian motion never switches it.

#include "kinematics/RobotKinematicSerialArm.h"

#include <array>
#include <bit>
#include <cstdint>

namespace Zorvan::Kinematic {

class RobotKinematicArticulatedArm6Axis : public RobotKinematicSerialArm<RobotKinematicArticulatedArm6Axis> {
public:
    RobotKinematicArticulatedArm6Axis();

    // [tick] Solves the target with zOffset added to its z and commits that pose.
    void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints) override;
    // [tick] SetPosition in the encoding every x86-64 processor runs, which
    // SetPosition takes only where the processor lacks AVX; both give the
    // same bits.
    [[gnu::flatten]] void SetPositionPortable(const DataTypes::Matrix44& target, const JointArray& joints);
    // [tick] SetJoints the same way.
    [[gnu::flatten]] void SetJointsPortable(const JointArray& joints, bool check);

    // A4..A6 of a flange pose given the wrist-centre frame; throws code 23.
    void ComputeA4toA6(const DataTypes::Matrix44& flange, const DataTypes::Matrix44& wrist, JointArray& joints);

    // Differential wrist coupling of A5/A6 (slots 4 and 5); the two undo each
    // other. Nothing without a differential wrist.
    void AdaptJointsToMotors(JointArray& joints) const;
    void AdaptMotorsToJoints(JointArray& joints) const;

    float lz0 = 122.15f; // shoulder height, first part (mm)
    float lx1 = 0.0f; // A2 axis ahead of the A1 axis
    float lz1 = 76.3f; // shoulder height, second part
    float lx2 = 350.0f; // upper arm: A2 axis to A3 axis
    float lx3 = 400.0f; // forearm length, first part
    float lz3 = 45.0f; // forearm offset across its length
    float lx4 = 0.0f; // forearm length, second part
    float lx6 = 80.0f; // wrist centre to flange
    bool m_ConfWrist = false; // A5 at or below 0
    bool m_WristAngular = false;
    bool m_WristDifferential = false;
    float m_SingWrist = 5.0f; // degrees
    float m_ForearmAngle = 0.0f; // radians, atan(lz3 / (lx3 + lx4))

    // What the solution derives from lz3, lx3, lx4 and m_SingWrist, as
    // those now are.
    struct Derived {
        double forearm = 0.0; // hypot(lz3, lx3 + lx4), mm
        double forearmAngleDeg = 0.0; // atan2(lz3, lx3 + lx4)
        double wristMargin = 0.0; // tan(m_SingWrist): the least sine of A5
        // The squares of the sine of A5 below low are inside the margin,
        // those above high outside it; between them hypot decides.
        double wristMarginSquaredLow = 0.0;
        double wristMarginSquaredHigh = 0.0;
    };
    // [tick] Worked out again only when one of those four has changed since
    // the last call: each solution needs them, and a hypot, an atan2 and a
    // tan each time cost it a tenth of its time. Not for two threads at
    // once on one arm.
    const Derived& Dimensions() const
    {
        const DerivedCache& d = m_Derived;
        if (d.valid && d.of[0] == std::bit_cast<std::uint32_t>(lz3) && d.of[1] == std::bit_cast<std::uint32_t>(lx3) &&
            d.of[2] == std::bit_cast<std::uint32_t>(lx4) && d.of[3] == std::bit_cast<std::uint32_t>(m_SingWrist))
            return d.derived;
        return Derive();
    }

private:
    // SetPosition's work, with everything it calls in this source in line
    // (the calls between its steps cost it as much as some of their
    // arithmetic), once for any x86-64 (SetPositionPortable) and once in the
    // AVX encoding, whose three-operand forms save the copies between
    // registers. The same operations in both (no fused multiply-add), so
    // the same results to the bit.
    [[gnu::always_inline]] void SolvePosition(const DataTypes::Matrix44& target, const JointArray& joints);
#if defined(__x86_64__) || defined(__i386__)
    [[gnu::flatten, gnu::target("avx")]] void SolvePositionAvx(const DataTypes::Matrix44& target,
                                                               const JointArray& joints);
    [[gnu::flatten, gnu::target("avx")]] void SetJointsAvx(const JointArray& joints, bool check);
#endif
    // The AVX encodings apply (the processor has AVX).
    static bool HasAvx();
    friend class RobotKinematicSerialArm<RobotKinematicArticulatedArm6Axis>;

    struct DerivedCache {
        std::array<std::uint32_t, 4> of{}; // the bits of lz3, lx3, lx4, m_SingWrist
        bool valid = false;
        Derived derived;
    };
    // Works them out anew into the cache.
    const Derived& Derive() const;
    mutable DerivedCache m_Derived;
};

} // namespace Zorvan::Kinematic
