#pragma once
// A stand-in for CANopen nodes on the in-process test bus: CiA 402 drives
// and CiA 401 digital I/O modules, each answering from its own object
// dictionary only (it never calls the protocol code). What it knows of the
// wire (CiA 301):
//   0x600 + node, SDO request:
//     0x40 upload       -> 0x4F / 0x4B / 0x47 / 0x43 by the object's size,
//                          the unused bytes 0xAA (CiA 301 leaves them open)
//     0x2F/0x2B/0x27/0x23 download -> 0x60, the value stored
//     aborts (0x80): 0x06020000 no such object, 0x06090011 no such
//     subindex, 0x06010002 a write to a read-only object
//   emergencies (0x80 + node) sent on demand.
//   0x000 NMT: start, stop, pre-operational, reset node (every object back
//     to its power-on value) and reset communication (0x1000..0x1FFF back),
//     the resets with a boot-up frame; a stopped node answers no SDO.
//   CiA 402 drives: controlword writes (0x6040) move the power state
//     machine shown in 0x6041 (0x0250 switch on disabled, 0x0231 ready to
//     switch on, 0x0233 switched on, 0x0237 operation enabled, 0x0217 quick
//     stop active, 0x0218 fault), 0x6060 shows in 0x6061 (a mode that the
//     supported drive modes 0x6502 lack is refused with abort 0x06090031,
//     value too great), bit 12 is set
//     while interpolating (mode 7, enabled, controlword bit 4); in homing
//     mode (6) a rising bit 4 starts homing: method 35 attains at once;
//     others after homingTime on the bus clock (Poll), or fail when
//     homingFails, unless the drive has a homing run (Node::HomingRun): it
//     then moves by itself at each SYNC, finds its switch, moves its zero,
//     brakes and reports homing attained (statusword bits 12 and 10).
//     Bit 4 cleared or halt (bit 8) ends a run braking; a fault, quick
//     stop, switch-off, mode change, restart, NMT stop or reset, silence or
//     power loss cuts it where it is. A run ended either way reports
//     homing interrupted (bit 10 alone).
//   PDO objects (CiA 301): a mapping changes only while its PDO's COB-ID
//     has bit 31 set and, for the entries, its count is 0; otherwise abort
//     0x08000022. CiA 401 modules report their byte counts (0x6000:0,
//     0x6200:0).
//   0x700 + node heartbeat with the NMT state, every 0x1017 ms (the first
//     at once when 0x1017 is written; none while it is 0), sent by Poll
//     when the bus clock has reached it, and at once when a node changes
//     its NMT state on its own (ChangeNmtState).
//   Process data (CiA 301), only while operational: on SYNC (0x080) each
//     valid transmit PDO (0x1800.. with bit 31 clear) whose transmission
//     type n (1..240) divides the node's SYNC count is sent with its mapped
//     objects (0x1A00..), little-endian; a frame on a valid receive PDO's
//     COB-ID (0x1400..) writes the objects of its mapping (0x1600..). What a
//     written object does (by SDO or PDO): in CSP (mode 8) the position
//     0x6064 follows 0x607A at once, in IPO (mode 7) it takes 0x60C1:1
//     while bit 12 is shown, in Profile Position (mode 1) it takes 0x607A on
//     a rising controlword bit 4; in Profile Velocity (mode 3) it moves by
//     0x60FF counts per second between SYNCs (bus clock). All only while
//     operation is enabled; a CSP drive enabled goes to its 0x607A at once.
//     I/O modules send their inputs (0x6000:1..) and take their outputs
//     (0x6200:1..).
//   Faults on demand: silent after N SYNCs, no transmit PDOs (SDO still
//     answered), no SDO answers, transmit PDOs cut short, bit 12 never
//     shown, a restart (reset node with its boot-up).
// Answers go out at once, on the sender's thread, through the bus's real
// receive path; the emulator's lock is not held meanwhile. Answering an SDO,
// a SYNC or a receive PDO allocates nothing (for up to 64 transmit PDOs per
// SYNC), so a protocol's cycle can be counted together with its emulated
// peer.

#include "support/hardware/ReceivedSetPoints.h"
#include "support/hardware/TestCanBus.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ZorvanTest {

class CanOpenNodeEmulator {
public:
    using CanId = Zorvan::Hardware::CanId;
    using CanMessage = Zorvan::Hardware::CanMessage;

    enum class Kind { Drive, DigitalIO };

    struct Object {
        unsigned size = 4; // bytes, 1 to 4
        std::uint32_t value = 0;
        bool writable = true;
    };
    using Key = std::pair<int, int>; // index, subindex

    struct Node {
        Kind kind = Kind::Drive;
        unsigned id = 0;
        std::map<Key, Object> dictionary;
        std::map<Key, Object> powerOn; // the values a reset restores
        bool silent = false; // answers nothing, sends nothing
        bool sdo = true; // false: answers no SDO (heartbeats still go)
        std::uint8_t nmtState = 0x7F; // pre-operational after its boot-up
        Zorvan::SteadyTime nextHeartbeat{};
        // Homing (drives).
        std::chrono::milliseconds homingTime{300};
        bool homingFails = false;
        bool homing = false;
        Zorvan::SteadyTime homingDone{};
        // A homing run that moves (speed > 0): from where the drive stands
        // towards the switch at `switchAt` (counts) at `speed` (counts a
        // second), speeding up and braking at `acceleration` (counts a
        // second squared). Passing the switch it adds `zeroShift` to its
        // position count (its zero moves), then brakes to rest.
        struct HomingRun {
            double speed = 0;
            double acceleration = 0;
            std::int32_t switchAt = 0;
            std::int32_t zeroShift = 0;
        };
        HomingRun homingRun;
        // The run under way: towards the switch, braking after it (or after
        // bit 4 or halt), or none; its velocity (counts a second, signed) and
        // the counts it moved that are not yet whole.
        enum class HomingPhase { None, Seeking, Braking };
        HomingPhase homingPhase = HomingPhase::None;
        double homingVelocity = 0;
        double homingTravel = 0;
        bool homingAttains = false; // braking after the switch (not ended early)
        unsigned homingRuns = 0; // runs started
        unsigned homingsCut = 0; // runs cut or ended before they attained
        // The counts its position count moved by at switches, in all (a
        // jump of the count, no motion).
        std::int64_t zeroShifted = 0;
        unsigned answerLength = 8; // shorter: a broken node
        unsigned downloads = 0; // downloads taken
        unsigned uploads = 0; // uploads answered
        // Process data.
        unsigned syncs = 0; // SYNCs seen while operational
        Zorvan::SteadyTime lastSync{};
        bool pdo = true; // false: sends no transmit PDO
        int silentAfterSyncs = -1; // >= 0: silent from that many SYNCs on
        unsigned pdoLength = 8; // shorter: transmit PDOs cut to this length
        // An encoder glitch: added to the position (0x6064) the transmit
        // PDOs of the next SYNC report, then cleared.
        std::int32_t glitch = 0;
        bool interpolationBlocked = false; // bit 12 is never shown
        int displayedMode = -1; // >= 0: 0x6061 shows this, whatever 0x6060 holds
        std::uint32_t lastControl = 0; // the controlword before the last write
        double travel = 0; // profile velocity: counts not yet whole
        unsigned pdosSent = 0;
        unsigned pdosTaken = 0; // receive PDOs applied
        // With recordSetPoints (drives): every position set-point the drive
        // follows (CSP 0x607A, IPO 0x60C1:1 while interpolating, Profile
        // Position on its rising bit 4, and 0x607A when CSP is enabled) and
        // every one written while operation is not enabled, in order.
        bool recordSetPoints = false;
        std::vector<ReceivedSetPoint> received;
    };

    // Installs itself as the bus's send hook.
    explicit CanOpenNodeEmulator(TestCanBus& bus);
    // Removes the hook.
    ~CanOpenNodeEmulator();
    CanOpenNodeEmulator(const CanOpenNodeEmulator&) = delete;
    CanOpenNodeEmulator& operator=(const CanOpenNodeEmulator&) = delete;

    // A drive with the CiA 301 / 402 objects the controller uses, in
    // switch_on_disabled (statusword 0x0250), named "Drive<id>" with
    // software "FW-1.0".
    void AddDrive(unsigned id);
    // An I/O module with the given byte counts (0x6000:0, 0x6200:0).
    void AddDigitalIO(unsigned id, unsigned inputBytes, unsigned outputBytes);
    void Remove(unsigned id);

    // Changes a node under the emulator's lock.
    void Update(unsigned id, const std::function<void(Node&)>& change);
    // A copy of the node; a missing node throws std::out_of_range.
    Node Get(unsigned id) const;
    // One object (created or replaced), also as its power-on value.
    void SetObject(unsigned id, int index, int subIndex, unsigned size, std::uint32_t value, bool writable = true);
    // The value of an object; missing: std::out_of_range.
    std::uint32_t GetObject(unsigned id, int index, int subIndex) const;
    // An identification text (0x1008 or 0x100A): one character per
    // subindex from 1, zeros after it up to subindex 32.
    void SetText(unsigned id, int index, const std::string& text);

    // An emergency frame: code, register, five manufacturer bytes.
    void SendEmergency(unsigned id, std::uint16_t code, std::uint8_t reg,
                       const std::array<std::uint8_t, 5>& manufacturer = {});

    // Sends a frame as a node: through the bus's receive path, stamped
    // now. A frame sent while another is being delivered on this thread (a
    // request the controller writes from inside its receive hook) waits
    // until that one is done, as it would on a real bus.
    void Transmit(CanMessage frame);

    // Sends the heartbeats that are due by the bus clock (call after the
    // clock moved).
    void Poll();

    // The inputs of an I/O module (0x6000:1.., byte 0 first).
    void SetInputs(unsigned id, std::uint64_t bits);
    // The outputs an I/O module holds (0x6200:1.., byte 0 first).
    std::uint64_t Outputs(unsigned id) const;
    // The drive's position actual value 0x6064 as a signed count.
    std::int32_t Position(unsigned id) const;
    // A node restarts: every object back to its power-on value, boot-up
    // frame, pre-operational.
    void Restart(unsigned id);
    // A node goes to an NMT state on its own (0x04 stopped, 0x7F
    // pre-operational, 0x05 operational) and says so in a heartbeat at once.
    void ChangeNmtState(unsigned id, std::uint8_t state);
    // A drive faults on its own (CiA 402 fault, statusword 0x0208) and says
    // so in an emergency with this code; a fault reset (controlword bit 7)
    // ends it. It follows no set-point meanwhile.
    void Fault(unsigned id, std::uint16_t code = 0x2310);
    // A drive in operation goes to quick stop active on its own
    // (statusword 0x0207, its own quick-stop ramp) and follows no set-point
    // until it is enabled again.
    void QuickStop(unsigned id);

    // The answer an upload request of this object gets, as the node would
    // send it (for tests that inject answers themselves).
    CanMessage Answer(unsigned id, int index, int subIndex) const;

private:
    void OnFrame(const CanMessage& frame);
    // The answer to one SDO request; false when there is none.
    bool AnswerSdo(Node& node, const CanMessage& request, CanMessage& answer) const;
    // An NMT command to one node; true with a boot-up frame to send.
    bool ApplyNmt(Node& node, std::uint8_t command, CanMessage& bootUp) const;
    // A download that the object's rules refuse: the abort code, else 0.
    static std::uint32_t Refusal(const Node& node, int index, int subIndex, std::uint32_t value);
    // What a stored value sets off (power state machine, mode display).
    void AfterWrite(Node& node, int index, int subIndex) const;
    // The frames one SYNC or NMT command brings, without allocating.
    struct Outbox {
        std::array<CanMessage, 64> frames;
        std::size_t count = 0;
        void Add(const CanMessage& frame);
    };
    // A SYNC to every operational node: motion, then its due transmit PDOs.
    void OnSync(Outbox& out);
    // A frame on a receive PDO's COB-ID; false when no node takes it.
    bool OnReceivePdo(const CanMessage& frame);
    static std::uint32_t Mapped(const Node& node, std::uint32_t entry);
    // A set-point of the drive, recorded when it records them.
    void Received(Node& node, std::uint32_t target, bool follows) const;
    static void SetStatus(Node& node, std::uint16_t bits, std::uint16_t mask);
    // A homing under way ends where the drive is: homing interrupted.
    static void CutHoming(Node& node);
    // One SYNC's step of a homing run over `seconds`.
    static void MoveHoming(Node& node, double seconds);

    TestCanBus& m_Bus;
    mutable std::mutex m_Mutex;
    std::map<unsigned, Node> m_Nodes;
};

} // namespace ZorvanTest
