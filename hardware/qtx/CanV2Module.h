#pragma once
// Module records of the QTX CAN protocol: CanV2Module (what every QTX
// module has: identifier, hardware type and firmware from its start-up
// frame, the input and output bytes of its replies and frames), the motor
// axis AxisModuleCanV2 and the digital I/O module DigitalIOModuleCanV2.
// Other subsystems hold them as AxisModule / DigitalIOModule and cross-cast
// to these classes to read the QTX fields.
//
// Threads: fields that the bus reader, the tick and front ends share are
// atomics (hardware information, input and output bits, parameter
// exchange, absolute-encoder values, advanced error bytes). The gear-play
// and temperature scaling fields and the re-enabling state belong to the
// tick (configuration writes them while the tick skips the exchange).

#include "core/Clock.h"
#include "hardware/HardwareModule.h"
#include "hardware/qtx/QTXCANVersion.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Zorvan::Hardware {

class CanV2Module : public CanModule {
public:
    // Hardware type letter and firmware version from the module's start-up
    // frame; all zero until one arrived. Four bytes, stored as one atomic.
    struct HardwareInfo {
        bool valid = false;
        char type = 0;
        std::uint8_t versionMajor = 0;
        std::uint8_t versionMinor = 0;
    };

    explicit CanV2Module(CanId id) : CanModule(id) {}
    ~CanV2Module() override;

    std::atomic<HardwareInfo> m_HardwareInfo{HardwareInfo{}};
    // Byte 7 of the last reply: the inputs of an I/O module, the status bits
    // of an axis.
    std::atomic<std::uint64_t> m_DigitalInputs{0};
    // The output bits the next cyclic frame carries (bits 0 to 7 go out).
    std::atomic<std::uint64_t> m_DigitalOutputs{0};
    // Wall-clock seconds of the last low-supply line for this module.
    int m_LowSupplyLogTime = 0;
    // [tick] The write count of the reply last read (see
    // CANInterface::GetLastMessage) and the cycles in a row that brought no
    // new one: a module answers every cyclic frame.
    std::uint32_t m_ReplyWrites = 0;
    int m_CyclesWithoutReply = 0;
    // [tick writes, bus reader and front ends read] it has answered since
    // the connect: a start-up frame from it is then a restart (a power loss,
    // a restart of its controller), not its first announcement...
    std::atomic<bool> m_Answered{false};
    // ...unless it answers a ping: until this time (steady ticks) one is due.
    std::atomic<std::int64_t> m_PingAnswerUntilNs{0};
    // [front end writes, tick reads] a disable (0x0A) went to it after the
    // last enable (0x09): it follows nothing, whatever its last reply says.
    std::atomic<bool> m_DisableSent{false};
    // [bus reader and tick write, tick reads and clears] when (steady
    // ticks) a start-up frame said it restarted while it was running, or
    // the cycle found its reports stale (it went unheard while the cycle
    // idled); 0 once a reply came after it. Until then where it stands is
    // unknown.
    std::atomic<std::int64_t> m_RestartedAtNs{0};
    // [written before m_RestartedAtNs, tick reads] the write count of its
    // reply entry when the restart was seen (or the reports found stale): a
    // reply stored after it (another count) is one it sent after that,
    // whatever the clocks stamped.
    std::atomic<std::uint32_t> m_RestartReplyWrites{0};
    // [tick and bus reader] unheard since the cycle idled (another master
    // drove the bus) and not heard since: it may have been left enabled.
    // A start-up frame after that clears it (a restart switches it off).
    std::atomic<bool> m_MayBeEnabled{false};
    // [front end and tick write, tick clears; under the protocol's lock] an
    // error reset went to it (which may switch it off) and no reply came
    // since: its last reply no longer tells whether it is enabled. The
    // write count of its reply entry after the reset: a reply stored later
    // is one it sent after that.
    std::atomic<bool> m_ResetUnanswered{false};
    std::atomic<std::uint32_t> m_ResetReplyWrites{0};
    // [front end writes, tick reads] no enable went to it since that
    // reset: while unanswered, it may be off.
    std::atomic<bool> m_ResetNotEnabled{false};
};

class AxisModuleCanV2 : public CanV2Module, public AxisModule {
public:
    // Position control, CurrentScale 1, the temperature defaults.
    AxisModuleCanV2(CanId id, JointErrorCode errorCode, QTXCANVersion version);
    ~AxisModuleCanV2() override;

    // Stepper driver of the XC kind (hardware type 'C').
    bool IsStepperXC() const;
    // False only for an XC stepper whose firmware is older than 7.13; true
    // while no start-up frame arrived.
    bool IsZeroTorqueSupported() const;

    // Temperature = m_TempScale x raw + m_TempZero.
    float m_TempScale = 0.3125f;
    float m_TempZero = -25.6f;
    // Gear play to compensate, in joint units; active above 0.05.
    float m_GearPlay = 0;
    float m_GearPlayInc = 0; // step per cycle of the offset
    float m_GearPlayOffset = 0; // between -m_GearPlay and +m_GearPlay
    float m_GearPlayTurnPoint = 0; // extreme target of the current direction
    bool m_GearPlayDirectionUp = true;
    QTXCANVersion m_ProtocolVersion = QTXCANVersion::V2;
    // The last advanced error frame of a version-3 module: byte i in bits
    // 8 i to 8 i + 7.
    std::atomic<std::uint64_t> m_AdvancedErrorInfo{0};
    static constexpr unsigned ExtendedStateCount = 7;
    // Extended-state byte i (0 to 6) of that frame: its bytes 1 to 7, byte 0
    // being the frame's code; 0 for i out of range.
    std::uint8_t GetExtendedStateByte(unsigned i) const
    {
        return i < ExtendedStateCount
            ? static_cast<std::uint8_t>(m_AdvancedErrorInfo.load(std::memory_order_relaxed) >> (8 * (i + 1)))
            : 0;
    }
    std::atomic<double> m_AbsoluteEncoderValue{0};
    // The actual position as the absolute-encoder log compares it (motor
    // side: actual + GearZero / GearScale, turned with a negative scale),
    // written by the tick with every reply for the bus reader's log record,
    // which so reads no field the tick writes.
    std::atomic<double> m_MotorPositionForLog{0};
    // Progress of a parameter write: 0 none, 1 sent, 2 acknowledged,
    // 3 refused (memory locked), 4 refused (write failed).
    std::atomic<int> m_ParameterWriteState{0};
    std::atomic<std::uint8_t> m_ParameterIndex{0};
    std::atomic<std::uint8_t> m_ParameterSubIndex{0};
    // [tick] The error code as its last reply reported it (or a missing
    // reply's code): whether it follows set-points. m_ErrorCode adds "motor
    // not enabled" while the axis is held where it was enabled (see
    // HardwareProtocolQTXCANV2::HeldTarget).
    JointErrorCode m_ReplyCode = JointErrorCode::ModuleDead;
    // [tick] The error code of the last reply that came (a missing one does
    // not count).
    JointErrorCode m_LastAnswerCode = JointErrorCode::ModuleDead;
    // [front end and tick, under the protocol's lock] Its own referencing
    // run (m_Referencing): the write count of its reply entry when the
    // first cyclic frame after the start went out, -1 before. Only a reply
    // stored after it answers a frame the module got after the reference
    // command, so only such a one says that the run has ended (one from
    // before may still say referenced).
    std::atomic<std::int64_t> m_RunReplyWrites{-1};
    // [front end writes, tick sends and clears] the reference command's
    // repeat, due with the first cycle from this time on (steady ticks);
    // 0: none.
    std::atomic<std::int64_t> m_ReferenceRepeatAtNs{0};

    // [tick, front end] Ends what the protocol keeps of its referencing run
    // (the flag, the run's reply mark, a repeat not yet sent).
    void ClearReferencingRun();

    // [tick, front end] Where it stands is unknown: it never answered, or
    // restarted or went unheard (ForgetDriveReports) and has not answered
    // since.
    bool PositionUnknown() const;
    // [tick, front end] A position axis whose position is known follows
    // when its last reply says enabled (silent after it answered enabled,
    // it may still hear, and is sent the controlled stop), no disable went
    // to it since, and no reset unanswered that no enable followed (a
    // reset may switch a module off); held while its hold is
    // armed; on its own referencing run it goes by itself. Anything else:
    // no.
    Following JudgeFollowing() const override;
    // Answered, and since any restart or time unheard.
    bool ReportCurrent() const override;
    // The gear play: the position sent leads the command by up to it.
    double FollowingSlack() const override { return m_GearPlay; }
};

class DigitalIOModuleCanV2 : public CanV2Module, public DigitalIOModule {
public:
    // Error ModuleDead; negative counts are stored as 0.
    DigitalIOModuleCanV2(CanId id, int inputCount, int outputCount);
    ~DigitalIOModuleCanV2() override;

    // Automatic re-enabling after an error: 0 idle, 1 resetting, 2 enabling.
    int m_ReenableState = 0;
    SteadyTime m_ReenableStateTime{};
};

} // namespace Zorvan::Hardware
