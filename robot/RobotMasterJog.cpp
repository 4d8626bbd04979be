// Jogging: the jog values and their watchdog, the motion modes, the four
// jog algorithms of the cycle (joints, Cartesian in the active user frame,
// Cartesian in the tool frame, the platform) and the external axes'
// velocity set-points.
//
// The jog algorithms run on the timer thread with the cycle's locks held;
// the setters run on front-end threads and write atomics or take
// m_CycleMutex briefly.

#include "robot/RobotMaster.h"

#include "config/UserFramesSingleton.h"
#include "core/JointStep.h"
#include "core/Log.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/KinematicState.h"
#include "platform/PlatformKinematic.h"

#include <algorithm>
#include <cmath>

namespace Zorvan {

using Logging::LogLevel;

namespace {

constexpr int JogWatchdogCycles = 30;
// The decay per cycle of jog values that force control leaves.
constexpr float JogDecay = 0.05f;

float Limit(float value, float low, float high) { return std::min(std::max(value, low), high); }

// 13 or 14 when a joint rests on its range end against the jog, else 0.
int HeldAtLimit(const Motion::JointStepLimit& limit, double at, double wanted)
{
    // A joint resting on its range end while the jog still pushes it out:
    // the state says why it does not move, as the limit check would.
    if (!limit.hasRange || wanted == 0.0)
        return 0;
    const double slack = 1e-6 * (limit.max - limit.min) + 1e-4;
    if (wanted > 0.0 && at >= limit.max - slack)
        return static_cast<int>(Kinematic::KinematicState::JointLimitMax);
    if (wanted < 0.0 && at <= limit.min + slack)
        return static_cast<int>(Kinematic::KinematicState::JointLimitMin);
    return 0;
}

} // namespace

const char* MotionTypeToString(MotionType mode)
{
    switch (mode) {
    case MotionType::Joint: return "Joint";
    case MotionType::CartBase: return "CartBase";
    case MotionType::CartTool: return "CartTool";
    case MotionType::Platform: return "Platform";
    default: return "na";
    }
}

bool IsJogRequested(const std::array<float, 9>& values)
{
    return std::any_of(values.begin(), values.end(), [](float v) { return std::fabs(v) > 0.001f; });
}

// ---- Jog values and the watchdog -------------------------------------------

void RobotMaster::SetJogValues(const std::array<float, 9>& values)
{
    for (std::size_t i = 0; i < values.size(); ++i)
        m_JogValues[i].store(Limit(values[i], -100.0f, 100.0f), std::memory_order_relaxed);
    m_JogWatchdog.store(JogWatchdogCycles);
}

std::array<float, 9> RobotMaster::GetJogValues() const
{
    std::array<float, 9> values{};
    // Held for the shutdown: a key still held on any front end moves
    // nothing, in the cycle that reads it here.
    if (m_MotionHeld.load())
        return values;
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = m_JogValues[i].load(std::memory_order_relaxed);
    return values;
}

void RobotMaster::CheckJogValues()
{
    int remaining = m_JogWatchdog.load();
    while (remaining > 0 && !m_JogWatchdog.compare_exchange_weak(remaining, remaining - 1)) {
    }
    if (remaining > 0) {
        m_JogWatchdogExpired = false;
        return;
    }
    // The jog source stalled: the values go to 0 at once and the limiter
    // brings the axes to rest at its fast-deceleration rate. Only what force
    // control adds later decays slowly, as hand guiding needs.
    const bool decay = m_JogWatchdogExpired && m_DynamicControl.m_ForceControlOn.load(std::memory_order_relaxed);
    m_JogWatchdogExpired = true;
    for (std::atomic<float>& value : m_JogValues) {
        float v = value.load(std::memory_order_relaxed);
        if (!decay || std::fabs(v) < JogDecay)
            v = 0.0f;
        else
            v += v > 0.0f ? -JogDecay : JogDecay;
        value.store(v, std::memory_order_relaxed);
    }
}

// ---- Motion modes and override -------------------------------------------------

void RobotMaster::SetMotionMode(MotionType mode)
{
    {
        std::lock_guard cycle(m_CycleMutex);
        m_MotionMode.store(mode);
        if (mode == MotionType::Joint)
            m_JogAccelJoint.Reset();
        else if (mode == MotionType::CartBase || mode == MotionType::CartTool)
            m_JogAccelCart.Reset();
    }
    switch (mode) {
    case MotionType::Joint: Log::addInfo("RobotMaster:  Changing motion mode to ROBOT-JOINT"); break;
    case MotionType::CartBase: Log::addInfo("RobotMaster:  Changing motion mode to ROBOT-CART-BASE"); break;
    case MotionType::CartTool: Log::addInfo("RobotMaster:  Changing motion mode to ROBOT-CART-TOOL"); break;
    case MotionType::Platform: Log::addInfo("RobotMaster:  Changing motion mode to PLATFORM-CART"); break;
    }
}

void RobotMaster::ToggleMotionMode()
{
    MotionType next;
    const char* line;
    switch (m_MotionMode.load()) {
    case MotionType::Joint:
        next = MotionType::CartBase;
        line = "RobotMaster:  Changing motion mode to ROBOT-CART-BASE";
        break;
    case MotionType::CartBase:
        next = MotionType::CartTool;
        line = "RobotMaster:  Changing motion mode to ROBOT-CART-TOOL";
        break;
    case MotionType::CartTool:
        next = MotionType::Platform;
        line = "RobotMaster:  Changing motion mode to PLATFORM-CART";
        break;
    case MotionType::Platform:
        next = MotionType::Joint;
        line = "RobotMaster:  Changing motion mode to ROBOT-JOINT";
        break;
    default: return; // a mode outside the cycle stays
    }
    m_MotionMode.store(next);
    Log::addInfo(line);
}

void RobotMaster::SetOverride(float percent)
{
    // NaN passes any clamp; the value in force stays.
    if (!std::isfinite(percent)) {
        Log::instance()->addInternal(LogLevel::WARN, "RobotMaster: override %f ignored, not a finite number",
                                     static_cast<double>(percent));
        return;
    }
    m_Override.store(Limit(percent, 0.0f, 100.0f));
}

// ---- Velocities -----------------------------------------------------------------

void RobotMaster::ResetVelocities()
{
    std::lock_guard cycle(m_CycleMutex);
    ResetVelocitiesLocked();
}

void RobotMaster::ResetVelocitiesLocked()
{
    m_RobotState.setpointJointVel.fill(0.0f);
    if (m_PlatformKinematic)
        m_RobotState.platformVelocity.fill(0.0f);
    ResetModbusExternalVelocities();
}

bool RobotMaster::GetModbusExternalVelocity(int n, float& velocity)
{
    // A front end installing hooks meanwhile: the set-point keeps its last
    // value for this cycle.
    std::unique_lock lock(m_HookMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    ApplyDueModbusVelocityReset();
    velocity = 0.0f;
    return m_ExternalVelocityHook && m_ExternalVelocityHook(n, velocity);
}

void RobotMaster::ResetModbusExternalVelocities()
{
    // Asked for first: a holder of the lock that looks after this (at the
    // latest the next cycle's) does it, so a reset is never lost.
    m_ModbusVelocityResetDue.store(true);
    std::unique_lock lock(m_HookMutex, std::try_to_lock);
    if (lock.owns_lock())
        ApplyDueModbusVelocityReset();
}

void RobotMaster::ApplyDueModbusVelocityReset()
{
    // Without the hooks no client velocity exists: nothing to reset.
    if (m_ModbusVelocityResetDue.exchange(false) && m_ResetVelocityHook)
        m_ResetVelocityHook();
}

int RobotMaster::ExternalAxisCount() const
{
    int count = 0;
    while (count < 3 && m_ExternalAxisActive[static_cast<std::size_t>(count)])
        ++count;
    return count;
}

bool RobotMaster::ExternalAxisInVelocityMode(int n) const
{
    return n >= 0 && n < ExternalAxisCount() &&
        m_ExternalAxes[static_cast<std::size_t>(n)].m_MotionMode == Hardware::ExternalAxis::Velocity;
}

void RobotMaster::SetVelocityExternal(int n, float velocity)
{
    const std::shared_ptr<Hardware::HardwareProtocol> protocol = GetHardwareProtocol();
    if (!protocol->IsMotorsEnabled() || m_IPO.IsReplayRunning() || m_MotionHeld.load())
        return;
    std::lock_guard cycle(m_CycleMutex);
    const std::size_t j = 6 + static_cast<std::size_t>(n);
    const double limit = LimitsLocked().jointVel[j];
    m_RobotState.setpointJointVel[j] =
        static_cast<float>(std::min(std::max(static_cast<double>(velocity), -limit), limit));
}

float RobotMaster::GetVelocityExternal(int n) const
{
    std::lock_guard cycle(m_CycleMutex);
    return m_RobotState.setpointJointVel[6 + static_cast<std::size_t>(n)];
}

void RobotMaster::StoreProgramVelocities()
{
    if (m_IPO.GetRunState() != Programs::IPO::RUNNING)
        return;
    std::lock_guard cycle(m_CycleMutex);
    for (std::size_t j = 6; j < 9; ++j)
        m_RobotState.savedJointVel[j] = m_RobotState.setpointJointVel[j];
}

void RobotMaster::RestoreProgramVelocities()
{
    if (m_IPO.GetRunState() != Programs::IPO::PAUSED)
        return;
    std::lock_guard cycle(m_CycleMutex);
    for (std::size_t j = 6; j < 9; ++j) {
        m_RobotState.setpointJointVel[j] = m_RobotState.savedJointVel[j];
        m_RobotState.savedJointVel[j] = 0.0f;
    }
}

bool RobotMaster::IsMoving() const
{
    if (m_IPO.IsReplayRunning() || m_MoveToIPO.IsReplayRunning() || m_IPO.IsHalting() || m_MoveToIPO.IsHalting())
        return true;
    // A listening stream with no client moves nothing; a client may move
    // the arm from the next cycle on.
    if (m_UsePositionInterface.load() && m_PositionInterface.IsAvailable())
        return true;
    return IsJogRequested(GetJogValues());
}

// ---- The jog algorithms [tick] ---------------------------------------------------

void RobotMaster::JogJoints()
{
    DataTypes::RobotState& s = m_RobotState;
    Kinematic::RobotKinematic& kinematic = *m_Kinematic;
    const std::array<float, 9> jog = GetJogValues();
    const double overrideFactor = m_Override.load() / 100.0;
    const double jogFactor = m_JogVelocityJoint;
    const DataTypes::MotionLimits::JointValues& jointVel = kinematic.m_Limits.jointVel;

    Kinematic::JointArray p = s.targetJointPos;
    std::array<double, 9> v{};
    for (std::size_t i = 0; i < 9; ++i) {
        const int e = static_cast<int>(i) - 6;
        if (e >= 0 && ExternalAxisInVelocityMode(e)) {
            // Driven by its velocity set-point: the Modbus client's value,
            // or the jog value, which then clears the client's.
            const bool fromModbus = GetModbusExternalVelocity(e, s.setpointJointVel[i]);
            if (std::fabs(jog[i]) > 0.0001f) {
                if (fromModbus)
                    ResetModbusExternalVelocities();
                s.setpointJointVel[i] = static_cast<float>(jog[i] / 100.0 * jogFactor * jointVel[i]);
            }
            continue;
        }
        s.setpointJointVel[i] = 0.0f;
        v[i] = jog[i] / 100.0 * jogFactor * overrideFactor * jointVel[i];
    }

    const double dt = m_CycleTimeMs / 1000.0;
    // Taking the arm over from another source, the ramps start from the
    // arm's own motion: the speed an earlier jog left in them would move the
    // arm on after a program that took over from that jog has ended.
    if (m_SourceBefore != MotionSourceKind::Jog)
        for (std::size_t i = 0; i < 9; ++i)
            m_JogAccelJoint.m_Vel[i] = m_ArmStep[i] / dt;
    std::array<double, 9> u{};
    m_JogAccelJoint.SetTargetVel(v.data(), u.data());

    if (GetCycleOperationMode() == 1)
        LimitJointJogSpeed(p, u, dt);

    bool all = false;
    m_HardwareProtocol->GetReferenceStatus(kinematic.m_Referenced, all);

    // Each joint within its velocity and acceleration (also without the
    // robot file's jog ramps, and where their rates exceed the joint's),
    // from the arm's last step whatever made it, slowing in time to stop on
    // its software limit. The ramp follows the joint where it was held
    // back, so a reversed key answers at once.
    const Kinematic::JointArray from = p;
    const std::array<double, 9>& previous = m_ArmStep;
    int held = 0;
    for (std::size_t i = 0; i < 9; ++i) {
        const double wanted = dt * u[i];
        const Motion::JointStepLimit limit = kinematic.StepLimit(i, dt);
        const double step = Motion::LimitJointStep(wanted, previous[i], p[i], limit);
        if (step != wanted && m_JogAccelJoint.m_Active)
            m_JogAccelJoint.m_Vel[i] = step / dt;
        p[i] = static_cast<float>(p[i] + step);
        held = std::max(held, HeldAtLimit(limit, p[i], wanted));
    }

    // Slowing in time for what the kinematic would refuse on the way to
    // rest (virtual box, working space, linkage); the state says so.
    int refused = 0;
    const Kinematic::JointArray guarded = LookAhead(from, p, refused);
    if (guarded != p) {
        held = std::max(held, refused);
        if (m_JogAccelJoint.m_Active)
            for (std::size_t i = 0; i < 9; ++i)
                m_JogAccelJoint.m_Vel[i] = (static_cast<double>(guarded[i]) - from[i]) / dt;
    }
    kinematic.SetJoints(guarded, true);
    s.kinematicState = held;
}

double RobotMaster::LimitCartesianJogStep(const Kinematic::JointArray& from, Kinematic::JointArray& to, double dt)
{
    Kinematic::RobotKinematic& kinematic = *m_Kinematic;
    const std::array<double, 9>& previous = m_ArmStep;
    std::array<Motion::JointStepLimit, 9> limits;
    std::array<double, 9> wanted{};
    double factor = 1.0;
    for (std::size_t i = 0; i < 9; ++i) {
        limits[i] = kinematic.StepLimit(i, dt);
        wanted[i] = static_cast<double>(to[i]) - static_cast<double>(from[i]);
        const double allowed = Motion::LimitJointStep(wanted[i], previous[i], from[i], limits[i]);
        if (allowed == wanted[i])
            continue;
        if (wanted[i] != 0.0 && allowed / wanted[i] >= 0.0 && std::fabs(allowed) < std::fabs(wanted[i]))
            factor = std::min(factor, allowed / wanted[i]);
        else
            factor = -1.0;
    }
    if (factor == 1.0)
        return factor;
    // The shortened step must still suit every joint (one that slows must
    // not slow faster than it may); otherwise each joint brakes on its own.
    if (factor >= 0.0)
        for (std::size_t i = 0; i < 9 && factor >= 0.0; ++i)
            if (Motion::LimitJointStep(wanted[i] * factor, previous[i], from[i], limits[i]) != wanted[i] * factor)
                factor = -1.0;
    for (std::size_t i = 0; i < 9; ++i) {
        const double step =
            factor >= 0.0 ? wanted[i] * factor : Motion::LimitJointStep(wanted[i], previous[i], from[i], limits[i]);
        to[i] = static_cast<float>(static_cast<double>(from[i]) + step);
    }
    return factor;
}

void RobotMaster::LimitJointJogSpeed(const Kinematic::JointArray& p, std::array<double, 9>& u, double dt)
{
    // The TCP speed of the tentative step; the six robot joints are scaled
    // down together when it is above the manual limit. The limiter keeps
    // its unreduced velocities.
    Kinematic::RobotKinematic& kinematic = *m_Kinematic;
    Kinematic::JointArray q;
    for (std::size_t i = 0; i < 9; ++i)
        q[i] = static_cast<float>(p[i] + dt * u[i]);
    const DataTypes::Vector3 before = kinematic.m_Tcp.GetTranslation();
    try {
        kinematic.SetJoints(q, true);
    } catch (const Kinematic::KinematicException&) {
        return; // not limited in this cycle; the real step reports it
    }
    const DataTypes::Vector3 after = kinematic.m_Tcp.GetTranslation();
    const double speed = static_cast<double>((after - before).Length()) * 1000.0 / m_CycleTimeMs;
    const double limit = m_ManualModeMaxVelocity;
    if (limit >= speed) {
        m_SpeedReductionLogArmed = true;
        return;
    }
    for (std::size_t i = 0; i < 6; ++i)
        u[i] *= limit / speed;
    if (m_SpeedReductionLogArmed) {
        Log::instance()->addInternal(LogLevel::INFO, "Safety speed reduction getting active: %.2lf mm/s maximum!",
                                     limit);
        m_SpeedReductionLogArmed = false;
    }
}

void RobotMaster::JogCartesian(bool toolFrame)
{
    Kinematic::RobotKinematic& kinematic = *m_Kinematic;
    // Jogged from the pose the kinematic kept where it refused the joints
    // of a reset, the joints would step back toward that pose at once. The
    // pose is taken from the joints first; refused again, so is the jog.
    if (!m_PoseOfJoints) {
        Kinematic::JointArray standing;
        kinematic.GetJoints(standing);
        kinematic.SetJoints(standing, false);
        m_PoseOfJoints = true;
    }
    const DataTypes::Matrix44 tcp = kinematic.m_Tcp;
    Kinematic::JointArray joints;
    kinematic.GetJoints(joints);

    const std::array<float, 9> jog = GetJogValues();
    const float overrideFactor = m_Override.load() / 100.0f;
    const auto cart = [&](std::size_t k) { return jog[k] / 100.0f * m_JogVelocityCart[k] * overrideFactor; };
    const auto ori = [&](std::size_t k) { return jog[3 + k] / 100.0f * m_JogVelocityOri[k] * overrideFactor; };
    const DataTypes::Vector3 v{cart(0), cart(1), cart(2)}; // mm/s
    const DataTypes::Vector3 w{ori(0), ori(1), ori(2)}; // deg/s
    const double speed = v.Length();
    const double turnRate = w.Length();
    double targetSpeed = speed;
    if (GetCycleOperationMode() == 1)
        targetSpeed = std::min(targetSpeed, static_cast<double>(m_ManualModeMaxVelocity));
    double sT = 0.0;
    double sR = 0.0;
    m_JogAccelCart.SetTargetVel(targetSpeed, turnRate, &sT, &sR);
    const double dt = m_CycleTimeMs / 1000.0;
    const double kT = speed > 1e-5 ? sT / speed : 0.0;
    const double kR = turnRate > 1e-5 ? sR / turnRate : 0.0;
    const float stepT = static_cast<float>(kT * dt);
    const float stepR = static_cast<float>(kR * dt);

    DataTypes::Matrix44 pose;
    if (!toolFrame) {
        DataTypes::UserFrame& frame = m_JogFrame;
        UserFramesSingleton::Instance()->GetActiveUserFrameCycle(frame);
        // The jog's translation and rotation given in the frame, seen in the
        // base: the translation turned by the frame's rotation alone (so
        // that a frame away from the base adds no motion of its own), the
        // rotation conjugated by the frame.
        DataTypes::Matrix44 userToBase = frame.GetMatrixUserToBase();
        userToBase.SetTranslation(0, 0, 0);
        const DataTypes::Vector3 vb = userToBase * v;
        DataTypes::Matrix44 rotation;
        rotation.SetRotationABCDeg(w.x, w.y, w.z);
        const DataTypes::Matrix44 rb = frame.GetMatrixBaseToUser() * rotation * frame.GetMatrixUserToBase();
        float wa = 0, wb = 0, wc = 0;
        rb.GetABCDeg(&wa, &wb, &wc);

        const DataTypes::Vector3 position = tcp.GetTranslation() + vb * stepT;
        DataTypes::Matrix44 step;
        step.SetRotationABCDeg(wa * stepR, wb * stepR, wc * stepR);
        DataTypes::Matrix44 orientation = tcp;
        orientation.SetTranslation(0, 0, 0);
        DataTypes::Matrix44 to;
        to.SetTranslation(position);
        pose = orientation * step * to;
    } else {
        // Translation and rotation about the tool's own axes.
        const DataTypes::Vector3 position = tcp * (v * stepT);
        DataTypes::Matrix44 step;
        step.SetRotationABCDeg(w.x * stepR, w.y * stepR, w.z * stepR);
        pose = step * tcp;
        pose.SetTranslation(position);
    }
    Kinematic::JointArray target = joints;
    // Without a step the joints come to rest where they are: the inverse
    // solution of the pose the kinematic holds differs from the joints by
    // rounding (a SCARA holds the pose a line asked for), and solved anew
    // every cycle it would creep on without end.
    if (stepT != 0.0f || stepR != 0.0f) {
        // The inverse solution is judged here, not by the limit checks: a
        // joint near its software limit slows in time instead of stopping
        // dead there.
        kinematic.skipLimitChecks = true;
        try {
            kinematic.SetPosition(pose, joints);
        } catch (...) {
            kinematic.skipLimitChecks = false;
            throw;
        }
        kinematic.skipLimitChecks = false;
        kinematic.GetJoints(target);
    }
    const Kinematic::JointArray wanted = target;
    double factor = LimitCartesianJogStep(joints, target, dt);
    // Slowing in time for what the kinematic would refuse on the way to
    // rest (virtual box, working space, linkage).
    int refused = 0;
    const Kinematic::JointArray guarded = LookAhead(joints, target, refused);
    const bool slowed = guarded != target;
    if (slowed) {
        double longest = 0.0;
        double kept = 0.0;
        for (std::size_t i = 0; i < 9; ++i) {
            const double step = std::fabs(static_cast<double>(target[i]) - joints[i]);
            if (step > longest) {
                longest = step;
                kept = std::fabs(static_cast<double>(guarded[i]) - joints[i]) / step;
            }
        }
        factor = std::min(factor, std::min(kept, 1.0 - 1e-9));
        target = guarded;
    }
    if (factor < 1.0 && m_JogAccelCart.m_Active) {
        // The ramp follows the arm where the joints held it back.
        const double share = std::max(factor, 0.0);
        m_JogAccelCart.m_VelTrans *= share;
        m_JogAccelCart.m_VelRot *= share;
    }
    try {
        kinematic.SetJoints(target, true);
    } catch (...) {
        // Nothing unchecked may stay committed: the set-point stays.
        kinematic.SetJoints(joints, false);
        throw;
    }
    int held = slowed ? refused : 0;
    if (factor < 1.0)
        for (std::size_t i = 0; i < 9; ++i)
            held = std::max(held,
                            HeldAtLimit(kinematic.StepLimit(i, dt), target[i],
                                        static_cast<double>(wanted[i]) - static_cast<double>(joints[i])));
    m_RobotState.kinematicState = held;
}

void RobotMaster::FollowModbusExternalVelocities()
{
    const int count = ExternalAxisCount();
    for (int e = 0; e < count; ++e)
        if (ExternalAxisInVelocityMode(e))
            GetModbusExternalVelocity(e, m_RobotState.setpointJointVel[6 + static_cast<std::size_t>(e)]);
}

void RobotMaster::JogPlatform()
{
    if (!m_PlatformKinematic)
        return;
    const std::array<float, 9> jog = GetJogValues();
    m_PlatformKinematic->JogPlatform(jog[0], jog[1], jog[2], m_Override.load());
}

} // namespace Zorvan
