#pragma once
// The hardware protocol of the maker's QTX modules (motor axes, digital I/O
// modules, base board, gripper) over classic CAN, generations 2 and 3
// ("QTXCANV2" and "QTXCANV3" in the robot file).
//
// The sources are split by concern:
//   HardwareProtocolQTXCANV2.cpp            construction, clock, look-ups
//   HardwareProtocolQTXCANV2Config.cpp      the robot file's bus section
//   HardwareProtocolQTXCANV2Lists.cpp       adding and removing modules
//   HardwareProtocolQTXCANV2Connection.cpp  connect, ping, start-up frames
//   HardwareProtocolQTXCANV2Receive.cpp     the bus reader's receive hook, the
//                                           shutdown request
//   HardwareProtocolQTXCANV2Errors.cpp      error frames, error texts, GetError
//   HardwareProtocolQTXCANV2Cycle.cpp       the cyclic set-point frames
//   HardwareProtocolQTXCANV2Replies.cpp     replies and state read-back
//   HardwareProtocolQTXCANV2Enable.cpp      module commands: enable, reset,
//                                           align, restart, light
//   HardwareProtocolQTXCANV2Referencing.cpp referencing, zero position,
//                                           referencing offsets, absolute encoders
//
// Frames: a module with CAN identifier id takes its commands on id,
// answers the cyclic frame on id + 1, sends error frames on id + 2 and its
// temperatures on id + 3; the main board reports on identifier 6. Replies
// are never awaited: the tick reads the newest frame of the interface's
// last-message table and accepts it up to an age of 2 s, and a module
// without a new one for SilentCycles cycles as dead. What each axis is sent
// goes by the one belief of whether it follows (AxisModule::Following,
// settled before each exchange): an axis that does not follow set-points
// is sent where it stands, and enabled it is held there until the command
// starts there (StandingTarget, HeldTarget).
//
// Threads. The module lists (robot, external, tool, platform axes, I/O
// modules, base module) are published together as one immutable snapshot
// (hardware/ModuleLists.h): set-up operations build a new snapshot under the
// recursive m_Mutex and publish it; readers (the tick, the bus reader, front
// ends) load the current snapshot without a lock and walk their copy
// without further locking. Blocking operations (configuration changes,
// enabling, connecting) hold m_Mutex; the tick's SetJoints only tries it
// and skips the cycle while it is held or while m_CyclicMessagesBlocked is
// set. Every pause goes through the wait function and every time through
// the clock, both injectable, so tests run without sleeping.

#include "core/Clock.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/ModuleLists.h"
#include "hardware/can/BusLineLimiter.h"
#include "hardware/can/CanInterface.h"
#include "hardware/qtx/BaseModuleCanV2.h"
#include "hardware/qtx/CanV2Module.h"
#include "hardware/qtx/QTXCANVersion.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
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

class HardwareProtocolQTXCANV2 : public HardwareProtocol {
public:
    using AxisPtr = std::shared_ptr<AxisModuleCanV2>;
    using DIOPtr = std::shared_ptr<DigitalIOModuleCanV2>;
    using BasePtr = std::shared_ptr<BaseModuleCanV2>;
    using TimePoint = SteadyTime;
    using ClockFunction = Zorvan::ClockFunction;
    // Busy: the spin after a cyclic frame; Sleep: the pauses between
    // commands.
    enum class WaitKind { Busy, Sleep };
    using WaitFunction = std::function<void(std::chrono::nanoseconds duration, WaitKind kind)>;

    // How the I/O modules follow motor enabling and errors.
    enum DOutBehavior : int {
        DOutAlways = 0, // "always": disabled with the motors, stay off after errors
        DOutNoDisable = 1, // "nodisable": kept on when the motors are disabled
        DOutReenableCom = 2, // "reenable_com": as 1, re-enabled after a watchdog error
        DOutReenable = 3, // "reenable": as 1, re-enabled after any error
    };

    // The module lists in module order and the base module; never changed
    // once published.
    using ListsBase = ModuleListsOf<AxisModuleCanV2, DigitalIOModuleCanV2>;
    struct ModuleLists : ListsBase {
        BasePtr m_BaseModule; // not part of the module order
    };

    // The data kept about a module's last error code that has no name.
    struct LastUnknownErrorData {
        std::uint8_t errorCode = 0;
        std::uint16_t word1 = 0;
        std::uint16_t word2 = 0;
        TimePoint timestamp{};
        std::uint32_t repeatCount = 1;
    };

    // A reply counts from this age on as missing.
    static constexpr std::chrono::nanoseconds MaxReplyAge{1999999999};
    // A module answers every cyclic frame: after this many cycles in a row
    // without a new reply it counts as silent (module dead), whatever the
    // age of its last one. Three: one reply that comes after the cycle read
    // the table, as under load it may, is read in the next cycle; a second
    // late one in a row is rare; the third means the module is gone, or
    // does not get our frames. Tens of milliseconds at the usual cycle times.
    static constexpr int SilentCycles = 3;
    // Cycles without any reply before the bus is given up.
    static constexpr int NoReplyCycleLimit = 100;
    static constexpr unsigned MainBoardCanId = 6;
    static constexpr unsigned LedCanId = 1; // the base module's default identifier
    // The base board asks for the system shutdown on this identifier.
    static constexpr unsigned ShutdownCanId = 0xFF;
    // Parameter frames; a version-3 module keeps its referencing offset as
    // parameter 2.2.
    static constexpr std::uint8_t ParameterReadCommand = 0x96;
    static constexpr std::uint8_t ParameterWriteCommand = 0x94;
    static constexpr std::uint8_t OffsetParameterIndex = 2;
    static constexpr std::uint8_t OffsetParameterSubIndex = 2;

    // Nothing is sent and no hook installed; a null interface throws
    // std::invalid_argument.
    HardwareProtocolQTXCANV2(std::shared_ptr<CANInterface> interface, QTXCANVersion version);
    // Removes the receive hook (waiting for a running call); sends nothing
    // and does not disconnect.
    ~HardwareProtocolQTXCANV2() override;

    // [setup] Time source and pauses. The clock defaults to the interface's
    // (so reply ages and frame stamps agree), the wait to a spin for Busy
    // and a sleep for Sleep.
    void SetClock(ClockFunction clock);
    void SetWaitFunction(WaitFunction wait);
    TimePoint Now() const;
    // [setup] the wall clock (core/Clock.h) of the supply warnings' rate
    // limits; the system clock without one.
    void SetWallClock(WallClockFunction clock);
    // Its whole seconds since the epoch, as time() gives them.
    std::int64_t WallSeconds() const;

    // --- Configuration ---

    // [setup] stores the names, reads the robot file, installs the receive
    // hook (also when reading failed).
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath) override;
    // [setup] the bus section; a missing, unreadable or incomplete file is a
    // serious failure (reasons 61 to 72), never an exception.
    void ReadConfigFile(const std::string& path);
    void ReadConfig(const tinyxml2::XMLDocument& document);

    std::shared_ptr<IHardwareInterface> GetInterface() override;
    // [tick]
    bool GetConnectionStatus() const override;
    static constexpr int DigitalCntDefault = 7;
    int GetDigitalInputCntDefault() const override { return DigitalCntDefault; }
    int GetDigitalOutputCntDefault() const override { return DigitalCntDefault; }

    QTXCANVersion GetVersion() const { return m_Version; }
    float GetGapMS() const { return m_GapMS; }
    int GetDOutBehavior() const { return m_DOutBehavior.load(); }
    int GetIgnoreErrors() const { return m_IgnoreErrors; }
    bool IsLogAbsEnc() const { return m_LogAbsEnc.load(); }
    bool IsSequencedEnableByReadyFlag() const { return m_SequencedEnableByReadyFlag; }

    // --- Look-ups: lock-free on the current snapshot ---

    // [tick, any] beyond the list: std::out_of_range "tried to access
    // invalid robot axis number: " and the standard range-check text (and
    // likewise for the other lists).
    std::shared_ptr<AxisModule> GetRobotAxis(unsigned n) override;
    std::shared_ptr<AxisModule> GetExternalAxis(unsigned n) override;
    std::shared_ptr<AxisModule> GetToolAxis(unsigned n) override;
    std::shared_ptr<AxisModule> GetPlatformAxis(unsigned n) override;
    std::shared_ptr<DigitalIOModule> GetDigitalIOModule(unsigned n) override;
    unsigned GetRobotAxisCount() const override;
    unsigned GetExternalAxisCount() const override;
    unsigned GetToolAxisCount() const override;
    unsigned GetPlatformAxisCount() const override;
    unsigned GetDigitalIOModuleCount() const override;
    // [any] empty without a base module.
    BasePtr GetBaseModule() const;
    // [any] the current snapshot of all lists.
    std::shared_ptr<const ModuleLists> GetModuleLists() const;

    // [bus reader] the first axis (robot, external, tool, platform) with
    // this identifier; empty when none.
    std::shared_ptr<AxisModule> GetAxisByCANID(CanId id) const;
    // [bus reader] the axis a frame on id belongs to: id with its two lowest
    // bits cleared, looked up as above.
    AxisPtr GetAxisByMessageID(CanId id) const;

    // --- Module lists [setup], each under m_Mutex; a change disables the
    // motors first when they are enabled ---

    // An index inside the list updates (same identifier) or replaces that
    // slot, any other index appends. Refused with an ERROR line: an
    // identifier outside 0 to 2044 (1 to 2044 for the gripper), a gear scale
    // of 0 or not finite, a fourth external or tool axis.
    void AddExternalJoint(const ExternalAxis& axis, int index) override;
    void AddTool(const DeviceID& id, float gearScale, float gearZero, int index) override;
    // Replaces the platform axes by one per wheel (identifier: low 8 bits of
    // the wheel's); more than 4 wheels throw std::out_of_range "Can not add
    // more than 4 platform axes" and leave none.
    void AddPlatform(const std::shared_ptr<MobilePlatform::PlatformKinematic>& platform) override;
    void AddDIOModule(const DeviceID& id, int inputCount, int outputCount, int index) override;
    void RemoveExternalJoint(int index) override;
    void RemoveTool(int index) override;
    void RemoveDIOModule(int index) override;
    // I/O module j gets the first input and output index 20 + 10 j; returns
    // the number of I/O modules.
    int ReconfigureDIONumbers();
    // [front end] sets every wheel's current position as its zero.
    void SetPlatformJointsToZeroPos() override;

    // --- Connection ---

    // [main loop] connects the interface when needed, pings every module in
    // module order and the base module last, sets the light, starts the
    // absolute-encoder log when configured.
    void Connect() override;
    // [main loop, tick] clears the no-error flag and gives the bus up
    // (RequestDisconnect): no lock, nothing sent, never waits for the bus
    // reader (the next Connect joins it).
    void Disconnect() override;
    // [front end] the pings of Connect.
    void PingModules();
    // [bus reader] a start-up frame (01 02 03 04 .. type major minor):
    // stores the hardware information in the first module whose identifier
    // is the frame's with bits 0 and 1 cleared.
    void ParseStartUpMessage(const CanMessage& message);
    // The write count of the module's reply entry now.
    std::uint32_t ReplyWrites(const CanV2Module& module);
    // [bus reader, tick] where the module stands is unknown from now on
    // (m_RestartedAtNs) until a reply it sends after this: the write count
    // of its reply entry now is kept, so that only a reply stored later
    // counts, whatever the clocks stamped.
    void MarkUnheard(CanV2Module& module, std::int64_t nowNs);
    // [bus reader] the receive hook Init installs; false only when handling
    // a frame failed. Stops the system (serious failure) when another
    // master commands one of our modules, sorts event frames by their first
    // byte and recognises the shutdown request on identifier 0xFF.
    bool ReceiveCallback(const CanMessage& message);
    // [bus reader] a frame on identifier 0xFF: stage 1 (01 0C 71) then
    // stage 2 (01 29 71) within a second asks for the system shutdown, once
    // per stage 1: a repeated stage 2 is ignored with one INFO line, the next
    // stage 1 re-arms the request (a request that did not power the board
    // off may come again).
    void HandleShutdownMessage(const CanMessage& message);
    // [tick] the same for the newest frame on 0xFF, when it is at most
    // 50 ms old and not yet taken into account by either handler.
    void ReadShutdownMessage();

    // --- The cycle [tick] ---

    // One exchange: a frame per axis, I/O module and base module, then the
    // replies; skipped while disconnected, blocked or while m_Mutex is held.
    // Allocation-free; nothing is logged unless something fails.
    void SetJoints(const DataTypes::RobotState& state) override;
    // The 64 outputs onto the modules' output bits (sent by the next cycle).
    void SetDigitalOutputs(const DigitalValues& outputs) override;
    // The frame for the axis' control mode.
    void WriteAxis(AxisModuleCanV2& axis, double position, double velocity, double overridePercent);
    // A NaN position repeats the axis' last target (no move).
    void WriteAxisPosition(AxisModuleCanV2& axis, double position);
    void WriteAxisVelocity(AxisModuleCanV2& axis, double velocity, double overridePercent);
    // The velocity frame with its value (ticks), nothing stored.
    void SendVelocityFrame(AxisModuleCanV2& axis, std::uint16_t value);
    // The zero-torque frame; the torque is not sent.
    void WriteAxisTorque(AxisModuleCanV2& axis, double torque);
    // Every axis unheard since the cycle idled (MarkUnheard): none gets a
    // position before its next reply, and then the one it reported.
    void ForgetDriveReports() override;
    // A new reply read at the last exchange or the one before.
    bool ReportFresh(const AxisModule& axis) const override;
    // The frame of a position axis whose position is unknown
    // (AxisModuleCanV2::PositionUnknown): one that carries none makes it
    // answer; zero torque where it is off (a restart switched it off, one
    // never heard was never enabled by us), velocity 0 where another
    // master may have left it enabled.
    void WriteAxisWithoutTarget(AxisModuleCanV2& axis);
    // Its frame while it goes by itself (its referencing run): velocity 0
    // (and the reference command's repeat when due).
    void WriteReferencingAxis(AxisModuleCanV2& axis);
    void WriteDigitalOutputs(CanV2Module& module);
    // The position to send for a target, with gear-play compensation.
    float CompensateGearPlay(AxisModuleCanV2& axis, float target);
    // An axis in position mode starts from where it stands. One that
    // takes no set-point (any error bit of its reply: off, in fault,
    // restarted, silent; a disable sent, a reset unanswered) is sent its
    // actual position (StandingTarget), and armed to be held there
    // (StartHold); enabled again it is held (HeldTarget) until the command
    // starts there. A command elsewhere is logged once and reported as
    // "motor not enabled" on the axis until then (not for a quiet hold:
    // see ReadAxisResponse). Every position axis: robot, external, tool
    // (gripper) and platform (wheel) axes alike.
    double StandingTarget(AxisModuleCanV2& axis);
    double HeldTarget(AxisModuleCanV2& axis, float commanded);
    // The busy wait of m_GapMS after a cyclic frame.
    void WaitCycleGap();

    // --- Replies [tick] ---

    bool ReadAxisResponse(AxisModuleCanV2& axis);
    // Its reply into the record (ReadAxisResponse adds the hold's mark).
    // While it references, "referenced" ends its run only in a reply to a
    // frame sent after the start (ReferencingRunEnded).
    bool ReadAxisReply(AxisModuleCanV2& axis, CanMessage& reply);
    static bool ReferencingRunEnded(const AxisModuleCanV2& axis);
    bool ReadDigitalIOResponse(DigitalIOModuleCanV2& module);
    // False without a base module or without its reply.
    bool ReadBaseResponse();
    void ReadTemp();
    void ReadMainDIO();
    // Actual positions into the joint, tool and platform slots.
    void GetJoints(DataTypes::RobotState* state) override;
    void GetDigitalInputs(DigitalValues& inputs) const override;

    // --- Module commands ---

    // [tick, front end] an axis exists and every module reports no error,
    // no axis is in zero-torque mode, and every module reset has answered
    // since.
    bool IsMotorsEnabled() override;
    // [front end] enable or disable axes, I/O modules (by the DOut
    // behaviour) and base module; with the ready-flag sequence the axes are
    // enabled one per cycle.
    void EnableMotors(bool enable) override;
    // Under the caller's lock.
    void EnableDIOModules(bool enable);
    // [tick, front end] An axis is enabled only where it stands: not while
    // it does not answer (the ERROR line; false).
    static bool PositionKnown(const AxisModuleCanV2& axis);
    void EnableModule(CanV2Module& module, bool enable);
    // Command 0x06, then a 2 ms pause; the module's reply from before no
    // longer tells whether it is enabled (m_ResetUnanswered).
    void ResetModule(CanV2Module& module);
    // IsMotorsEnabled, or a reset is unanswered (they may still be on).
    bool MayBeEnabled();
    // [setup] logs `text` and disables the motors when they are enabled.
    void DisableIfEnabled(const std::string& text);
    // The status light: green without errors (bus dead aside), orange when
    // only "motor not enabled" remains, red otherwise.
    void SetLED(int errorCode);
    void SetLED(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
    // [tick] one step of the ready-flag sequence.
    void SequencedEnable();
    // [front end] makes the cycle skip its bus traffic while set.
    void BlockCyclicMessages(bool block);
    // [tick] the robot's referenced, aligned and ready state from the robot
    // and external axes; logs each change.
    void CheckReferencingStatus();

    // [front end] ends every axis' referencing run (one on its run is
    // switched off first, as EndReferencing does) and resets the axes, the
    // I/O modules (only with DOut behaviour "always") and the base module;
    // ends a running sequenced enable.
    void ResetError() override;
    // [front end] aligns the motor commutation of the robot and external
    // axes, 2 s apart (holds m_Mutex meanwhile).
    void AlignMotors() override;
    // Command 0x0C twice, 10 ms apart.
    void AlignMotor(AxisModuleCanV2& axis);
    // [front end] ResetError, then a restart of every axis' controller.
    void RestartModules() override;
    // [front end] restarts the controller of axis `index` (axis order); an
    // index without an axis does nothing.
    using HardwareProtocol::RestartMotorController;
    virtual void RestartMotorController(unsigned index);

    // --- Errors ---

    // Long and short text of error bits (static form of the shared decoder).
    static void DecodeErrorCode(int code, std::string& text, std::string& shortText);
    // [tick, through GetErrorShort] the combined error state of all modules
    // and the base board as "Status: <long text>" and the short text; a run
    // of error readings shorter than "IgnoreErrors" reads as no error. Logs
    // and sets the light when the text changes. Allocation-free while the
    // state stays the same. An exception is logged and passed on (the
    // caller, GetErrorShort, keeps the previous text).
    void GetError(std::string& text, std::string& shortText) override;
    // [bus reader] a module error frame (07 xx 00 code word1 word2): one log
    // line by code, unnamed codes as a rate-limited series.
    void ParseErrorMessage(const CanMessage& message);
    // [bus reader] an advanced error frame (0xE0 on an axis' id + 2): logs
    // the bits that appeared since the last one.
    void ParseAdvancedErrorInfo(const CanMessage& message);

    // --- Referencing [front end] ---

    // Refused (false, ERROR line) for an axis of another class, one with
    // an error (also "motor not enabled") or while not connected. Starts
    // the module's own run:
    // the reference command now, its repeat with the first cycle
    // CommandSpacing later (nothing waits: the cycle may call it). From
    // the start the axis is not referenced and gets frames that carry no
    // position (velocity 0), as it moves by itself; the first reply to a
    // frame sent after the start that says referenced ends the run, and the
    // next cycle sends it the position commanded then.
    bool ReferenceSingleJoint(std::shared_ptr<AxisModule> axis) override;
    // [tick, front end] Every axis that references is switched off (0x0A,
    // which ends a module's run), not referenced, no longer referencing.
    // No lock, no pause.
    void EndReferencing() override;
    void SetToZeroPos(std::shared_ptr<AxisModule> axis) override;
    // Read and write the offsets kept in the axis modules' parameter memory
    // (in encoder ticks). Both keep the cycle silent while they run (up to
    // 1 s and 2.1 s) and leave the motors disabled. SetReferencingOffset is
    // true only when the module reports the written value back.
    bool GetReferencingOffsets(ReferencingOffsets& offsets) override;
    bool SetReferencingOffset(std::shared_ptr<AxisModule> axis, int offset) override;
    // Frames of the parameter exchange; the replies arrive on the bus reader.
    void RequestReferencingOffset(AxisModuleCanV2& axis);
    void WriteReferencingOffset(AxisModuleCanV2& axis, int offset);
    void RequestParameterV2(AxisModuleCanV2& axis, std::uint8_t index, std::uint8_t subIndex);
    void SetParameterV2(AxisModuleCanV2& axis, std::uint8_t index, std::uint8_t subIndex, int value);
    void UnlockEEPROM(CanId id);
    // [bus reader] an absolute-encoder frame (0xEF on an axis' id + 2),
    // logged to absoluteEncoder.csv when "LogAbsEnc" is on.
    void ParseAbsEncInfo(const CanMessage& message);

protected:
    // Starts the protocol's lines that the base's shared helpers write.
    static constexpr const char* LogPrefix = "QTXCANv2: ";
    // Names the protocol in the robot-file reader's lines ("QTXCANv2: ...").
    static constexpr const char* FilePrefix = "QTXCANv2";
    // The pause after a module command before the next one.
    static constexpr std::chrono::milliseconds CommandSpacing{2};

    // [setup, under m_Mutex] a copy of the current lists to change and
    // publish.
    std::shared_ptr<ModuleLists> CopyLists() const;
    void PublishLists(std::shared_ptr<const ModuleLists> lists);
    // [setup] removes entry `index` of one list (see RemoveListEntry) under
    // m_Mutex, disabling enabled motors first; logs "Removing <module> with
    // ID .." when module is given. False when nothing is removed.
    template <typename Ptr>
    bool RemoveModule(std::vector<Ptr> ListsBase::*list, int index, bool lastBeyond, const char* module);
    // Sleep or spin through the wait function.
    void Wait(std::chrono::nanoseconds duration, WaitKind kind);
    void Pause(std::chrono::microseconds duration) { Wait(duration, WaitKind::Sleep); }
    // Module command frame 0x01 <command> with the given length and bytes.
    void SendCommand(CanId id, std::uint8_t command, unsigned length = 2, std::uint8_t b2 = 0, std::uint8_t b3 = 0,
                     std::uint8_t b4 = 0, std::uint8_t b5 = 0, std::uint8_t b6 = 0, std::uint8_t b7 = 0);
    // The same command twice, `spacing` apart (referencing, zero position,
    // alignment and restart are sent twice).
    void SendCommandTwice(CanId id, std::uint8_t command, std::chrono::microseconds spacing, unsigned length = 2,
                          std::uint8_t b2 = 0, std::uint8_t b3 = 0, std::uint8_t b4 = 0, std::uint8_t b5 = 0);
    // The newest frame on id, when there is one younger than MaxReplyAge
    // with at least minLength data bytes (a shorter frame would be read as
    // zeros: it counts as missing).
    bool GetFreshMessage(CanId id, unsigned minLength, CanMessage& out) const;
    // The same with the entry's write count (a new frame changes it).
    bool GetFreshMessage(CanId id, unsigned minLength, CanMessage& out, std::uint32_t& writes) const;
    // [tick] the fresh reply of a module (on its id + 1); without one, or
    // after SilentCycles cycles without a new one, the module's error
    // becomes MissingReplyCode().
    template <typename Module>
    bool GetReply(Module& module, unsigned minLength, CanMessage& reply);
    // 0x200 (module dead) while connected, 0x100 (bus dead) otherwise.
    JointErrorCode MissingReplyCode() const;
    // Sets the module's error bits and its short error text.
    void SetModuleError(HardwareModule& module, std::uint8_t bits);
    void StartAbsEncLog();

    // [bus reader] The lines that frames cause, at most
    // BusLineLimiter::LinesPerWindow a second per module (its four
    // identifiers): whether a line of this frame may be logged.
    bool FrameLineAllowed(const CanMessage& message, unsigned& suppressed);
    // The same, with a WARN line of how many were suppressed before.
    bool FrameLinesDue(const CanMessage& message);
    // True when the frame holds `length` bytes; otherwise the ERROR line
    // "QTXCANv2: <kind> <frame> too short, ignored" (within the limit).
    bool LongEnough(const CanMessage& message, unsigned length, const char* kind);
    BusLineLimiter m_FrameLines{512};

    // Receive-side handlers of the dispatch.
    void CheckForeignMaster(const CanMessage& message);
    void ParseBaseReadings(BaseModuleCanV2& base, const CanMessage& message);
    void ParseBaseErrorBits(BaseModuleCanV2& base, const CanMessage& message);
    void ParseWriteAcknowledgement(const CanMessage& message);
    void ParseRefusal(const CanMessage& message);
    void ParseReferencingOffsetV2(const CanMessage& message);
    void ParseParameterReply(const CanMessage& message);
    void HandleUnknownError(const CanMessage& message, std::uint8_t code, int axisLabel, int word1, int word2);
    // The stage logic both shutdown handlers share: the frame's stage and
    // time stamp; byTick tells the cyclic check from the receive side. Hands
    // the request over (outside the sequence lock) when it is due.
    void ApplyShutdownStage(std::uint8_t stage, TimePoint stamp, bool byTick);
    // Command 0x08 (set the current position as zero) twice.
    void SendZeroPosition(CanId id);
    // [tick] the reference command's repeat, when it is due.
    void SendDueReferenceRepeat(AxisModuleCanV2& axis);
    // [tick, front end] the axis' run ended before its reference: switched
    // off (unless it was already), not referenced.
    void CutReferencing(AxisModuleCanV2& axis);
    // [tick] after its reply was read (answered: a reply came; restarted:
    // it had restarted, or gone unheard, before): a run of an axis that
    // faulted, was switched off, restarted or went silent is cut, with an
    // ERROR line.
    void EndRunOnFailure(AxisModuleCanV2& axis, bool answered, bool restarted);
    // Polls every 50 ms until done() or one second has passed; false then.
    bool PollForOneSecond(const std::function<bool()>& done);
    // [front end] a parameter exchange with the motors disabled (they stay
    // so) and the cycle silent; an exception is logged as exceptionLine
    // (ERROR) and reads as false.
    bool RunParameterExchange(const char* exceptionLine, const std::function<bool()>& exchange);

    std::shared_ptr<CANInterface> m_Interface;
    // Guards list changes and the cyclic exchange (tried by the tick).
    mutable std::recursive_mutex m_Mutex;

    std::map<CanId, LastUnknownErrorData> m_LastUnknownErrors; // bus reader
    std::map<CanId, TimePoint> m_LastMessageTimes; // bus reader
    std::atomic<bool> m_NoError{false}; // the last error query found no error
    std::string m_LastErrorText;
    std::mutex m_ErrorQueryMutex; // GetError's own state
    int m_IgnoreErrors = 5;
    int m_HardwareErrorCount = INT_MAX;
    int m_MessageCounter = 0; // 0 to 254
    float m_GapMS = 3.0f;
    std::atomic<bool> m_CyclicMessagesBlocked{false};
    std::atomic<int> m_DOutBehavior{DOutReenableCom};
    bool m_SequencedEnableByReadyFlag = false;
    std::atomic<int> m_SequencedEnableStep{-1}; // next axis to enable, -1 when idle
    QTXCANVersion m_Version;
    // The shutdown sequence, shared by the bus reader and the tick (which
    // takes the lock only when a fresh frame on 0xFF is there), held for a
    // few statements.
    struct ShutdownSequence {
        TimePoint stageOneTime{}; // the window of stage 2 starts here
        TimePoint lastFrameTime{}; // the newest frame taken into account
        std::uint8_t lastStage = 0;
        bool lastByTick = false; // that frame was taken by the tick
        bool requested = false; // handed over since the last stage 1
        bool repeatLogged = false; // a repeated stage 2 was reported
    };
    std::mutex m_ShutdownMutex;
    ShutdownSequence m_Shutdown;
    int m_NoReplyCycles = 0;
    int m_NewReplies = 0; // [tick] replies not read before, in this cycle's read
    int m_CycleCount = 0;
    int m_LastLowSupplyLogTime = 0;
    // Read by the bus reader; written by set-up and Connect.
    std::atomic<bool> m_LogAbsEnc{false};
    std::string m_AbsEncLogFile = "absoluteEncoder.csv";
    std::atomic<TimePoint> m_AbsEncLogStart{};

private:
    // ReadConfig's parts; false after a serious failure. The bus settings
    // (gap, version, dump, DOut behaviour); the joints and the base module;
    // the referencing and sequenced-enable settings.
    bool ReadBusSettings(const tinyxml2::XMLElement& bus, const Configuration::ConfigFile& file);
    bool ReadJoints(const tinyxml2::XMLElement& bus, const Configuration::ConfigFile& file);
    void ReadReferencing(const tinyxml2::XMLElement& robot, const tinyxml2::XMLElement& bus,
                         const Configuration::ConfigFile& file);
    ModuleSnapshot<ModuleLists> m_Lists;

    ClockFunction m_Clock;
    WaitFunction m_Wait;
    WallClockFunction m_WallClock;

    // Tick-only scratch for error texts (reserved: rendering allocates nothing).
    std::string m_ErrorTextScratch;
    std::string m_ErrorShortScratch;
    std::string m_StatusText; // GetError's long text
    std::string m_StatusShortText; // GetError's short text
};

} // namespace Zorvan::Hardware
