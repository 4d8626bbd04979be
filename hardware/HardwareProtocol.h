#pragma once
// The abstract hardware protocol through which the robot master and the
// front ends reach the bus modules (motor axes, digital I/O modules, base
// board). Every protocol implements it: the QTX CAN protocol, the simulated
// hardware and the CANopen protocol.
//
// Module order: robot axes, external axes, tool (gripper) axes, platform
// (wheel) axes, then digital I/O modules. An axis index covers the four axis
// groups, a module index also the I/O modules. The aggregate queries report
// at most 16 modules.
//
// Threads. [tick] marks operations the control cycle calls every cycle:
// they are bounded, never block on a lock a front end can hold for long,
// do no I/O and, in steady state, allocate nothing (the robot master calls
// them in this order: SetJoints, GetJoints, IsLogActive/LogLastCmds,
// SendSync, GetErrorShort, GetErrorCodes, GetTemperatures, GetCurrents,
// GetReferenceStatus, SetDigitalOutputs, GetDigitalInputs). [setup] runs
// while the robot file and project are read or changed (Init, Add...,
// Remove...), [main loop] on the main loop, [front end] on the thread of a
// front end while the robot master holds its hardware-busy flag (the tick
// then skips the hardware exchange); these may block and log. The base
// class takes no lock: each protocol publishes its module lists as one
// snapshot (hardware/ModuleLists.h, with the helpers the protocols change
// their lists with), so look-ups and counts take no lock.
// Nothing is thrown into the control cycle.

#include "core/Clock.h"
#include "core/ExternalAxis.h"
#include "core/JointErrorCode.h"
#include "core/RobotState.h"
#include "hardware/HardwareModule.h"
#include "hardware/OperationModeSource.h"
#include "hardware/can/DeviceID.h"
#include "hardware/can/HardwareInterface.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Zorvan::Logging {
class CSVLogger;
enum class LogLevel : std::int32_t;
} // namespace Zorvan::Logging
namespace Zorvan::MobilePlatform {
class PlatformKinematic;
}

namespace Zorvan::Hardware {

class HardwareProtocol {
public:
    static constexpr unsigned MaxReportedModules = 16;
    static constexpr unsigned DigitalChannels = 64;
    // Slots of the robot state: A1..A6, E1..E3, 3 tool and 4 platform axes.
    static constexpr unsigned MaxRobotAxes = 6;
    static constexpr unsigned MaxExternalAxes = 3;
    static constexpr unsigned MaxToolAxes = 3;
    static constexpr unsigned MaxPlatformAxes = 4;
    // A module answers on its identifier + 1 to + 3, all standard.
    static constexpr int MaxModuleCanId = 2047 - 3;

    using ErrorTexts = std::array<std::string, MaxReportedModules>;
    using ErrorCodes = std::array<JointErrorCode, MaxReportedModules>;
    using ModuleCurrents = std::array<int, MaxReportedModules>;
    using ModuleTemperatures = std::array<float, MaxReportedModules>;
    using ReferenceFlags = std::array<bool, MaxReportedModules>;
    using DigitalValues = std::array<bool, DigitalChannels>;
    using ReferencingOffsets = std::array<int, 9>;
    // [bus reader, tick] hands a shutdown request of the hardware to the
    // application, which lies above the hardware layer and carries out the
    // ordered shutdown later on its main thread; the argument asks for the
    // project file to be saved. It must return at once: it never runs the
    // shutdown itself (that would run on the bus reader or the tick).
    using ShutdownHook = std::function<void(bool writeConfiguration)>;

    HardwareProtocol() = default;
    HardwareProtocol(const HardwareProtocol&) = delete;
    HardwareProtocol& operator=(const HardwareProtocol&) = delete;
    virtual ~HardwareProtocol();

    // [setup] The operation mode the tick and the bus reader ask: the robot
    // master installs its source; without one the mode is Normal.
    void SetOperationModeSource(OperationModeSource source) { m_OperationMode.Set(source); }

    // [tick] command log of the robot master's CSV logger.
    virtual void LogLastCmds(Logging::CSVLogger& logger);
    virtual void StartLogging() {}
    virtual void StopLogging() {}
    // [tick]
    virtual bool IsLogActive() { return false; }

    // [setup, main loop, front end] the bus interface (message dump, CAN bridge).
    virtual std::shared_ptr<IHardwareInterface> GetInterface() = 0;

    // [tick] look-ups; an index beyond the group throws std::out_of_range.
    // The base throws "external axes are not supported" (and likewise for
    // tool and platform axes) for the groups a protocol does not provide.
    virtual std::shared_ptr<AxisModule> GetRobotAxis(unsigned n) = 0;
    virtual std::shared_ptr<AxisModule> GetExternalAxis(unsigned n);
    virtual std::shared_ptr<AxisModule> GetToolAxis(unsigned n);
    virtual std::shared_ptr<AxisModule> GetPlatformAxis(unsigned n);
    virtual std::shared_ptr<DigitalIOModule> GetDigitalIOModule(unsigned n) = 0;
    // [tick] group lengths.
    virtual unsigned GetRobotAxisCount() const = 0;
    virtual unsigned GetExternalAxisCount() const { return 0; }
    virtual unsigned GetToolAxisCount() const { return 0; }
    virtual unsigned GetPlatformAxisCount() const { return 0; }
    virtual unsigned GetDigitalIOModuleCount() const { return 0; }
    // [setup] Input / output count of an I/O module whose configured count is negative.
    virtual int GetDigitalInputCntDefault() const { return 10; }
    virtual int GetDigitalOutputCntDefault() const { return 10; }

    // [setup] stores the names and reads the bus part of the robot file.
    virtual void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath);
    // [setup] module lists: an index inside the list replaces or updates
    // that module; the protocols define the rules for other indices.
    virtual void AddExternalJoint(const ExternalAxis& axis, int index);
    virtual void AddTool(const DeviceID& id, float gearScale, float gearZero, int index);
    virtual void AddPlatform(const std::shared_ptr<MobilePlatform::PlatformKinematic>& platform);
    virtual void AddDIOModule(const DeviceID& id, int inputCount, int outputCount, int index);
    virtual void RemoveExternalJoint(int index);
    virtual void RemoveTool(int index);
    virtual void RemoveDIOModule(int index);

    // [main loop] opens the bus and the modules; called while the
    // connection status is false.
    virtual void Connect() {}
    // [main loop, tick; the tick in a serious failure, also the destructor]
    // never waits for a bus driver's reader: the bus counts as lost at once
    // and the reader's end is finished by the next Connect (main loop) or
    // the interface's destruction.
    virtual void Disconnect() {}
    // [tick]
    virtual bool GetConnectionStatus() const = 0;

    // [tick, through GetErrorShort] a readable error text and a short code
    // ("NoError" when there is nothing to report); callers pass empty
    // strings. The base leaves both as they are.
    virtual void GetError(std::string& text, std::string& shortText);
    // [front end] per-module error texts (modules 0 to 15); entries without
    // a module keep their content.
    virtual void GetErrors(ErrorTexts& texts);
    // [tick] OR of the error bits of modules 0 to 15; 0 without modules.
    virtual int GetErrorCode();
    // [tick] error bits of modules 0 to 15; ModuleDead for entries without
    // a module.
    virtual void GetErrorCodes(ErrorCodes& codes);
    // [tick] axis currents truncated toward zero; 0 without an axis.
    virtual void GetCurrents(ModuleCurrents& currents);
    // [tick] board and motor temperatures; 0 without an axis.
    virtual void GetTemperatures(ModuleTemperatures& board, ModuleTemperatures& motor);
    // [any] Calls visit(j, module) for the first limit modules in
    // module order (robot, external, tool and platform axes, then I/O
    // modules when WithIO), taking each class's count once; a module
    // removed meanwhile throws std::out_of_range from its look-up.
    template <bool WithIO, typename Visit>
    void WalkModules(unsigned limit, Visit&& visit)
    {
        unsigned j = 0;
        auto walk = [&](unsigned count, auto get) {
            for (unsigned i = 0; i < count && j < limit; ++i, ++j)
                visit(j, *get(i));
        };
        walk(GetRobotAxisCount(), [this](unsigned i) { return GetRobotAxis(i); });
        walk(GetExternalAxisCount(), [this](unsigned i) { return GetExternalAxis(i); });
        walk(GetToolAxisCount(), [this](unsigned i) { return GetToolAxis(i); });
        walk(GetPlatformAxisCount(), [this](unsigned i) { return GetPlatformAxis(i); });
        if constexpr (WithIO)
            walk(GetDigitalIOModuleCount(), [this](unsigned i) { return GetDigitalIOModule(i); });
    }

    // [front end] blocking module operations.
    virtual void ResetError() {}
    virtual void AlignMotors() {}
    // Starts the axis's own referencing run; false (with the reason
    // logged) when the protocol refused to start it.
    virtual bool ReferenceSingleJoint(std::shared_ptr<AxisModule> axis);
    // [tick, front end] ends every referencing run in progress: the drives
    // stop their own motion and no axis is left marked as referencing; a
    // joint whose run was cut is not referenced. Bounded, never waits.
    virtual void EndReferencing();
    // [front end] references the joints of the referencing sequence
    // (config/ReferenceSequence.h: every joint where the project names
    // none) again, pauses 20 ms and resets the errors.
    virtual void ReferenceReset();
    virtual void EnableMotors(bool enable);
    // [tick, front end]
    virtual bool IsMotorsEnabled() { return false; }
    // [tick]
    virtual void SendSync() {}
    // [tick] The drives went unheard for a while (the cycle idled: another
    // master drove the bus, or it was let go) and may have been moved
    // meanwhile: their last reports are stale. No drive gets a position
    // until it has reported again, and then first the one it reported. The
    // base has no drives that move unheard.
    virtual void ForgetDriveReports() {}

    // [tick] the cycle's set-points (positions, velocities, outputs) and
    // the measured values written back into the state; SetJoints first.
    virtual void SetJoints(const DataTypes::RobotState& state);
    virtual void GetJoints(DataTypes::RobotState* state);

    // [front end]
    virtual void SetToZeroPos(std::shared_ptr<AxisModule> axis);
    virtual void SetPlatformJointsToZeroPos() {}
    virtual void RestartMotorController(std::shared_ptr<AxisModule> axis);
    virtual void RestartModules() {}
    virtual void SendShutDownSerial() {}

    // [tick]
    virtual float GetSupplyVoltage() { return static_cast<float>(m_SupplyVoltage); }
    virtual float GetFrequency() { return 0; }
    // [tick] the 64 digital outputs and inputs of the robot state; a
    // module's place is its first output / input index.
    virtual void SetDigitalOutputs(const DigitalValues& outputs) = 0;
    virtual void GetDigitalInputs(DigitalValues& inputs) const = 0;
    virtual bool GetZeroContact(int index);
    virtual bool GetCalibFlag(int index);
    // [front end] referencing offsets in encoder ticks; unsupported in the
    // base (ERROR line, false).
    virtual bool GetReferencingOffsets(ReferencingOffsets& offsets);
    virtual bool SetReferencingOffset(std::shared_ptr<AxisModule> axis, int offset);

    // --- Non-virtual, built on the accessors above ---

    // [tick] robot + external + tool + platform axes.
    unsigned GetAllAxisCount() const;
    // [tick] axis n in module order; beyond all axes std::out_of_range
    // "axis index out of range".
    std::shared_ptr<AxisModule> GetAxis(unsigned n);
    // [tick] module n in module order (axes, then I/O modules); beyond all
    // modules std::out_of_range "axis index out of range".
    std::shared_ptr<HardwareModule> GetModule(unsigned n);
    // [tick] the short text of GetError. An exception of GetError is logged
    // (once per text) and the previous short text returned.
    std::string GetErrorShort();
    // [tick] the same into the caller's buffers (storage reused, so a
    // steady state allocates nothing); scratch receives the long text.
    void GetErrorShort(std::string& shortText, std::string& scratch);
    // [tick, front end while the exchange is held off] Settles the one
    // belief of whether each axis follows the master: what its state says
    // now (AxisModule::JudgeFollowing, ReportCurrent) becomes what the
    // robot master and the next exchange read. The robot master settles it
    // before each exchange (GetJointFollowing), so a frame the bus reader
    // took meanwhile changes nothing of that exchange; an exchange without
    // it settles itself, and each settles again once its replies are read;
    // an operation that changes it (enable, reset, a referencing's start or
    // end) settles it at once. Never the bus reader.
    void SettleFollowing();
    // [tick, front end] Settled now for the next exchange, per joint slot
    // (robot axes from 0, external axes from 6): the belief, whether the
    // report is current, how far its report may stand from its command at
    // rest (AxisModule::FollowingSlack), and where a held one is held (it
    // is sent that; a report may glitch); a slot without an axis follows,
    // heard.
    struct JointBelief {
        AxisModule::Following following = AxisModule::Following::Follows;
        bool heard = true;
        bool fresh = true;
        double slack = 0.0;
        double heldAt = 0.0;
        // Held where its drive stands, as a drive heard of late says.
        bool Held() const { return heard && following == AxisModule::Following::Held; }
    };
    using JointBeliefs = std::array<JointBelief, 9>;
    using JointFlags = std::array<bool, 9>;
    void GetJointFollowing(JointBeliefs& beliefs);
    // [tick] The same, only whether each follows (true for a slot without
    // an axis).
    using FollowingJoints = JointFlags;
    void GetFollowingJoints(FollowingJoints& follows);
    // [tick] Per joint slot, whether its axis is on a referencing run of
    // its own (m_Referencing); false for a slot without an axis.
    void GetReferencingJoints(JointFlags& referencing);
    // [tick] every robot and external axis referenced (true without any).
    bool IsReferenced();
    // [tick] any axis referencing.
    bool IsReferencing();
    // [tick] the referenced flags of the robot, then the external axes
    // (at most 16 entries; later entries keep their content); all is false
    // when any of them is not referenced.
    void GetReferenceStatus(ReferenceFlags& flags, bool& all);

    // [setup] installs (or, with an empty function, removes) the shutdown hook.
    void SetShutdownHook(ShutdownHook hook);

    std::string m_RobotName;
    std::string m_RobotType;
    int m_SupplyVoltage = 0; // unit of the protocol (QTX: as sent by the main I/O module)
    int m_LowSupplyThreshold = 0; // 1 or less: no check
    int m_TotalCurrent = 0;
    int m_EStopState = 0; // bit 0 and bit 1 of the supply state
    bool m_AllAligned = false;
    bool m_AllReferenced = false;
    bool m_AllReady = false;
    bool m_ReferencingMandatory = true;
    // [tick] Start of the command recording: the robot master sets it to the
    // cycle's start when it opens the serial-message log; LogLastCmds counts
    // its rows' times from it.
    SteadyTime m_LogStartTime{};

protected:
    // [tick] Around a protocol's exchange: before it, the belief as the
    // robot master settled it for this exchange (settled here when it did
    // not); after the replies, settled again, for those who look between
    // exchanges.
    void SettleBeforeExchange();
    void SettleAfterExchange();
    // [tick, front end] Whether the axis, its report current, answered at
    // the last exchange or the one before (a silent one's last report may
    // be a glitch it never corrected); without a count of its own, true.
    virtual bool ReportFresh(const AxisModule&) const { return true; }
    // [tick, bus reader] The mode the robot master tells.
    operationMode OperationMode() const { return m_OperationMode.Get(); }
    // Number of modules (axes and I/O modules) the aggregates walk.
    unsigned ReportedModuleCount();

    // For a protocol whose modules ask for the system to shut down (on the
    // bus reader or the tick): hands the request to the installed hook, or
    // logs a warning when there is none. The hook's exceptions are logged.
    void RequestSystemShutdown(bool writeConfiguration);

private:
    // Per joint slot (robot axes from 0, external axes from 6): of(axis);
    // withoutAxis for a slot without one.
    template <typename Of>
    void GetJointFlags(JointFlags& flags, bool withoutAxis, Of of);
    // take(slot, axis) for every robot and external axis' joint slot; the
    // axis is null when it went between the count and the look-up.
    template <typename Take>
    void ForEachJointAxis(Take take);

    OperationModeInput m_OperationMode;
    // The robot master settled the belief for the next exchange.
    std::atomic<bool> m_FollowingSettled{false};
    std::mutex m_ShutdownHookMutex;
    ShutdownHook m_ShutdownHook;

    std::mutex m_ErrorShortMutex; // GetErrorShort may come from several threads
    std::string m_LastShortError; // the last short text GetError delivered
    std::string m_LastErrorFailure; // text of the last exception logged
};

} // namespace Zorvan::Hardware
