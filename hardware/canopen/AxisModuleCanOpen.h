#pragma once
// An axis of a CANopen drive (CiA 402): the motion profiles that the robot
// file's protocol keyword selects, and the drive's record with what the
// bus reader decodes into it (statusword and power state, profiles,
// position, current, supply, temperature, the homing values) and what the
// set-up code keeps there (gear, the controlword copy, saved homing values).
//
// Threads: the [bus reader] writes the decoded fields while the [tick], the
// [setup] code and the [front end]s read them, so every field that crosses
// threads is an atomic. The readings the bus reader decodes go to the
// "...Actual" atomics here; the tick copies them into AxisModule's plain
// fields, which only the tick writes. The power state is kept as an atomic
// value beside the module's state text (m_ErrorText), which is written only
// when the state changes: readers compare the value, never parse the text.

#include "hardware/canopen/CanOpenModule.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace Zorvan::Hardware {

class AxisModuleCanOpen : public CanOpenModule, public AxisModule {
public:
    // Profile position, interpolated position, cyclic synchronous position,
    // profile velocity, cyclic synchronous velocity, homing, homing that
    // only takes the current position as zero. 0: none reported yet.
    enum CANopenProfile : int {
        None = 0,
        Position = 1,
        IPO = 2,
        CSP = 3,
        Velocity = 4,
        CSV = 5,
        Homing = 6,
        HomingSetToZero = 7,
    };

    // The CiA 402 power states as the statusword shows them; NoState until
    // the first statusword (state text "na").
    enum class DriveState : std::uint8_t {
        NoState,
        NotReadyToSwitchOn,
        SwitchOnDisabled,
        ReadyToSwitchOn,
        SwitchedOn,
        OperationEnabled,
        QuickStopActive,
        FaultReactionActive,
        Fault,
        StartUp,
    };

    // "Position", "IPO", "CSP", "Velocity", "CSV", "Homing",
    // "Homing (set-to-zero)"; "unknown" for any other value.
    static std::string CANopenProfileToString(CANopenProfile profile);
    // The profile of a modes-of-operation value (0x6060, 0x6061, TPDO1
    // byte 7): 1 Position, 3 Velocity, 6 Homing, 7 IPO, 8 CSP, 9 CSV, any
    // other None.
    static CANopenProfile ProfileFromMode(std::uint8_t mode);
    // "OPERATIONAL" (5), "PRE-OPERATIONAL" (0x7F), "STOPPED" (4), "BOOT-UP"
    // (0), "UNKNOWN" for any other NMT state.
    static const char* NmtStateName(int state);
    // The state a statusword shows (CiA 402 masks, tested in order).
    static DriveState StateFromStatusWord(std::uint16_t statusWord);
    // "not_ready_to_switch_on", "switch_on_disabled", "ready_to_switch_on",
    // "switched_on", "operation_enabled", "quick_stop_active",
    // "fault_reaction_active", "fault", "start_up"; "na" for NoState.
    static std::string_view DriveStateText(DriveState state);

    // A drive that has not reported yet: ModuleDead, no profile, gear scale
    // 100, homing state 1, limit switch option -1.
    explicit AxisModuleCanOpen(CanId id);
    ~AxisModuleCanOpen() override;

    // True only in operation_enabled ((statusword & 0x6F) == 0x27) while
    // neither BusDead nor ModuleDead is set and the drive is not held.
    bool is_enabled() const override;
    // [any] A watchdog found it silent (BusDead or ModuleDead): where it
    // stands is unknown, its last report stale.
    bool IsSilent() const;
    // [tick, front end] A position drive on its referencing run goes by
    // itself; one in a homing profile otherwise takes no set-point (it
    // stands where its run left it). It follows when enabled as its last
    // statusword says, commanded so (the controlword copy enables
    // operation: a drive being switched off takes no set-point), not held
    // by NMT or its mode, the mode asked taken, its reports not stale;
    // while its hold is armed (where it stands since it was enabled) it is
    // held. One found silent by a watchdog counts as enabled still: it may
    // hear its set-points, and so it is sent the controlled stop.
    Following JudgeFollowing() const override;
    // Not silent, its reports not stale.
    bool ReportCurrent() const override;
    // [tick] Operation enabled by its last statusword, not held.
    bool ReportsEnabled() const { return !IsHeld() && (m_StatusWord.load() & 0x6Fu) == 0x27u; }

    // [tick] The enable-operation bits of the controlword copy are set.
    bool OperationCommanded() const { return (m_ControlWord.load() & 0x0Fu) == 0x0Fu; }

    // [any] Not ready whatever its power state says: it left NMT
    // operational, or its mode of operation is not the one its set-up
    // asked for. Such a drive is not enabled, and no drive takes a
    // set-point while one is held.
    bool IsHeld() const { return m_NmtHold.load() >= 0 || ModeMismatch(); }
    // [any] A mode was asked (0x6060) and the drive refused it or reports
    // another one (0x6061, TPDO1 byte 7) since it took the ask. A report of
    // the old mode before the drive confirmed the write is no mismatch:
    // the ask has not reached it yet; unconfirmed, ModeReportGrace such
    // reports make it one.
    bool ModeMismatch() const;
    // [any] The drive confirmed the last mode written, or reports it, and
    // what it reports is the mode of its target profile: until then it may
    // run in the mode it had (a drive that fell silent just before a reset
    // took none of it, and stays on its homing run; a homing set-up that
    // went on after a reset's) and takes no set-point.
    bool ModeTaken() const;
    static constexpr int ModeReportGrace = 5;
    // [tick] In a homing profile: it moves by itself and takes no set-point.
    bool InHomingProfile() const
    {
        const CANopenProfile profile = m_TargetProfile.load();
        return profile == Homing || profile == HomingSetToZero;
    }
    // [any] "mode of operation 8 asked (refused), 0 reported" (reported
    // "none" before a report); 0 when the mode matches. The length written.
    int ModeText(char* out, std::size_t size) const;
    // [any] what holds the drive back ("NMT state STOPPED" or the mode
    // text) into out; false when nothing does.
    bool HoldText(char* out, std::size_t size) const;
    // [tick] the protocol's error texts of a held or dead drive, reusing the
    // callers' storage: "joint 0x06: NMT state STOPPED" / "NMT_0x06_STOPPED",
    // "joint 0x0A: mode of operation 8 asked, 0 reported" /
    // "MODE_0x0A_ASKED_8_REPORTED_0", "module dead" / "DEAD", "joint 0x07:
    // held where it stands, commanded elsewhere" / "HELD_0x07" (enabled
    // there, the command not yet there). False (texts
    // untouched) when the drive is none of these.
    bool ErrorTexts(std::string& text, std::string& shortText) const;

    // [bus reader] stores the statusword and its state; the state text is
    // rewritten only when the state changes. Returns the state.
    DriveState StoreStatusWord(std::uint16_t statusWord);
    DriveState GetDriveState() const { return m_DriveState.load(); }

    // [any] whether the software version text names the firmware that
    // keeps its homing objects and is switched off by switched_on.
    bool HasExtendedFirmware() const { return m_SoftwareVersion.Get().find("FIR-v1650") != std::string::npos; }
    // [setup] back to the state before the drive's first report, at each
    // connect: state text "na", no target profile, not referenced, homing
    // state and bits 0.
    void ResetForConnect();
    // [setup] the gear: drive counts = joint value x scale + zero. Sets
    // AxisModule's fields and the bus reader's copies together.
    void SetGear(double scale, double zero);
    // [any] drive counts to joint units: (counts - gear zero) / gear scale,
    // the counts taken exactly (no float on the way), from the reader's
    // copies of the gear (a set-up may change the gear while frames arrive).
    double CountsToPosition(std::int32_t counts) const
    {
        return (static_cast<double>(counts) - m_GearZeroCopy.load()) / m_GearScaleCopy.load();
    }
    // [bus reader] new current components (amperes) and the current derived
    // from them.
    void StoreCurrentComponents(float a, float b);
    void StoreCurrentA(float a);
    void StoreCurrentB(float b);

    // The profile the robot file asks for, and the one the drive reports.
    std::atomic<CANopenProfile> m_TargetProfile{None};
    std::atomic<CANopenProfile> m_ActualProfile{None};
    // The mode of operation its set-up wrote to 0x6060 (-1: none since the
    // connect), whether the drive refused that write, the mode it reports
    // (-1: none yet), and the mismatch last logged (0: none; the bus reader
    // logs each mismatch once, not at every SYNC).
    std::atomic<int> m_ModeAsked{-1};
    std::atomic<bool> m_ModeRefused{false};
    std::atomic<int> m_ModeReported{-1};
    std::atomic<int> m_ModeMismatchLogged{0};
    // The drive confirmed the last 0x6060 write (its reports from then on
    // show what it took), and the reports of another mode before that.
    std::atomic<bool> m_ModeConfirmed{true};
    std::atomic<int> m_ModeReportsBefore{0};
    // The NMT state (heartbeat or boot-up) with which the drive left
    // operational, -1 while it has not. A boot-up (0) is kept until the
    // drive's next set-up (it lost its set-up); another state until then
    // or until the drive shows it is operational again (see
    // NmtOperational), since only the protocol starts it. NmtStarting: not
    // held, the set-up has just started the drive (see NmtLeft).
    std::atomic<std::int16_t> m_NmtHold{-1};
    static constexpr std::int16_t NmtStarting = -2;
    // [bus reader] a heartbeat saying operational, or a transmit PDO (sent
    // only while operational): ends a hold that is not a boot-up's.
    void NmtOperational()
    {
        std::int16_t hold = m_NmtHold.load();
        if (hold > 0)
            m_NmtHold.compare_exchange_strong(hold, -1);
    }
    // [bus reader] a heartbeat saying another state than operational holds
    // the drive. While its set-up's start is not yet answered, the reader
    // may still be behind: a heartbeat other than a boot-up was then sent
    // before the drive took the start and holds nothing. The exchange
    // makes a set-up's NmtStarting win over a heartbeat read meanwhile.
    void NmtLeft(std::int16_t state)
    {
        std::int16_t hold = m_NmtHold.load();
        do {
            if (hold == NmtStarting && state != 0)
                return;
        } while (!m_NmtHold.compare_exchange_weak(hold, state));
    }
    // [bus reader] the drive answered the request its set-up sent after the
    // start (0x1017, see InitProfile): every frame it sent before the start
    // has been read, and a heartbeat from now on counts.
    void NmtStartAnswered()
    {
        std::int16_t hold = NmtStarting;
        m_NmtHold.compare_exchange_strong(hold, -1);
    }
    // The protocol's SYNC count when its first transmit PDO last arrived.
    std::atomic<std::uint32_t> m_PdoSync{0};
    // The last status word received and the control word last written (or
    // read back).
    std::atomic<std::uint16_t> m_StatusWord{0};
    std::atomic<std::uint16_t> m_ControlWord{0};
    // Statuswords decoded from SDO answers (0x6041), so that a sequence can
    // tell a fresh answer from the last report.
    std::atomic<std::uint32_t> m_StatusWordAnswers{0};
    // Position actual values decoded from SDO answers (0x6064), so that an
    // enable can tell a fresh position from the last report.
    std::atomic<std::uint32_t> m_PositionAnswers{0};

    // [bus reader] Positions decoded (transmit PDO 1 or SDO answer of
    // 0x6064), each counted once it and its frame's other readings are
    // stored.
    std::atomic<std::uint32_t> m_PositionReports{0};
    // [tick] It went unheard (while the cycle idled, or an enable or reset
    // could not hear where it stands) and may have been moved: its last
    // reports are stale, and it follows no set-point until a position
    // reported after m_StaleReports (m_PositionReports then), in PDO mode
    // confirmed by the next report (m_StaleSeen: the one before, NaN
    // none): a glitch in the first report would be taken as where it
    // stands.
    std::atomic<bool> m_ReportsStale{false};
    std::atomic<std::uint32_t> m_StaleReports{0};
    std::atomic<double> m_StaleSeen{std::numeric_limits<double>::quiet_NaN()};
    // [tick, front end] Its reports from now on count, not the last one.
    void ForgetReports()
    {
        m_StaleSeen.store(std::numeric_limits<double>::quiet_NaN());
        m_StaleReports.store(m_PositionReports.load());
        m_ReportsStale.store(true);
    }

    // Decoded readings ([bus reader] writes, the tick copies them into
    // m_ActualPosition, m_Current, m_SupplyVoltage, m_TemperatureBoard).
    std::atomic<double> m_PositionActual{0}; // joint units
    std::atomic<double> m_VelocityActual{0}; // 0x6044, drive units
    std::atomic<double> m_CurrentActual{0}; // milliamperes
    std::atomic<double> m_SupplyVoltageActual{0}; // volts
    std::atomic<double> m_TemperatureActual{0}; // degrees Celsius
    std::atomic<float> m_CurrentA{0}; // amperes: I_d (closed loop) or I_a (open loop)
    std::atomic<float> m_CurrentB{0}; // I_q or I_b

    float m_TemperatureScale = 1.0f;
    float m_TemperatureOffset = 0.0f;
    std::atomic<std::uint32_t> m_MotorDriveSubmode{0}; // 0x3202, bit 0 closed loop

    // Homing: state (1 idle; 4 active, 5 done, 6 confirmed, 7 error), the
    // statusword's homing bits last evaluated (0xFFFF: evaluate the next),
    // and the values read from or written to the drive.
    std::atomic<int> m_HomingState{1};
    std::atomic<std::uint16_t> m_HomingStatusBits{0};
    std::atomic<std::int8_t> m_HomingMethod{0};
    std::atomic<std::int32_t> m_HomeOffset{0};
    std::atomic<std::int32_t> m_HomingCaptureMode{0};
    std::atomic<std::int32_t> m_MinPositionLimit{0};
    std::atomic<std::int32_t> m_MaxPositionLimit{0};
    std::atomic<std::int16_t> m_LimitSwitchErrorOptionCode{-1};

    // The homing start the cycle walks (the drive to switched_on, the
    // homing objects one by one, mode 6 reported, operation enabled, the
    // pause, the homing start bit) and the run under way after it. Written
    // by ReferenceSingleJoint ([front end] or [tick]) to start it and by
    // the [tick] to advance or end it.
    enum HomingStep : int {
        HomingIdle = 0,
        HomingSwitchOff = 1,
        HomingObjects = 2, // + the write's number
        HomingModeReported = 20,
        HomingEnable = 21,
        HomingSettle = 22,
        HomingRunning = 23,
    };
    std::atomic<int> m_HomingStep{HomingIdle};
    std::atomic<std::int64_t> m_HomingDueNs{0}; // steady ticks: the step goes no earlier
    std::atomic<std::int64_t> m_HomingWaitNs{0}; // steady ticks: the step's wait began
    std::atomic<std::int64_t> m_HomingSentNs{0}; // steady ticks: its last controlword or request
    std::atomic<bool> m_HomingSeenActive{false}; // the run showed homing active
    // IPO: the cycle has cleared the interpolation bit and re-arms it (with
    // the set-point) in its first tick at or after this time; Position (PDO
    // mode): the set-point went with bit 4 cleared, and bit 4 rises in the
    // first tick at or after this time. A sequence's controlword cancels it.
    std::atomic<bool> m_RearmPending{false};
    // The state the last control-word sequence walked the drive to (-1:
    // none yet). The reported state lags a request by a bus round trip, so a
    // quick off-on (or on-off) must not be skipped as "already there" on a
    // report older than the request.
    std::atomic<int> m_RequestedState{-1};
    std::atomic<std::int64_t> m_RearmAtNs{0}; // steady ticks

private:
    std::atomic<DriveState> m_DriveState{DriveState::NoState};
    std::atomic<double> m_GearScaleCopy{100.0};
    std::atomic<double> m_GearZeroCopy{0.0};
};

} // namespace Zorvan::Hardware
