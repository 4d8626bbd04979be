#pragma once
// Records of the bus modules a hardware protocol drives: HardwareModule
// (error bits and text), AxisModule (a motor axis), DigitalIOModule (a
// digital I/O module), and CanModule, the second base of every protocol's
// record classes, which carries the module's CAN identifier. Protocols
// derive their records from CanModule (or a subclass) and one of
// AxisModule / DigitalIOModule, in that order; other subsystems hold the
// records as AxisModule, DigitalIOModule or HardwareModule and cross-cast
// (dynamic_cast) to CanModule or the protocol's class to reach the rest.
//
// Threads: the protocol writes the records on the tick, on the bus reader
// and in blocking operations on front ends; the robot master and the
// servers read them. Fields that cross threads while the tick runs (error
// bits and text, control mode, the referencing and readiness flags) are
// atomic or locked; the numeric readings are written by the tick (or by a
// blocking operation while the tick skips the hardware) and read on it.

#include "core/JointErrorCode.h"
#include "hardware/StartHold.h"
#include "hardware/can/DeviceID.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace Zorvan::Hardware {

// A module's error text: fixed storage (writing it on the tick never
// allocates) under a short lock (a reader never sees half a text). Texts
// longer than Capacity are cut.
class ModuleErrorText {
public:
    static constexpr std::size_t Capacity = 63;

    ModuleErrorText(std::string_view text = "na") { Set(text); }
    ModuleErrorText(const ModuleErrorText&) = delete;
    ModuleErrorText& operator=(const ModuleErrorText&) = delete;
    ModuleErrorText& operator=(std::string_view text)
    {
        Set(text);
        return *this;
    }

    void Set(std::string_view text);
    std::string Get() const;
    // Copies into out, reusing its storage.
    void CopyTo(std::string& out) const;
    bool operator==(std::string_view text) const;

private:
    mutable std::mutex m_Mutex;
    char m_Text[Capacity + 1] = {};
    std::size_t m_Length = 0;
};

class HardwareModule {
public:
    HardwareModule() = default;
    HardwareModule(const HardwareModule&) = delete;
    HardwareModule& operator=(const HardwareModule&) = delete;
    virtual ~HardwareModule();

    // [any] True when no error bit is set.
    virtual bool is_enabled() const;

    // Current error bits; ModuleDead until the module has reported (the
    // creating protocol may start with another value).
    std::atomic<JointErrorCode> m_ErrorCode{JointErrorCode::ModuleDead};
    ModuleErrorText m_ErrorText{"na"};
};

class AxisModule : public HardwareModule {
public:
    // How the cycle sends set-points for the axis.
    enum ControlMode : int {
        Position = 0,
        Torque = 1,
        ZeroTorque = 2, // hand guiding, set and reset by the robot master
        Velocity = 3,
    };

    // Positions in degrees (rotary) or millimetres (linear).
    std::atomic<ControlMode> m_ControlMode{Position};
    double m_TargetPosition = 0; // last commanded position
    double m_TargetVelocity = 0; // commanded velocity (clamped, override applied)
    double m_ActualPosition = 0; // (encoder ticks - m_GearZero) / m_GearScale
    double m_MaxVelocity = 0; // limit of a velocity-mode axis
    double m_Current = 0; // m_CurrentZero + m_CurrentScale * raw
    double m_CurrentScale = 1.0;
    double m_CurrentZero = 0;
    double m_SupplyVoltage = 0; // measured by the module (CANopen)
    double m_TemperatureBoard = 0; // degrees Celsius
    double m_TemperatureMotor = 0;
    double m_GearScale = 0; // encoder ticks per degree or millimetre
    double m_GearZero = 0; // encoder ticks at position 0
    std::atomic<bool> m_Referenced{false};
    std::atomic<bool> m_Aligned{false}; // motor commutation aligned
    std::atomic<bool> m_Referencing{false}; // referencing in progress
    std::atomic<bool> m_Ready{false}; // module reports ready
    bool m_CheckReady = false; // a not-ready module reports NotReady
    // Where a position axis enabled again starts from (see StartHold).
    StartHold m_StartHold;
    // [bus reader counts, any reads] restarts of the module while it was
    // running (power loss, a restart of its controller) that the protocol
    // saw: whatever it was commanded before is stale.
    std::atomic<std::uint32_t> m_Restarts{0};

    // Whether the axis follows the master: one belief, which its protocol
    // settles (HardwareProtocol::SettleFollowing) before every exchange and
    // which both the protocol's frames and the robot master read.
    enum class Following : std::uint8_t {
        Follows, // it takes the position set-points it is sent now
        // Enabled, held where it stands (m_StartHold) until the command
        // comes there: sent that position, the master's command follows
        // its report.
        Held,
        // On a run of its own (referencing, homing): sent no position, the
        // master's command follows its report.
        ByItself,
        // It takes none (switched off, in fault, restarted, never heard, a
        // reset unanswered, not in position mode): sent at most where it
        // stands.
        No,
    };
    // [tick; written only by SettleFollowing] the belief as last settled,
    // and whether its report then was current (it had answered since it was
    // last unheard: a silent drive's last report is stale).
    std::atomic<Following> m_Following{Following::No};
    std::atomic<bool> m_Heard{false};
    // [tick; written only by SettleFollowing] and it answered at the last
    // exchange or the one before (HardwareProtocol::ReportFresh): its
    // report tells where it stands now, not where it stood before it fell
    // silent.
    std::atomic<bool> m_Fresh{false};
    // [tick, front end] What the axis' state says now; its protocol's rules
    // (the base: a position axis on its run goes by itself, one without an
    // error bit follows).
    virtual Following JudgeFollowing() const;
    // [tick, front end] Whether its last report is current.
    virtual bool ReportCurrent() const;
    // [tick] How far its report may stand from its command at rest, beyond
    // its lag (in joint units): 0, or what its protocol adds to the
    // command (QTX: the gear play it compensates).
    virtual double FollowingSlack() const { return 0.0; }
    // [tick] It follows, as the belief was last settled: a protocol sends
    // no set-point to one that does not (at most where it stands), and the
    // robot master's set-point monitor takes where it stands, at rest, as
    // the basis of its next set-point.
    bool FollowsSetPoints() const { return m_Following.load() == Following::Follows; }

    // A velocity set-point: limited to +-m_MaxVelocity (0 without a limit
    // set), scaled by the override in percent, stored as m_TargetVelocity
    // and returned; a NaN velocity or override gives 0 (no motion).
    double SetTargetVelocity(double velocity, double overridePercent);

    // The stored referencing offset in encoder ticks, under its own lock.
    void ResetReferencingOffset();
    void SetReferencingOffset(int offset);
    bool IsReferencingOffsetSet() const;
    int GetReferencingOffset() const;

private:
    mutable std::shared_mutex m_ReferencingOffsetLock;
    int m_ReferencingOffset = 0;
    bool m_ReferencingOffsetSet = false;
};

class DigitalIOModule : public HardwareModule {
public:
    // Index of the first input / output in the robot state's 64-entry
    // arrays; the protocols give the j-th module of their list 20 + 10 j.
    // Atomic: renumbering writes them while other threads read them.
    std::atomic<int> m_FirstInputIndex{0};
    std::atomic<int> m_FirstOutputIndex{0};
    int m_InputCount = 0; // not negative
    int m_OutputCount = 0;
};

class CanModule {
public:
    CanModule() = default;
    explicit CanModule(CanId id) : m_CanId(id) {}
    CanModule(const CanModule&) = delete;
    CanModule& operator=(const CanModule&) = delete;
    virtual ~CanModule();

    CanId m_CanId;
};

} // namespace Zorvan::Hardware
