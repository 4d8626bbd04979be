#pragma once
// A stand-in for the firmware of QTX modules (motor axes, digital I/O
// modules, base board, main board) on the in-process test bus. It knows
// only the frames on the wire, never the protocol code:
//   to a module (its identifier id):
//     0x14 .. position (axis) or outputs (I/O, base), 0x25 velocity,
//     0x16 zero torque                  -> reply on id + 1, temperatures on id + 3
//     0x01 <command>                    -> 0x06 reset, 0x08 zero, 0x09 enable,
//                                          0x0A disable, 0x0B reference, 0x0C align,
//                                          0xCC ping (start-up frame back),
//                                          0xCD unlock, 0xCF restart (start-up frame)
//     0x96 idx sub, 0x94 idx sub value  -> parameter reply / acknowledgement /
//                                          refusal on id + 2
//     0x03 0x63, 0x02 0x82 .. 0x92      -> version-2 referencing offset
//   a base module with sendBaseReadings answers each cyclic frame also with
//   its readings on id + 3 (0x12 0x99 voltage/temperature, 0x12 0xAA
//   current maxima)
//   0x01 0x30 on identifier 1           -> the status light
//   the main board reports on identifier 6 once per cycle (new counter).
// Replies are injected at once, on the sender's thread, through the bus's
// real receive path. Handling a cyclic frame allocates nothing, so a
// protocol's cycle can be counted together with its emulated peer.
//
// Values are the firmware's raw units (ticks, raw current and temperature,
// millivolts). An enabled axis (no error bit) follows the commanded ticks
// immediately, a disabled one stands; velocity frames are recorded, not
// integrated. A part in a gripper (partAtTicks) stops it short.
//
// Referencing: the reference command (0x0B) starts an axis' own run when it
// is enabled (no error bit), not silent and runs none (a repeat during a
// run changes nothing). "Referenced" (0x80) clears; the axis moves by itself towards
// its switch (Module::referencingRun), accelerating and braking at the
// run's acceleration up to its speed, and takes no set-point meanwhile
// (position frames are recorded as not followed). At the switch its count
// drops by the run's zero shift (its zero moves), it brakes to rest there,
// reports referenced and holds where it stands until a position frame
// comes. Without a speed it is referenced at once. Any error bit (a fault,
// a switch-off, a reset, a restart), a power loss (deaf) or silence cuts
// the run where it is: it moves no further by itself (the test's drive
// model may let it roll on where its power stage is off). A cut run
// reports nothing. The run moves on the bus's clock, whenever the axis
// takes a frame; a cut is taken when it takes the next one.

#include "support/hardware/ReceivedSetPoints.h"
#include "support/hardware/TestCanBus.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace ZorvanTest {

class QtxModuleEmulator {
public:
    using CanId = Zorvan::Hardware::CanId;
    using CanMessage = Zorvan::Hardware::CanMessage;

    enum class Kind { Axis, DigitalIO, Base };

    struct Module {
        Kind kind = Kind::Axis;
        unsigned id = 0;
        int protocolVersion = 2; // 3: 16-bit signed current in bytes 5 and 6

        // Reported.
        std::uint8_t errorBits = 0x04; // motor not enabled until enabled
        std::int32_t positionTicks = 0;
        std::int16_t currentRaw = 0;
        std::uint8_t status = 0x10; // 0x80 referenced, 0x40 aligned, 0x10 ready
        std::uint8_t inputs = 0; // I/O module inputs (reply byte 7)
        std::uint16_t temperatureMotorRaw = 0;
        std::uint16_t temperatureBoardRaw = 0;
        std::uint16_t inputMillivolts = 24000; // base board
        std::uint16_t inputCurrent = 0; // base board
        std::uint8_t hardwareId = 'P';
        std::uint8_t firmwareMajor = 7;
        std::uint8_t firmwareMinor = 13;
        bool silent = false; // answers nothing at all
        // Firmware whose error reset (0x06) leaves an enabled module
        // without an error enabled; by default it switches it off.
        bool resetKeepsEnabled = false;
        // An encoder glitch: added to the position of the next reply only.
        std::int32_t glitchTicks = 0;
        // A part in a gripper: an enabled axis closes (moves down) no
        // further than this, whatever it is sent.
        std::int32_t partAtTicks = std::numeric_limits<std::int32_t>::min();
        bool sendTemperature = true; // temperature frame with every reply
        // Base board readings, sent with every reply when sendBaseReadings.
        bool sendBaseReadings = false;
        std::uint16_t motorBusMillivolts = 48000;
        std::uint16_t temperatureCentidegrees = 3550;
        std::uint16_t motorCurrentMax = 0;
        std::uint16_t dioCurrentMax = 0;
        std::uint16_t inputCurrentMax = 0;

        // Faults of the link: deaf takes no frame at all (what is sent to it
        // is lost); a watchdog above zero trips when a cyclic frame comes
        // later than that after the one before (errors 0x08 and 0x04, and
        // the watchdog's error frame on id + 2).
        bool deaf = false;
        std::chrono::milliseconds watchdog{0};
        Zorvan::SteadyTime lastCyclic{};

        // Received.
        std::uint8_t outputs = 0; // byte 7 of the last 0x14 frame
        std::uint8_t velocityByte = 0; // byte 1 of the last position frame
        std::int16_t velocityValue = 0; // value of the last velocity frame
        bool zeroTorque = false; // the last cyclic frame was 0x16
        int lastCounter = -1; // counter byte of the last cyclic frame
        unsigned cyclicFrames = 0;
        std::array<unsigned, 256> commandCounts{}; // module commands by number
        // With recordSetPoints (axes): every position frame, with where the
        // axis stood and whether it followed (enabled: no error bit).
        bool recordSetPoints = false;
        std::vector<ReceivedSetPoint> received;

        // Parameter memory.
        bool unlocked = false;
        bool refuseUnlock = false; // 0xCD has no effect: writes are refused as locked
        bool failWrites = false; // writes refused with 0x68 (index, sub-index in bytes 5, 6)
        bool writesLost = false; // writes acknowledged but not stored
        std::map<std::pair<int, int>, std::int32_t> parameters; // (index, sub-index) -> value
        std::int32_t referencingOffset = 0; // version-2 frames
        std::int16_t referencingSpeed = 0;

        // Its own referencing run (see above), in its ticks.
        struct ReferencingRun {
            std::int32_t switchTicks = 0; // where the switch is, in its count before the run
            std::int32_t zeroShiftTicks = 0; // its count drops by this at the switch
            double speed = 0.0; // ticks a second; 0: referenced at once
            double acceleration = 0.0; // ticks a second squared
        };
        ReferencingRun referencingRun;
        bool referencing = false; // a run in progress (towards the switch or braking)
        unsigned referencingRuns = 0; // runs started
        unsigned referencingCuts = 0; // runs cut before their end
        // The ticks its count dropped by at switches, in all (a jump of the
        // count, no motion).
        std::int64_t zeroShifted = 0;

        // The run's progress (the emulator's own).
        struct RunState {
            double position = 0.0; // ticks, not rounded
            double velocity = 0.0; // ticks a second, signed
            Zorvan::SteadyTime at{}; // when it was last moved on
            double direction = 1.0; // towards the switch: +1 or -1
            bool braking = false; // past the switch: it reports referenced once at rest
        };
        RunState run;
    };

    struct MainBoard {
        bool present = false;
        std::uint16_t supply10mV = 2400; // 24 V
        std::uint16_t currentRaw = 3300; // 0 after the controller's offset
        bool stateBit1 = true; // e-stop / supply bits (bit 7 of bytes 6 and 7)
        bool stateBit2 = true;
    };

    // Installs itself as the bus's send hook.
    explicit QtxModuleEmulator(TestCanBus& bus);
    // Removes the hook.
    ~QtxModuleEmulator();
    QtxModuleEmulator(const QtxModuleEmulator&) = delete;
    QtxModuleEmulator& operator=(const QtxModuleEmulator&) = delete;

    void AddAxis(unsigned id, int protocolVersion = 2);
    void AddDigitalIO(unsigned id);
    void AddBase(unsigned id);
    void Remove(unsigned id);
    // Changes a module's state under the emulator's lock.
    void Update(unsigned id, const std::function<void(Module&)>& change);
    // A copy of the module's state; a missing module throws std::out_of_range.
    Module Get(unsigned id) const;

    void SetMainBoard(const MainBoard& board);
    // The last colour of the status light, and how many light frames came.
    std::array<std::uint8_t, 3> GetLed() const;
    unsigned GetLedFrames() const;

    // Unprompted frames of a module.
    void SendStartUp(unsigned id);
    // The module loses its power and comes back: disabled, not referenced
    // or aligned, its outputs off, its position where its encoder now
    // reads, and its start-up frame.
    void PowerCycle(unsigned id, std::int32_t positionTicks);
    void SendReply(unsigned id);
    void SendTemperature(unsigned id);
    void SendMainBoard();

private:
    // Up to this many frames answer one received frame.
    static constexpr unsigned MaxAnswers = 6;
    struct Answers {
        std::array<CanMessage, MaxAnswers> frames;
        unsigned count = 0;
        void Add(unsigned id, std::initializer_list<std::uint8_t> bytes);
    };

    void OnFrame(const CanMessage& frame);
    void Handle(Module& module, const CanMessage& frame, Answers& answers);
    void HandleCommand(Module& module, const CanMessage& frame, Answers& answers);
    void AddReply(const Module& module, Answers& answers) const;
    void AddTemperature(const Module& module, Answers& answers) const;
    void AddStartUp(const Module& module, Answers& answers) const;
    void AddMainBoard(Answers& answers) const;
    void AddBaseReadings(const Module& module, Answers& answers) const;
    void Deliver(const Answers& answers);
    // The axis' referencing run moved on to now, or cut.
    void MoveRun(Module& module) const;
    void StartRun(Module& module) const;
    void Add(Kind kind, unsigned id, int protocolVersion);

    TestCanBus& m_Bus;
    mutable std::mutex m_Mutex;
    std::map<unsigned, Module> m_Modules;
    MainBoard m_MainBoard;
    int m_LastCycleCounter = -1;
    std::array<std::uint8_t, 3> m_Led{};
    unsigned m_LedFrames = 0;
};

} // namespace ZorvanTest
