#pragma once
// The hardware protocol for CANopen drives (CiA 402, robot joints and
// external axes) and I/O modules (CiA 401) on one CAN bus: the module
// registry (robot axes from the robot file, external axes and I/O modules
// from the project, and the map from node id to module), the robot file's
// bus section, and the receive hook that routes every frame to its
// module's decoders. The SDO client lives inside.
//
// Threads (tags of hardware/HardwareProtocol.h):
// - [setup] Init, the add and remove operations: serialised by m_Mutex
//   (recursive; the connect and set-up sequences hold it too). They build
//   a new snapshot of the module lists and the id map and publish it.
// - [tick], [front end]: the accessors and counts read the current
//   snapshot without a lock (ModuleSnapshot).
// - [bus reader] ReceiveCallback: the same snapshot, no lock; it writes
//   module fields (atomics) and the receive time.
// The constructor installs the receive hook, the destructor clears it
// (waiting for a running call) unless another protocol has installed its own
// since, so the reader never calls a destroyed protocol.

#include "core/Clock.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/ModuleLists.h"
#include "hardware/can/CanInterface.h"
#include "hardware/canopen/AxisModuleCanOpen.h"
#include "hardware/canopen/DigitalIOModuleCanOpen.h"
#include "hardware/canopen/HardwareProtocolCANopenPDO.h"
#include "hardware/canopen/HardwareProtocolCANopenSDO.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace Zorvan::Configuration {
class ConfigFile;
}

namespace Zorvan::Hardware {

class HardwareProtocolCANopen : public HardwareProtocol {
public:
    static constexpr unsigned NodeCount = 128; // node ids 0..127, 1..127 valid
    static constexpr int MaxIOCount = 64;
    // The drives' interpolation period (0x60C2:1) is one byte of ms.
    static constexpr int MaxCycleTimeMs = 255;

    // The module lists and the node-id map as one immutable snapshot.
    struct Modules : ModuleListsOf<AxisModuleCanOpen, DigitalIOModuleCanOpen> {
        std::array<std::shared_ptr<CanOpenModule>, NodeCount> m_IdMap{};
    };
    // Every pause of the protocol's sequences goes through this (tests
    // advance a fake clock instead of sleeping).
    using WaitFunction = std::function<void(std::chrono::nanoseconds)>;

    // A null interface throws std::invalid_argument. Installs the receive
    // hook.
    HardwareProtocolCANopen(std::shared_ptr<CANInterface> interface, AxisModuleCanOpen::CANopenProfile profile);
    // Clears the receive hook (waiting for a running call) before anything
    // else goes, when the hook is still this protocol's.
    ~HardwareProtocolCANopen() override;

    AxisModuleCanOpen::CANopenProfile GetProfile() const { return m_Profile; }

    // [setup] time source and pauses (core/Clock.h); the steady clock and a
    // real sleep unless a test replaces them.
    void SetClock(ClockFunction clock);
    void SetWaitFunction(WaitFunction wait);
    // [any]
    SteadyTime Now() const { return ClockNow(m_Clock); }

    // [setup] stores the names, then reads the robot file's bus section.
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath) override;
    void ReadConfigFile(const std::string& robotFilePath);
    // The bus section of a loaded robot file (also for the fuzz target).
    void ReadConfig(const tinyxml2::XMLDocument& document);

    std::shared_ptr<IHardwareInterface> GetInterface() override;

    // [tick] look-ups: an index beyond the list throws std::out_of_range
    // "tried to access invalid ... number: vector::_M_range_check: ...".
    std::shared_ptr<AxisModule> GetRobotAxis(unsigned n) override;
    std::shared_ptr<AxisModule> GetExternalAxis(unsigned n) override;
    std::shared_ptr<DigitalIOModule> GetDigitalIOModule(unsigned n) override;
    unsigned GetRobotAxisCount() const override;
    unsigned GetExternalAxisCount() const override;
    unsigned GetDigitalIOModuleCount() const override;
    static constexpr int DigitalCntDefault = 10;
    int GetDigitalInputCntDefault() const override { return DigitalCntDefault; }
    int GetDigitalOutputCntDefault() const override { return DigitalCntDefault; }
    // [any] the current snapshot.
    std::shared_ptr<const Modules> GetModules() const { return m_Modules.Get(); }

    // [setup] registry changes; each switches the motors off first when
    // they are on, and rebuilds the id map.
    void AddExternalJoint(const ExternalAxis& axis, int n) override;
    void AddDIOModule(const DeviceID& id, int inputs, int outputs, int n) override;
    void RemoveExternalJoint(int n) override;
    void RemoveDIOModule(int n) override;
    // [setup] no tool (gripper) or platform (wheel) axes on this bus: each
    // is refused with an error naming it, and none is added.
    void AddTool(const DeviceID& id, float gearScale, float gearZero, int index) override;
    void AddPlatform(const std::shared_ptr<MobilePlatform::PlatformKinematic>& platform) override;
    // [setup] renumbers the I/O channels and rebuilds the id map of the
    // current lists.
    void ReconfigureDIONumbers();
    void UpdateIdMap();

    // [tick, front end] every axis enabled (false without axes).
    bool IsMotorsEnabled() override;

    // The CiA 402 power states a sequence walks through.
    enum ControlWordStatus : int {
        fault = 0,
        quick_stop_active = 1,
        switch_on_disabled = 2,
        ready_to_switch_on = 3,
        switched_on = 4,
        operation_enabled = 5,
    };
    // "fault" ... "operation_enabled"; "unknown" for other values.
    static std::string ControlWordStatusToString(ControlWordStatus status);
    // The whole text, case-sensitively; anything but the five other names
    // (also "fault_reaction_active", "na", "") reads as fault.
    static ControlWordStatus ControlWordStringToStatus(const std::string& text);

    // [front end] the controlword sequences (each write stores the drive's
    // controlword copy); nothing waits for the drive, fixed pauses stand in.
    void SendControlWord(const std::shared_ptr<AxisModuleCanOpen>& drive, unsigned value);
    bool SetControlWordApplyState(const std::shared_ptr<AxisModuleCanOpen>& drive, ControlWordStatus from,
                                  ControlWordStatus to);
    void SetControlWord(const std::shared_ptr<AxisModuleCanOpen>& drive, ControlWordStatus target);
    // [front end] on: every drive to operation_enabled, except a held one
    // (AxisModuleCanOpen::IsHeld: ERROR line, left as it is); off: every
    // drive to switched_on (0x00 in the IPO case of the transition table).
    void EnableMotors(bool enable) override;
    void DisableIfEnabled(const std::string& message);
    // [front end] halt of the velocity drives, profiles and positions asked,
    // set-points to the actual positions, then the operating-mode set-up;
    // drives that were enabled are enabled again, except a drive that
    // restarted: it gets its whole configuration (RestoreConfiguration,
    // then its PDOs and mode) and waits for an enable. A restarted I/O
    // module gets its configuration and PDOs again.
    void ResetError() override;

    // [setup, front end] operating-mode set-up of every drive under
    // m_Mutex (keepEnabled: enable them all; otherwise drives whose
    // controlword copy enables operation are enabled again), then their
    // profiles asked; and of the I/O modules (byte counts, PDOs once).
    void InitProfileMotors(bool keepEnabled);
    void InitProfileIO();
    // One drive (the caller holds m_Mutex): the state transition, decided
    // on the statusword the drive answers first, then the mode set-up; a
    // drive that left NMT operational is started again and no longer held;
    // what it sent before the start holds it no more (NmtLeft).
    void InitProfile(const std::shared_ptr<AxisModuleCanOpen>& drive, bool keepEnabled);
    // Asks for the drive's statusword and waits (1 ms steps) until its answer
    // is decoded, at most StatusWordWait; false when none came.
    bool RefreshStatusWord(const std::shared_ptr<AxisModuleCanOpen>& drive);
    static constexpr std::chrono::milliseconds StatusWordWait{20};
    // The same for the position actual value (0x6064).
    bool RefreshPosition(const std::shared_ptr<AxisModuleCanOpen>& drive);
    // [front end] A drive about to take set-points again starts from where
    // it stands: its position asked afresh, its target set there and written
    // as the profile takes it (IPO: interpolation buffer cleared, then
    // 0x60C1:1; CSP and Position: 0x607A; Velocity and CSV: 0x60FF = 0;
    // homing: nothing), and a position drive held there by the cycle until
    // the commanded position starts there (AxisModule::m_StartHold). Every
    // transition into operation_enabled and the error reset run it.
    void StartFromActual(const std::shared_ptr<AxisModuleCanOpen>& drive, AxisModuleCanOpen::CANopenProfile profile);
    void InitJointForProfilePositionMode(const std::shared_ptr<AxisModuleCanOpen>& drive);
    void InitJointForInterpolatedPositionMode(const std::shared_ptr<AxisModuleCanOpen>& drive);
    void InitJointForCyclicSynchronousPosition(const std::shared_ptr<AxisModuleCanOpen>& drive);
    void InitJointForProfileVelocityMode(const std::shared_ptr<AxisModuleCanOpen>& drive);
    void InitJointForCyclicSynchronousVelocity(const std::shared_ptr<AxisModuleCanOpen>& drive);
    void InitJointForHoming(const std::shared_ptr<AxisModuleCanOpen>& drive);
    void InitJointForHomingSetToZero(const std::shared_ptr<AxisModuleCanOpen>& drive);
    // The objects InitJointForHoming writes, in order (the mode, 0x6060 =
    // 6, last), into out; their number.
    struct HomingWrite {
        int index;
        int subIndex;
        std::uint32_t value;
    };
    static constexpr std::size_t MaxHomingWrites = 8;
    static std::size_t HomingWrites(const AxisModuleCanOpen& drive, std::array<HomingWrite, MaxHomingWrites>& out);
    // Its first part: the log line, the target profile, the homing bits.
    void BeginHomingSetUp(AxisModuleCanOpen& drive);
    // The three transmit PDOs; the number of downloads sent.
    unsigned InitTPDOs(const std::shared_ptr<AxisModuleCanOpen>& drive);
    // 0x6060 = mode, remembered as the mode the drive must report.
    void WriteModeOfOperation(const std::shared_ptr<AxisModuleCanOpen>& drive, std::uint8_t mode);
    void InitDigitalIO(const std::shared_ptr<DigitalIOModuleCanOpen>& module);

    // [front end, tick] referencing by the drive's own homing. The start
    // waits for nothing: it marks the drive referencing and the cycle walks
    // its homing start (AxisModuleCanOpen::HomingStep), one step a cycle as
    // the drive reports and the pauses pass; the other drives take their
    // set-points meanwhile. Refused (WARN, false) while the bus is closed
    // or the drive is silent, held, in fault or quick stop.
    bool ReferenceSingleJoint(std::shared_ptr<AxisModule> axis) override;
    // [tick, front end] every homing start and run ends: no axis is left
    // referencing, a cut one is not referenced; a drive that was enabled
    // for its homing is halted with the homing start bit cleared (0x10F:
    // it brakes by its homing deceleration and stands, enabled, in homing
    // mode, until the error reset sets its mode up again). The flags go at
    // once; the controlwords under m_Mutex, taken only if free (else the
    // next cycle sends them). Waits for nothing.
    void EndReferencing() override;
    void SetToZeroPos(std::shared_ptr<AxisModule> axis) override;
    void ReferenceReset() override;
    // A step of a homing start that waits for the drive waits this long at
    // most; then the start fails (as does a run that shows no progress).
    static constexpr std::chrono::nanoseconds HomingStepLimit{1'000'000'000};
    // The pause between the enable and the homing start bit (the drive's
    // power stage settles).
    static constexpr std::chrono::nanoseconds HomingSettle{500'000'000};
    // [tick] clears the referencing flags of referenced axes and logs when
    // the whole robot becomes referenced or stops being so.
    void CheckHomingFinished();
    bool AllReferenced() const { return m_AllReferencedFlag.load(); }

    // [tick, front end] velocity drives halted (controlword bit 8, 0x60FF 0).
    void HaltVelocityModeJoints();
    // [any] requests of 0x6061 (5 ms after each) and 0x6064 of every drive.
    void RequestActualProfiles();
    void RequestPosition();

    // The NMT command specifiers (first byte of the NMT frame).
    enum NMTFunction : std::uint8_t {
        ENTER_OPERATIONAL = 1,
        ENTER_STOP = 2,
        ENTER_PREOPERATIONAL = 0x80,
        RESET_NODE = 0x81,
        RESET_COMMUNICATION = 0x82,
    };
    // "ENTER_OPERATIONAL" ... ; "UNKNOWN" for any other value.
    static const char* NMTFunctionText(std::uint8_t command);
    // [main loop, setup] the NMT frame for one node (0: all nodes), then a
    // 50 ms pause.
    void SendNMT(CanId node, std::uint8_t command);

    // [main loop] opens the bus and brings every node up (identification,
    // parameter file, start, profile set-up), holding m_Mutex throughout:
    // the cycle skips its exchange meanwhile. Nothing waits for answers:
    // fixed pauses give the nodes their time.
    void Connect() override;
    // [main loop, tick; also the destructor] closes an open interface; no NMT frame.
    void Disconnect() override;
    // [any] whether the interface is open (nothing about the nodes).
    bool GetConnectionStatus() const override { return m_Interface->IsConnected(); }

    // [setup] the statusword (0x6041) and controlword (0x6040) of every
    // CANopen axis in axis order, 3 ms after each request.
    void RequestStatusWord();
    void RequestControlWord();

    // [main loop, in Connect] writes the robot type's parameter file into
    // the nodes, mirrors the homing and limit values into the axis records
    // and reads those values back from every drive.
    void InitCANopenParameterFile(const std::string& robotType);
    // The entries of a loaded parameter document (also for the fuzz
    // target); false without the root element (then no read-back follows).
    bool ApplyCANopenParameters(const tinyxml2::XMLDocument& document);
    // The read-back of the homing and limit values of every drive.
    void ReadBackCANopenParameters();
    // Each drive's heartbeat period, written at every connect (ms).
    static constexpr int HeartbeatPeriodMs = 1000;
    // [setup, front end; m_Mutex held] a node that restarted, or that
    // missed its start-up, gets the configuration the connect gave it
    // again: the heartbeat (drives), the identification it lacks and the
    // entries of the parameter file for its node, as read at the connect.
    // Its PDOs and mode follow in its set-up. A start-up missed counts as
    // made up only once the node confirmed these writes.
    void RestoreConfiguration(CanOpenModule& module);

    // [tick] the cycle's exchange; skipped at once while a sequence holds
    // m_Mutex or the bus is closed. SetJoints: the watchdogs, the statusword
    // poll (SDO mode), the set-points of every drive that is ready (none to
    // one that is not; velocity drives halted while one is not), the
    // outputs of every I/O module and the staggered status
    // requests. The only pauses are the robot file's SyncGapMS and GapMS and,
    // in SDO mode, a Position drive's 1 ms, through the wait function;
    // nothing allocates.
    void SetJoints(const DataTypes::RobotState& state) override;
    // [tick] the readings the bus reader decoded into the records' plain
    // fields, and the actual joints into the state.
    void GetJoints(DataTypes::RobotState* state) override;
    // [tick] SYNC (0x080, no data), unless a sequence holds m_Mutex; counted.
    void SendSync() override;
    // [tick] every drive's reports stale (AxisModuleCanOpen::m_ReportsStale):
    // it takes no set-point until it has reported a position again, then
    // first that one (TakeCommand).
    void ForgetDriveReports() override;
    // [tick] the fixed decade map: I/O module m owns outputs 20 + 10m to
    // 29 + 10m and inputs 20 + 10m to 27 + 10m (the fifth 60 to 63).
    void SetDigitalOutputs(const DigitalValues& outputs) override;
    void GetDigitalInputs(DigitalValues& inputs) const override;

    // [tick, any] status requests (one SDO upload per drive each; answers
    // come later on the bus reader).
    void RequestTemperatures();
    void RequestCurrents();
    void RequestErrorsErrorCount();
    void RequestErrorsErrorRegister();
    // [tick] supply voltage asked (SDO mode) and the protocol's supply
    // voltage (mV) = the mean of the drives' voltages above 0.1 V.
    void ReadVoltagePower();
    // [tick] the busy-wait of GapMS after each drive and module.
    void WaitCycleGap();

    // [tick, front end] the error code of a drive from its target profile,
    // statusword and error register.
    JointErrorCode TranslateJointErrorCode(const std::shared_ptr<const AxisModuleCanOpen>& drive) const;
    void GetErrorCodes(ErrorCodes& codes) override;
    // [tick] the worst drive's state ("not connected", "not inited",
    // "homing", ...); reuses the callers' storage.
    void GetError(std::string& text, std::string& shortText) override;
    // Cycles after which the staggered status requests start over.
    static constexpr int RequestCycleLength = 120;
    // Ticks without a frame older than this count towards a disconnect, and
    // an I/O module's last transmit PDO (SDO mode: a drive's last SDO
    // answer) older than this is dead.
    static constexpr std::chrono::nanoseconds SilenceLimit{2'000'000'000};
    static constexpr int TimeoutCycles = 100;
    // PDO mode: SYNCs in a row without a drive's first transmit PDO after
    // which it is dead (the robot file's PDOTimeoutSyncs).
    static constexpr int DefaultPdoTimeoutSyncs = 5;

    // [bus reader] the receive hook: alien-master check, then the frame to
    // its module's decoder; true when a registered module's frame was
    // handled.
    bool ReceiveCallback(const CanMessage& frame);

    // [any] settings of the robot file.
    bool UsesPDOs() const { return m_UsePDOs.load(); }
    bool AllowsAlienMessages() const { return m_AllowAlienMessages.load(); }
    int GetCycleTimeMs() const { return m_CycleTimeMS.load(); }
    float GetGapMs() const { return m_GapMS.load(); }
    float GetSyncGapMs() const { return m_SyncGapMS.load(); }
    int GetPdoTimeoutSyncs() const { return m_PdoTimeoutSyncs.load(); }
    // [any] SYNC frames sent.
    std::uint32_t GetSyncCount() const { return m_SyncCount.load(); }
    // [any] the stamp of the last frame of a registered module, and the
    // cycles the bus has been silent for.
    SteadyTime GetLastReceiveTime() const { return SteadyTime(SteadyTime::duration(m_LastReceiveTimeNs.load())); }
    int GetTimeoutCount() const { return m_TimeoutCount.load(); }

    HardwareProtocolCANopenSDO& SDO() { return m_SDO; }
    HardwareProtocolCANopenPDO& PDO() { return m_PDO; }

protected:
    // A drive answers every SYNC with its first transmit PDO: its report is
    // fresh when it answered the last SYNC or the one before (in SDO mode,
    // where it is polled in turn: when it is not silent).
    bool ReportFresh(const AxisModule& axis) const override;
    // [bus reader] a transmit PDO (function code 0x180 .. 0x480) of a
    // registered module in PDO mode.
    virtual void DecodeTransmitPDO(const std::shared_ptr<CanOpenModule>& module, int functionCode,
                                   const CanMessage& frame);
    // Every drive in axis order (the snapshot's lists).
    template <typename Fn>
    void ForEachDrive(Fn fn)
    {
        const auto modules = m_Modules.Get();
        for (const auto* list : {&modules->m_RobotAxes, &modules->m_ExternalAxes})
            for (const auto& axis : *list)
                if (axis->m_CanId.GetValue() > 0)
                    fn(axis);
    }
    // A pause of the protocol's sequences.
    void Wait(std::chrono::nanoseconds duration);
    // A short pause of the cycle: spins on the steady clock unless a wait
    // function is installed.
    void WaitBusy(std::chrono::nanoseconds duration);

    std::shared_ptr<CANInterface> m_Interface;
    AxisModuleCanOpen::CANopenProfile m_Profile;
    HardwareProtocolCANopenSDO m_SDO;
    HardwareProtocolCANopenPDO m_PDO;
    ModuleSnapshot<Modules> m_Modules;

    std::atomic<bool> m_UsePDOs{true};
    std::atomic<int> m_CycleTimeMS{20};
    std::atomic<float> m_GapMS{0};
    std::atomic<float> m_SyncGapMS{0};
    std::atomic<int> m_PdoTimeoutSyncs{DefaultPdoTimeoutSyncs};
    std::atomic<std::uint32_t> m_SyncCount{0};
    std::atomic<std::int64_t> m_LastReceiveTimeNs{0}; // steady-clock ticks
    std::atomic<int> m_TimeoutCount{0};
    bool m_Debug = false;
    std::atomic<bool> m_AllowAlienMessages{false};
    std::recursive_mutex m_Mutex;
    std::atomic<bool> m_AllReferencedFlag{true};

private:
    // ReadConfig's parts, in order; false after a serious failure. The
    // cycle time and the gaps; the PDO, SDO-timing and alien-message
    // options; the joints; the referencing setting.
    bool ReadBusTiming(const tinyxml2::XMLElement& bus, const Configuration::ConfigFile& file);
    void ReadBusOptions(const tinyxml2::XMLElement& bus);
    bool ReadJoints(const tinyxml2::XMLElement& bus, const Configuration::ConfigFile& file);
    void ReadReferencing(const tinyxml2::XMLElement& robot);
    // Asks the drive for one object (subindex 0) and waits (1 ms steps, at
    // most StatusWordWait) until the answer counter moves; false when not.
    bool AwaitAnswer(const std::shared_ptr<AxisModuleCanOpen>& drive, int index,
                     const std::atomic<std::uint32_t>& answers);
    // Waits (1 ms steps, at most StatusWordWait) until the module has
    // confirmed `writes` downloads since its count stood at `before`.
    bool AwaitConfirmations(const CanOpenModule& module, std::uint32_t before, unsigned writes);
    // A PDO set-up of `writes` downloads: marked set up when the module
    // confirmed them all, else an ERROR line (kind: "joint", "IO module").
    void ConfirmPdoSetUp(CanOpenModule& module, const char* kind, std::uint32_t before, unsigned writes);
    // [setup, m_Mutex held] the identification texts of a module that has
    // none (it missed the connect's requests), one character per request.
    void IdentifyAgain(CanOpenModule& module);
    // [tick] pieces of SetJoints.
    // The homing starts one step further where due; a referencing cut by
    // its drive (fault, quick stop, switched off, silent, NMT, mode, a
    // homing error or interruption, its mode set up again) or any drive's
    // fault while one references ends every referencing (EndReferencing).
    void AdvanceHomingStarts(const Modules& modules);
    void AdvanceHomingStart(const std::shared_ptr<AxisModuleCanOpen>& drive, SteadyTime now);
    void WatchHomingRuns(const Modules& modules);
    // A referencing that ended without its reference: the drive not
    // referenced, the reason logged, every other referencing ended.
    void CutReferencing(AxisModuleCanOpen& drive, const char* reason);
    // [m_Mutex held] the controlwords of an EndReferencing.
    void EndHomingRuns();
    std::atomic<bool> m_EndHomingRequested{false};
    void CheckTransmitWatchdog(const Modules& modules);
    void CheckBusWatchdog();
    // Every drive's command as its target (TakeCommand); false while one is
    // held where it was enabled (then no velocity drive takes a set-point).
    // everyDriveReady is cleared when a drive is not ready.
    bool TakeCommands(const Modules& modules, const DataTypes::RobotState& state, bool& everyDriveReady);
    // Enabled (as it last reported: a silent one may still hear), commanded
    // so, and in the profile the cycle sends for it; a position drive as
    // the one belief says (it follows, or it is held where it stands).
    bool DriveReady(const AxisModuleCanOpen& drive) const;
    // The commanded position of a drive as its target, unless the drive
    // was enabled at another position and the command has not come there
    // yet (then false: it holds there, and so does every drive). A drive
    // whose reports went stale is not ready and holds no other until its
    // next report; still enabled then, it is held where it reported it
    // stands, as one enabled there.
    bool TakeCommand(AxisModuleCanOpen& drive, AxisModule::ControlMode mode, float commanded);
    void SendSetPoint(const std::shared_ptr<AxisModuleCanOpen>& drive, unsigned index, unsigned robotAxes,
                      const DataTypes::RobotState& state);
    void SendPositionSetPoint(const std::shared_ptr<AxisModuleCanOpen>& drive, std::int32_t counts);
    void SendIpoSetPoint(const std::shared_ptr<AxisModuleCanOpen>& drive, std::int32_t counts);
    void SendOutputs(const std::shared_ptr<DigitalIOModuleCanOpen>& module);
    void PollStatus();
    // A controlword of the cycle (the copy updated, no pending re-arm touched).
    void WriteControlWord(AxisModuleCanOpen& drive, unsigned value);

    int m_RequestCycle = 0; // [tick]
    unsigned m_SdoAxisIndex = 0; // [tick]

    // Receive PDO 1 of a drive set-up (none for Position) and the pause
    // after it.
    struct ReceivePdo {
        bool used = false;
        std::uint32_t type = 0;
        std::uint32_t mapping = 0;
        std::chrono::milliseconds pause{0};
    };
    // Once per drive with PDOs: pre-operational, transmit PDOs, receive
    // PDO, start.
    void SetUpDrivePdos(const std::shared_ptr<AxisModuleCanOpen>& drive, const ReceivePdo& receive);
    // A drive's mode set-up: line, PDOs, the saved homing objects back,
    // the mode objects, the target profile.
    void SetUpMode(const std::shared_ptr<AxisModuleCanOpen>& drive, const char* mode, const ReceivePdo& receive,
                   AxisModuleCanOpen::CANopenProfile profile, const std::function<void()>& modeObjects);

    // Publishes changed lists with a rebuilt id map.
    void PublishWithIdMap(std::shared_ptr<Modules> modules);
    static void BuildIdMap(Modules& modules);
    static void NumberIOChannels(const Modules& modules);
    void DisableMotorsForChange();
    // True when the frame is one only another master sends (then the
    // operation is stopped).
    bool CheckAlien(int id);

    ClockFunction m_Clock;
    WaitFunction m_Wait;

    // The parameter file's valid entries as the last connect wrote them
    // (under m_Mutex).
    struct ParameterEntry {
        int node;
        int index;
        int subIndex;
        int size;
        std::uint32_t value;
        std::string name;
    };
    std::vector<ParameterEntry> m_ParameterEntries;
    void LogParameter(const char* prefix, const ParameterEntry& entry);
};

} // namespace Zorvan::Hardware
