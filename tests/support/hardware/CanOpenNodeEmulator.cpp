/*
 * Plays CANopen drives and digital I/O nodes on a test bus, each node being an object dictionary
 * plus some run-time state. Frames sent on the bus reach OnFrame, which sorts them into NMT, SYNC,
 * SDO and receive PDOs; writes by SDO or PDO end in AfterWrite, which runs the drive's state
 * machine and motion. Motion advances with SYNC, while heartbeats and timed homing advance only
 * when the test calls Poll. m_Mutex guards the nodes, and answers are gathered under it but
 * transmitted after its release, since delivering a frame can bring the next one back into
 * OnFrame.
 */
#include "support/hardware/CanOpenNodeEmulator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace ZorvanTest {

namespace {

// Fills the data bytes of an SDO upload answer that carry no value, so a client that reads more
// bytes than the command announces sees 0xAA and not a harmless zero.
constexpr std::uint8_t Unused = 0xAA;

CanOpenNodeEmulator::CanMessage Frame(unsigned id, const std::uint8_t (&bytes)[8], unsigned length)
{
    return CanOpenNodeEmulator::CanMessage(Zorvan::Hardware::CanId(id), length, bytes, {});
}

// Fills out with an SDO abort, index and code low byte first: code 0x06090011 ends up as 11 00 09
// 06 in bytes 4 to 7.
void Abort(unsigned node, int index, int subIndex, std::uint32_t code, std::uint8_t (&out)[8])
{
    const std::uint8_t bytes[8] = {0x80,
                                   static_cast<std::uint8_t>(index),
                                   static_cast<std::uint8_t>(index >> 8),
                                   static_cast<std::uint8_t>(subIndex),
                                   static_cast<std::uint8_t>(code),
                                   static_cast<std::uint8_t>(code >> 8),
                                   static_cast<std::uint8_t>(code >> 16),
                                   static_cast<std::uint8_t>(code >> 24)};
    (void)node;
    std::copy(std::begin(bytes), std::end(bytes), std::begin(out));
}

// The PDO communication and mapping objects, every PDO invalid (COB-ID bit
// 31) and unmapped, as after a node's boot-up without a stored mapping.
void AddPdoObjects(std::map<CanOpenNodeEmulator::Key, CanOpenNodeEmulator::Object>& d, unsigned id,
                   std::initializer_list<int> receive, std::initializer_list<int> transmit)
{
    // The low digit of the communication index numbers the PDO. For comm 0x1801, base 0x180 and
    // node 5 the COB-ID is 0x180 + 0x100 + 5 = 0x285, stored as 0x80000285 until a master clears
    // bit 31. The mapping lies 0x200 higher, here at 0x1A01: a one-byte count in sub-index 0 and
    // eight four-byte entries.
    auto add = [&](int comm, std::uint32_t base) {
        const std::uint32_t cobId = base + 0x100u * static_cast<std::uint32_t>(comm & 0xF) + id;
        d[{comm, 1}] = {4, 0x80000000u | cobId, true};
        d[{comm, 2}] = {1, 0, true};
        for (int sub = 0; sub <= 8; ++sub)
            d[{comm + 0x200, sub}] = {sub == 0 ? 1u : 4u, 0, true};
    };
    for (int comm : receive)
        add(comm, 0x200);
    for (int comm : transmit)
        add(comm, 0x180);
}

} // namespace

// The hook keeps a pointer to this object, so the bus must outlive the emulator, whose destructor
// takes the hook off again.
CanOpenNodeEmulator::CanOpenNodeEmulator(TestCanBus& bus) : m_Bus(bus)
{
    m_Bus.SetSendHook([this](const CanMessage& frame) { OnFrame(frame); });
}

CanOpenNodeEmulator::~CanOpenNodeEmulator() { m_Bus.SetSendHook(nullptr); }

// The entries read {size in bytes, value, writable}. The node is built outside the lock and then
// replaces a node of the same id, if there is one.
void CanOpenNodeEmulator::AddDrive(unsigned id)
{
    Node node;
    node.kind = Kind::Drive;
    node.id = id;
    auto& d = node.dictionary;
    d[{0x1001, 0}] = {1, 0, false};
    d[{0x1003, 0}] = {1, 0, true};
    for (int sub = 1; sub <= 8; ++sub)
        d[{0x1003, sub}] = {4, 0, false};
    d[{0x1017, 0}] = {2, 0, true};
    d[{0x2039, 1}] = {4, 0, false};
    d[{0x2039, 2}] = {4, 0, false};
    d[{0x2039, 3}] = {4, 0, false};
    d[{0x2039, 4}] = {4, 0, false};
    d[{0x3202, 0}] = {4, 0x41, true};
    d[{0x3243, 1}] = {4, 0, true};
    d[{0x3701, 0}] = {2, 0, true};
    d[{0x4014, 1}] = {4, 24000, false};
    d[{0x4014, 2}] = {4, 24000, false};
    d[{0x4014, 3}] = {4, 300, false};
    d[{0x6040, 0}] = {2, 0, true};
    // Masked with 0x6F this is 0x40, switch on disabled, so a master has to walk the drive up
    // through the power states before it moves.
    d[{0x6041, 0}] = {2, 0x0250, false};
    d[{0x6044, 0}] = {2, 0, false};
    d[{0x6060, 0}] = {1, 0, true};
    d[{0x6061, 0}] = {1, 0, false};
    // Profile position, profile velocity, homing, interpolated position,
    // cyclic synchronous position and velocity (CiA 402 bits 0, 2, 5..8).
    d[{0x6502, 0}] = {4, 0x1E5, false};
    d[{0x6064, 0}] = {4, 0, false};
    d[{0x6078, 0}] = {2, 0, false};
    d[{0x607A, 0}] = {4, 0, true};
    d[{0x607C, 0}] = {4, 0, true};
    d[{0x607D, 1}] = {4, 0, true};
    d[{0x607D, 2}] = {4, 0, true};
    d[{0x6098, 0}] = {1, 0, true};
    d[{0x60FF, 0}] = {4, 0, true};
    d[{0x60A9, 0}] = {4, 0, true};
    d[{0x60C1, 1}] = {4, 0, true};
    // By CiA 402 the interpolation period is sub-index 1 times ten to the power of sub-index 2:
    // 0xFD is -3 as a signed byte, which makes 1 ms.
    d[{0x60C2, 1}] = {1, 1, true};
    d[{0x60C2, 2}] = {1, 0xFD, true};
    d[{0x60C4, 6}] = {1, 0, true};
    AddPdoObjects(d, id, {0x1400}, {0x1800, 0x1801, 0x1802});
    {
        std::lock_guard lock(m_Mutex);
        // The copy is what an NMT reset restores. It must be taken before the next line moves the
        // node away.
        node.powerOn = node.dictionary;
        m_Nodes[id] = std::move(node);
    }
    // SetText looks the node up in m_Nodes and takes the lock itself, so it comes after the block
    // above.
    SetText(id, 0x1008, "Drive" + std::to_string(id));
    SetText(id, 0x100A, "FW-1.0");
}

// Sub-index 0 of 0x6000 and 0x6200 holds the number of bytes, the following ones a byte each.
// SetInputs and Outputs reach the first eight bytes, as many as fit their 64 bits.
void CanOpenNodeEmulator::AddDigitalIO(unsigned id, unsigned inputBytes, unsigned outputBytes)
{
    Node node;
    node.kind = Kind::DigitalIO;
    node.id = id;
    auto& d = node.dictionary;
    d[{0x1001, 0}] = {1, 0, false};
    d[{0x1017, 0}] = {2, 0, true};
    d[{0x6000, 0}] = {1, inputBytes, false};
    for (unsigned sub = 1; sub <= inputBytes; ++sub)
        d[{0x6000, static_cast<int>(sub)}] = {1, 0, false};
    d[{0x6200, 0}] = {1, outputBytes, false};
    for (unsigned sub = 1; sub <= outputBytes; ++sub)
        d[{0x6200, static_cast<int>(sub)}] = {1, 0, true};
    AddPdoObjects(d, id, {0x1400}, {0x1800});
    {
        std::lock_guard lock(m_Mutex);
        node.powerOn = node.dictionary;
        m_Nodes[id] = std::move(node);
    }
    SetText(id, 0x1008, "IO" + std::to_string(id));
    SetText(id, 0x100A, "IO-FW");
}

void CanOpenNodeEmulator::Remove(unsigned id)
{
    std::lock_guard lock(m_Mutex);
    m_Nodes.erase(id);
}

// Runs change with the lock held, so no frame is processed against a half-changed node. An unknown
// id throws std::out_of_range, as in the other methods that use at().
void CanOpenNodeEmulator::Update(unsigned id, const std::function<void(Node&)>& change)
{
    std::lock_guard lock(m_Mutex);
    change(m_Nodes.at(id));
}

CanOpenNodeEmulator::Node CanOpenNodeEmulator::Get(unsigned id) const
{
    std::lock_guard lock(m_Mutex);
    return m_Nodes.at(id);
}

// Creates or replaces the object in the power-on copy too, so that the value outlasts an NMT reset
// or Restart.
void CanOpenNodeEmulator::SetObject(unsigned id, int index, int subIndex, unsigned size, std::uint32_t value,
                                    bool writable)
{
    std::lock_guard lock(m_Mutex);
    Node& node = m_Nodes.at(id);
    node.dictionary[{index, subIndex}] = {size, value, writable};
    node.powerOn[{index, subIndex}] = {size, value, writable};
}

std::uint32_t CanOpenNodeEmulator::GetObject(unsigned id, int index, int subIndex) const
{
    std::lock_guard lock(m_Mutex);
    return m_Nodes.at(id).dictionary.at({index, subIndex}).value;
}

// Stores a text one character per sub-index, with its length in sub-index 0 and room for 32
// characters. "IO5" gives 3 in sub-index 0, the characters in 1 to 3 and zeros in 4 to 32, which
// also wipes the rest of a longer earlier text.
void CanOpenNodeEmulator::SetText(unsigned id, int index, const std::string& text)
{
    std::lock_guard lock(m_Mutex);
    Node& node = m_Nodes.at(id);
    node.dictionary[{index, 0}] = {1, static_cast<std::uint32_t>(text.size()), false};
    for (int sub = 1; sub <= 32; ++sub) {
        const std::size_t at = static_cast<std::size_t>(sub - 1);
        const std::uint32_t c = at < text.size() ? static_cast<std::uint8_t>(text[at]) : 0;
        node.dictionary[{index, sub}] = {1, c, false};
    }
    for (int sub = 0; sub <= 32; ++sub)
        node.powerOn[{index, sub}] = node.dictionary[{index, sub}];
}

// The code goes out low byte first: 0x8130 becomes 30 81. Node state is neither read nor changed
// here, so the frame goes out even for a silent node; Fault does the state change before it calls
// this.
void CanOpenNodeEmulator::SendEmergency(unsigned id, std::uint16_t code, std::uint8_t reg,
                                        const std::array<std::uint8_t, 5>& manufacturer)
{
    const std::uint8_t bytes[8] = {static_cast<std::uint8_t>(code),
                                   static_cast<std::uint8_t>(code >> 8),
                                   reg,
                                   manufacturer[0],
                                   manufacturer[1],
                                   manufacturer[2],
                                   manufacturer[3],
                                   manufacturer[4]};
    Transmit(Frame(0x80 + id, bytes, 8));
}

// Answers one expedited SDO request and applies a download to the node; the caller holds the lock
// if node is a shared one. False means that nothing is to be sent, so the client runs into its
// timeout; aborts are answers too and return true.
bool CanOpenNodeEmulator::AnswerSdo(Node& node, const CanMessage& request, CanMessage& answer) const
{
    if (request.GetLength() < 8)
        return false; // CiA 301: an SDO request has eight bytes
    const int index = request[1] | request[2] << 8;
    const int sub = request[3];
    std::uint8_t bytes[8] = {0, request[1], request[2], request[3], Unused, Unused, Unused, Unused};
    const auto found = node.dictionary.find({index, sub});
    const std::uint8_t command = request[0];
    if (found == node.dictionary.end()) {
        // lower_bound finds the first entry at or after sub-index 0 of this index. If that entry
        // has the same index, just the sub-index is missing (0x06090011); otherwise the whole
        // object is (0x06020000).
        const auto sameIndex = node.dictionary.lower_bound({index, 0});
        const bool indexKnown = sameIndex != node.dictionary.end() && sameIndex->first.first == index;
        Abort(node.id, index, sub, indexKnown ? 0x06090011u : 0x06020000u, bytes);
    } else if (command == 0x40) {
        static constexpr std::uint8_t Commands[] = {0x4F, 0x4B, 0x47, 0x43};
        const Object& object = found->second;
        // The command byte tells the client how many data bytes count: size 1 gives 0x4F, 2 gives
        // 0x4B, 3 gives 0x47 and 4 gives 0x43.
        bytes[0] = Commands[(object.size - 1) & 3u];
        for (unsigned i = 0; i < object.size && i < 4; ++i)
            bytes[4 + i] = static_cast<std::uint8_t>(object.value >> (8 * i));
        ++node.uploads;
    } else if (command == 0x2F || command == 0x2B || command == 0x27 || command == 0x23) {
        Object& object = found->second;
        if (!object.writable) {
            Abort(node.id, index, sub, 0x06010002u, bytes);
        } else {
            // Bits 2 and 3 of the command count the unused data bytes: 0x2B has 2 there, so 4 - 2
            // = 2 bytes are taken; 0x23 has 0 and takes four.
            const unsigned size = 4u - ((command >> 2) & 3u);
            std::uint32_t value = 0;
            for (unsigned i = 0; i < size; ++i)
                value |= static_cast<std::uint32_t>(request[4 + i]) << (8 * i);
            // Asked before the value is stored, so a refused write leaves the dictionary, the
            // drive's state and the download count as they were.
            if (const std::uint32_t refusal = Refusal(node, index, sub, value)) {
                Abort(node.id, index, sub, refusal, bytes);
                answer = Frame(0x580 + node.id, bytes, node.answerLength);
                return true;
            }
            object.value = value;
            // AfterWrite reads the new value back from the dictionary, so it has to follow the
            // assignment.
            AfterWrite(node, index, sub);
            // Poll sends one heartbeat for each period since nextHeartbeat; left at an old time,
            // it would bring a burst of late ones.
            if (index == 0x1017 && sub == 0)
                node.nextHeartbeat = m_Bus.Now(); // heartbeats begin at once
            bytes[0] = 0x60;
            // A download confirmation has zeros in its data bytes, so the 0xAA filling is
            // overwritten.
            for (unsigned i = 4; i < 8; ++i)
                bytes[i] = 0;
            ++node.downloads;
        }
    } else {
        // Expedited transfers are the ones understood here; segment or block commands end as an
        // unknown command specifier.
        Abort(node.id, index, sub, 0x05040001u, bytes);
    }
    // The length comes from the node, so a test can have answers, aborts included, go out shorter
    // than eight bytes.
    answer = Frame(0x580 + node.id, bytes, node.answerLength);
    return true;
}

// Shows what an upload would answer without sending anything. It works on a copy, so the upload
// count stays as it is, and it does not ask whether the node is silent, stopped or has its SDO
// switched off.
CanOpenNodeEmulator::CanMessage CanOpenNodeEmulator::Answer(unsigned id, int index, int subIndex) const
{
    std::lock_guard lock(m_Mutex);
    Node copy = m_Nodes.at(id);
    const std::uint8_t request[8] = {0x40,
                                     static_cast<std::uint8_t>(index),
                                     static_cast<std::uint8_t>(index >> 8),
                                     static_cast<std::uint8_t>(subIndex),
                                     0,
                                     0,
                                     0,
                                     0};
    CanMessage answer;
    AnswerSdo(copy, Frame(0x600 + id, request, 8), answer);
    return answer;
}

// Returns true only for the two resets, which leave a boot-up frame in bootUp for the caller to
// send after releasing the lock; for other commands bootUp is untouched.
bool CanOpenNodeEmulator::ApplyNmt(Node& node, std::uint8_t command, CanMessage& bootUp) const
{
    // Comes before the dictionary is restored: 0x81 then overwrites the statusword with the
    // power-on one, while after 0x82 the bits set by CutHoming stay, as 0x6041 lies outside the
    // restored range.
    if (command != 0x01)
        CutHoming(node); // only operational, a drive homes
    switch (command) {
    case 0x01: node.nmtState = 0x05; return false;
    case 0x02: node.nmtState = 0x04; return false;
    case 0x80: node.nmtState = 0x7F; return false;
    case 0x81: node.dictionary = node.powerOn; break;
    case 0x82:
        // Reset communication restores 0x1000 to 0x1FFF alone: PDO settings and heartbeat time
        // fall back, while the power state, mode and position survive.
        for (auto& [key, object] : node.powerOn)
            if (key.first >= 0x1000 && key.first <= 0x1FFF)
                node.dictionary[key] = object;
        break;
    default: return false; // CiA 301 defines no other command
    }
    // Through initialisation back to pre-operational, announced by boot-up.
    node.nmtState = 0x7F;
    const std::uint8_t bytes[8] = {0x00};
    bootUp = Frame(0x700 + node.id, bytes, 1);
    return true;
}

// Returns 0 when the write may go ahead, otherwise the SDO abort code. Two things are checked: the
// mode of operation and the PDO mapping.
std::uint32_t CanOpenNodeEmulator::Refusal(const Node& node, int index, int subIndex, std::uint32_t value)
{
    constexpr std::uint32_t NotNow = 0x08000022u; // data cannot be stored in the present device state
    if (index == 0x6060 && subIndex == 0) {
        // The bit of each mode of operation in the supported drive modes.
        int bit = -1;
        // Mode 8 gives bit 7, which is set in the 0x1E5 of AddDrive, so it is accepted. Mode 4 has
        // no case here, keeps -1 and is refused.
        switch (static_cast<std::int8_t>(value)) {
        case 1: bit = 0; break;
        case 3: bit = 2; break;
        case 6: bit = 5; break;
        case 7: bit = 6; break;
        case 8: bit = 7; break;
        case 9: bit = 8; break;
        default: break;
        }
        const auto supported = node.dictionary.find({0x6502, 0});
        // A node without 0x6502 takes any mode. The test for bit >= 0 comes first because a shift
        // by -1 is undefined.
        const bool known = supported == node.dictionary.end() || (bit >= 0 && ((supported->second.value >> bit) & 1u));
        return known ? 0 : 0x06090031u; // value too great
    }
    const bool mapping = (index >= 0x1600 && index <= 0x1603) || (index >= 0x1A00 && index <= 0x1A03);
    if (!mapping)
        return 0;
    // Mapping 0x1A01 belongs to communication object 0x1801. A master must first set bit 31 of its
    // COB-ID, then write 0 to the mapping's sub-index 0, then the entries and last the new count;
    // an entry written while the PDO is valid or the count is not zero gets NotNow.
    const auto comm = node.dictionary.find({index - 0x200, 1});
    const bool invalid = comm != node.dictionary.end() && (comm->second.value & 0x80000000u) != 0;
    const auto count = node.dictionary.find({index, 0});
    const bool empty = count != node.dictionary.end() && count->second.value == 0;
    if (!invalid)
        return NotNow;
    if (subIndex > 0 && !empty)
        return NotNow;
    (void)value;
    return 0;
}

// Clears the mask and then sets bits, leaving the rest alone: 0x1627 with bits 0x0400 and mask
// 0x3400 becomes 0x0627.
void CanOpenNodeEmulator::SetStatus(Node& node, std::uint16_t bits, std::uint16_t mask)
{
    auto& status = node.dictionary[{0x6041, 0}].value;
    status = (status & ~static_cast<std::uint32_t>(mask)) | bits;
}

// Carries out what a write means to a drive, for SDO and PDO alike. The new value must already be
// in the dictionary and the lock held. Behaviour depends on the displayed mode 0x6061, not on the
// requested 0x6060.
void CanOpenNodeEmulator::AfterWrite(Node& node, int index, int subIndex) const
{
    if (node.kind != Kind::Drive)
        return;
    auto& d = node.dictionary;
    const bool operationEnabled = (d[{0x6041, 0}].value & 0x6F) == 0x27;
    const std::uint32_t activeMode = d[{0x6061, 0}].value;
    // Set-points: where the position goes at once.
    if (index == 0x60C1 && subIndex == 1) {
        // Mode 7 follows set-points only while statusword bit 12 says that interpolation is
        // active; the controlword branch below sets that bit.
        const bool follows = operationEnabled && activeMode == 7 && (d[{0x6041, 0}].value & 0x1000);
        // Recorded before the position changes, so the entry shows where the drive stood when the
        // target came. An enabled drive in another mode ignores the set-point and records nothing.
        if (follows || !operationEnabled)
            Received(node, d[{0x60C1, 1}].value, follows);
        if (follows)
            d[{0x6064, 0}].value = d[{0x60C1, 1}].value;
        return;
    }
    if (subIndex != 0)
        return;
    if (index == 0x607A) {
        const bool follows = operationEnabled && activeMode == 8;
        // A homing drive moves by itself: a target sent to it is one it
        // does not follow.
        if (follows || !operationEnabled || activeMode == 6)
            Received(node, d[{0x607A, 0}].value, follows);
        if (follows)
            d[{0x6064, 0}].value = d[{0x607A, 0}].value;
        return;
    }
    if (index == 0x6060) {
        // A new mode: its mode-specific bits (12, 13) start cleared.
        d[{0x6061, 0}].value =
            node.displayedMode >= 0 ? static_cast<std::uint32_t>(node.displayedMode) : d[{0x6060, 0}].value;
        CutHoming(node);
        SetStatus(node, 0, 0x3000);
        return;
    }
    if (index != 0x6040)
        return;
    // The CiA 402 power state machine (statusword bits 0..6 and 9).
    constexpr std::uint16_t StateMask = 0x006F;
    // The usual way up, seen through StateMask: 0x40, control 0x06 to 0x21, control 0x07 to 0x23,
    // control 0x0F to 0x27. Control 0x0F sent straight to 0x21 changes nothing, so each step needs
    // its own write.
    constexpr std::uint16_t SwitchOnDisabled = 0x0040, ReadyToSwitchOn = 0x0021, SwitchedOn = 0x0023,
                            OperationEnabled = 0x0027, QuickStopActive = 0x0007, Fault = 0x0008;
    const auto control = static_cast<std::uint16_t>(d[{0x6040, 0}].value);
    const auto status = static_cast<std::uint16_t>(d[{0x6041, 0}].value);
    const std::uint16_t state = status & StateMask;
    std::uint16_t next = state;
    const std::uint16_t command = control & 0x8F;
    // A fault is left through control bit 7 alone, and then to switch on disabled. The second test
    // also recognises a fault while bit 5 or 6 is set.
    if (state == Fault || (status & 0x0F) == Fault) {
        if (control & 0x80)
            next = SwitchOnDisabled;
    } else if ((control & 0x02) == 0) { // disable voltage
        // Tested before quick stop: a controlword of 0 has the quick stop bit clear as well, but
        // must remove the voltage.
        next = SwitchOnDisabled;
    } else if ((control & 0x06) == 0x02) { // quick stop
        next = state == OperationEnabled || state == QuickStopActive ? QuickStopActive : SwitchOnDisabled;
    } else if ((command & 0x07) == 0x06) { // shutdown
        if (state == SwitchOnDisabled || state == SwitchedOn || state == OperationEnabled)
            next = ReadyToSwitchOn;
    } else if ((command & 0x0F) == 0x07) { // switch on / disable operation
        if (state == ReadyToSwitchOn || state == OperationEnabled)
            next = SwitchedOn;
    } else if ((command & 0x0F) == 0x0F) { // enable operation
        if (state == SwitchedOn || state == QuickStopActive)
            next = OperationEnabled;
    }
    // Bits outside the mask survive, such as 0x0010: 0x0250 becomes 0x0231 after a shutdown
    // command.
    SetStatus(node, next | 0x0200, StateMask | 0x0200 | 0x0008);
    const std::uint32_t mode = d[{0x6061, 0}].value;
    const bool enabled = next == OperationEnabled;
    // Cyclic synchronous position: enabled, the drive follows its target.
    if (mode == 8 && enabled && state != OperationEnabled) {
        Received(node, d[{0x607A, 0}].value, true);
        d[{0x6064, 0}].value = d[{0x607A, 0}].value;
    }
    // Interpolation active while enabled in mode 7 with bit 4.
    SetStatus(node, mode == 7 && enabled && (control & 0x10) && !node.interpolationBlocked ? 0x1000 : 0,
              mode == 7 ? 0x1000 : 0);
    // Profile position: a new set-point on a rising bit 4.
    const bool rising = (control & 0x10) && !(node.lastControl & 0x10);
    // rising compares with the previous controlword, so it has to be worked out before lastControl
    // is updated. Control 0x0F followed by 0x1F starts a move; a repeated 0x1F does not.
    if (mode == 1 && enabled && rising) {
        Received(node, d[{0x607A, 0}].value, true);
        d[{0x6064, 0}].value = d[{0x607A, 0}].value;
    }
    node.lastControl = control;
    // Homing: switched off (or faulted, quick-stopped) the run is cut;
    // bit 4 cleared or halt ends a moving run braking, a timed one at once.
    if (!enabled) {
        CutHoming(node);
    } else if (mode == 6 && (!(control & 0x10) || (control & 0x100))) {
        // A moving run only changes phase here and keeps its speed; MoveHoming brings it to rest
        // over the following SYNCs and counts it as cut then.
        if (node.homingPhase == Node::HomingPhase::Seeking)
            node.homingPhase = Node::HomingPhase::Braking;
        else if (node.homing)
            CutHoming(node);
    }
    // Taken after the cuts above, so a run that is still braking counts as running and a new start
    // bit does not restart it.
    const bool running = node.homing || node.homingPhase != Node::HomingPhase::None;
    if (mode == 6 && enabled && rising && !(control & 0x100) && !running) {
        const auto method = static_cast<std::int8_t>(d[{0x6098, 0}].value);
        SetStatus(node, 0, 0x3400); // homing in progress
        // Method 35 takes the present position as home without moving, so success shows at once.
        if (method == 35) {
            node.homing = node.homingFails; // fails by the next Poll
            node.homingDone = m_Bus.Now();
            if (!node.homingFails)
                SetStatus(node, 0x1400, 0x3400);
        } else if (node.homingRun.speed > 0) {
            // With a speed set, the run starts from rest and is moved on by OnSync.
            node.homingPhase = Node::HomingPhase::Seeking;
            node.homingVelocity = 0;
            node.homingTravel = 0;
            node.homingAttains = false;
            ++node.homingRuns;
        } else {
            // Without a speed the position does not move; Poll ends the run once homingTime has
            // passed.
            node.homing = true;
            node.homingDone = m_Bus.Now() + node.homingTime;
        }
    }
}

// Does nothing when no run is active, so callers need not check and homingsCut counts real cuts
// only. Bit 10 set with 12 and 13 clear means homing was interrupted.
void CanOpenNodeEmulator::CutHoming(Node& node)
{
    if (!node.homing && node.homingPhase == Node::HomingPhase::None)
        return;
    node.homing = false;
    node.homingPhase = Node::HomingPhase::None;
    node.homingVelocity = 0;
    node.homingTravel = 0;
    ++node.homingsCut;
    SetStatus(node, 0x0400, 0x3400);
}

// Moves a homing drive on by the time since the last SYNC. Seeking speeds up towards the switch,
// Braking slows down to rest; the distance is the mean speed times the time of each part.
void CanOpenNodeEmulator::MoveHoming(Node& node, double seconds)
{
    const Node::HomingRun& run = node.homingRun;
    auto& position = node.dictionary[{0x6064, 0}].value;
    const auto before = static_cast<std::int32_t>(position);
    double v = node.homingVelocity;
    double moved = 0;
    if (node.homingPhase == Node::HomingPhase::Seeking) {
        // Towards the switch, speeding up to the run's speed.
        const double direction = run.switchAt >= before ? 1.0 : -1.0;
        const double speed = std::fabs(v);
        // Time left until full speed; without acceleration it is 0 and full speed holds at once.
        // From rest with speed 1000 and acceleration 10000 it is 0.1 s, so a 10 ms step ends at
        // 100 counts/s and covers 0.5 counts.
        const double rising = run.acceleration > 0 ? (run.speed - speed) / run.acceleration : 0.0;
        if (rising >= seconds) {
            const double after = speed + run.acceleration * seconds;
            moved = direction * (speed + after) / 2 * seconds;
            v = direction * after;
        } else {
            // The step is split where full speed is reached: from 950 counts/s, 5 ms of rising
            // give 4.875 counts and 5 ms at 1000 give 5.
            moved = direction * ((speed + run.speed) / 2 * rising + run.speed * (seconds - rising));
            v = direction * run.speed;
        }
    } else {
        const double speed = std::fabs(v);
        const double stopping = run.acceleration > 0 ? speed / run.acceleration : 0.0;
        // The drive comes to rest within this step. v is set to exactly 0, which the end test at
        // the bottom relies on.
        if (stopping <= seconds) {
            moved = v * stopping / 2;
            v = 0;
        } else {
            const double after = speed - run.acceleration * seconds;
            moved = std::copysign((speed + after) / 2 * seconds, v);
            v = std::copysign(after, v);
        }
    }
    node.homingTravel += moved;
    // Whole counts go to the position and the fraction waits for the next step: 9.875 counts move
    // 9 and keep 0.875. Without this, slow motion would never show.
    const double whole = std::trunc(node.homingTravel);
    node.homingTravel -= whole;
    // 64 bits, so that neither the step nor the zero shift can overflow before the result is
    // narrowed again.
    std::int64_t after = std::int64_t{before} + static_cast<std::int64_t>(whole);
    // Multiplying by the sign of v makes "reached or passed" work in both directions. At least one
    // whole count must be moved, so a run that starts on the switch does not end before it moves.
    if (node.homingPhase == Node::HomingPhase::Seeking && (after - run.switchAt) * (v >= 0 ? 1 : -1) >= 0 &&
        whole != 0) {
        // The switch: the count there becomes the new zero's.
        after += run.zeroShift;
        node.zeroShifted += run.zeroShift;
        node.homingPhase = Node::HomingPhase::Braking;
        node.homingAttains = true;
    }
    position = static_cast<std::uint32_t>(static_cast<std::int32_t>(after));
    node.homingVelocity = v;
    if (node.homingPhase == Node::HomingPhase::Braking && v == 0) {
        node.homingPhase = Node::HomingPhase::None;
        // Tells braking after the switch, a success, from braking because of halt or a cleared bit
        // 4, a cut.
        if (node.homingAttains) {
            SetStatus(node, 0x1400, 0x3400);
        } else {
            ++node.homingsCut;
            SetStatus(node, 0x0400, 0x3400);
        }
    }
}

// Recording is opt-in, because the list grows with each set-point. Callers must call this before
// they change 0x6064.
void CanOpenNodeEmulator::Received(Node& node, std::uint32_t target, bool follows) const
{
    if (!node.recordSetPoints)
        return;
    node.received.push_back({m_Bus.Now(), static_cast<std::int32_t>(target),
                             static_cast<std::int32_t>(node.dictionary[{0x6064, 0}].value), follows});
}

// A mapping entry is index, sub-index and bit length: 0x60640020 is 0x6064, sub-index 0, 32 bits.
// An object that does not exist reads as 0, so the PDO keeps its length.
std::uint32_t CanOpenNodeEmulator::Mapped(const Node& node, std::uint32_t entry)
{
    const auto found = node.dictionary.find({static_cast<int>(entry >> 16), static_cast<int>((entry >> 8) & 0xFF)});
    return found == node.dictionary.end() ? 0 : found->second.value;
}

// The outbox has a fixed size; going over it throws instead of losing a frame unnoticed.
void CanOpenNodeEmulator::Outbox::Add(const CanMessage& frame)
{
    if (count == frames.size())
        throw std::logic_error("CanOpenNodeEmulator: more frames than the outbox holds");
    frames[count++] = frame;
}

// Advances the nodes by one SYNC and gathers their transmit PDOs in out. The caller holds the lock
// and sends them after releasing it.
void CanOpenNodeEmulator::OnSync(Outbox& out)
{
    const Zorvan::SteadyTime now = m_Bus.Now();
    for (auto& [id, node] : m_Nodes) {
        // Unheard, unpowered or out of operational, a drive's homing stops.
        if (node.silent || node.nmtState != 0x05 || (!node.pdo && !node.sdo))
            CutHoming(node);
        if (node.silent || node.nmtState != 0x05)
            continue;
        ++node.syncs;
        // With silentAfterSyncs at 3 the node answers three SYNCs and falls silent on the fourth;
        // a negative value switches this off.
        if (node.silentAfterSyncs >= 0 && node.syncs > static_cast<unsigned>(node.silentAfterSyncs)) {
            node.silent = true;
            continue;
        }
        auto& d = node.dictionary;
        // The first SYNC has no earlier one to measure from, so it moves nothing.
        if (node.kind == Kind::Drive && (d[{0x6041, 0}].value & 0x6F) == 0x27 && d[{0x6061, 0}].value == 3 &&
            node.lastSync != Zorvan::SteadyTime{}) {
            // Profile velocity: counts per second over the time since the last SYNC.
            const double seconds = std::chrono::duration<double>(now - node.lastSync).count();
            const double velocity = static_cast<std::int32_t>(d[{0x60FF, 0}].value);
            // The fraction is carried over: 1500 counts/s at 1 ms moves 1 count, then 2, then 1
            // again.
            node.travel += velocity * seconds;
            const double whole = std::trunc(node.travel);
            node.travel -= whole;
            const auto position = static_cast<std::int32_t>(d[{0x6064, 0}].value) + static_cast<std::int32_t>(whole);
            d[{0x6064, 0}].value = static_cast<std::uint32_t>(position);
        }
        // Runs before the PDOs are built, so that they carry the new position.
        if (node.homingPhase != Node::HomingPhase::None && node.lastSync != Zorvan::SteadyTime{})
            MoveHoming(node, std::chrono::duration<double>(now - node.lastSync).count());
        node.lastSync = now;
        if (!node.pdo)
            continue;
        for (int comm = 0x1800; comm <= 0x1803; ++comm) {
            const auto cob = d.find({comm, 1});
            if (cob == d.end() || (cob->second.value & 0x80000000u) != 0)
                continue;
            const std::uint32_t type = d[{comm, 2}].value;
            // Types 1 to 240 send on each type-th SYNC: type 2 sends on the second, fourth and so
            // on. Others are not sent by SYNC here.
            if (type == 0 || type > 240 || node.syncs % type != 0)
                continue;
            std::uint8_t bytes[8] = {};
            unsigned length = 0;
            const std::uint32_t count = d[{comm + 0x200, 0}].value;
            for (std::uint32_t k = 1; k <= count && k <= 8; ++k) {
                const std::uint32_t entry = d[{comm + 0x200, static_cast<int>(k)}].value;
                std::uint32_t value = Mapped(node, entry);
                // The glitch falsifies the transmitted position alone; the dictionary, and so an
                // SDO read, keeps the true one. It is cleared below after one SYNC.
                if ((entry >> 8) == 0x606400)
                    value = static_cast<std::uint32_t>(static_cast<std::int32_t>(value) + node.glitch);
                for (unsigned b = 0; b < (entry & 0xFF) / 8 && length < 8; ++b)
                    bytes[length++] = static_cast<std::uint8_t>(value >> (8 * b));
            }
            // pdoLength can cut the frame short, so a test can send less than the mapping
            // promises.
            out.Add(Frame(cob->second.value & 0x7FF, bytes, std::min(length, node.pdoLength)));
            ++node.pdosSent;
        }
        node.glitch = 0;
    }
}

// Gives the frame to the first operational node with a valid receive PDO of this id. True means
// that a node claimed it, even if it was too short to be used.
bool CanOpenNodeEmulator::OnReceivePdo(const CanMessage& frame)
{
    const auto id = static_cast<std::uint32_t>(frame.GetId().GetValue());
    for (auto& [nodeId, node] : m_Nodes) {
        if (node.silent || node.nmtState != 0x05)
            continue;
        auto& d = node.dictionary;
        for (int comm = 0x1400; comm <= 0x1403; ++comm) {
            const auto cob = d.find({comm, 1});
            if (cob == d.end() || (cob->second.value & 0x80000000u) != 0 || (cob->second.value & 0x7FF) != id)
                continue;
            // CiA 301: a receive PDO shorter than its mapping is not taken.
            const std::uint32_t count = d[{comm + 0x200, 0}].value;
            unsigned needed = 0;
            for (std::uint32_t k = 1; k <= count; ++k)
                needed += (d[{comm + 0x200, static_cast<int>(k)}].value & 0xFF) / 8;
            if (frame.GetLength() < needed)
                return true;
            unsigned at = 0;
            for (std::uint32_t k = 1; k <= count; ++k) {
                const std::uint32_t entry = d[{comm + 0x200, static_cast<int>(k)}].value;
                const unsigned size = (entry & 0xFF) / 8;
                std::uint32_t value = 0;
                for (unsigned b = 0; b < size; ++b)
                    value |= static_cast<std::uint32_t>(frame[at + b]) << (8 * b);
                at += size;
                const int index = static_cast<int>(entry >> 16);
                const int sub = static_cast<int>((entry >> 8) & 0xFF);
                const auto object = d.find({index, sub});
                // at has already moved on, so the entries after a missing object still read their
                // own bytes.
                if (object == d.end())
                    continue;
                object->second.value = value;
                // Entries take effect one by one in mapping order: a controlword mapped ahead of
                // the target acts on the old target.
                AfterWrite(node, index, sub);
            }
            ++node.pdosTaken;
            return true;
        }
    }
    return false;
}

// Bits 0 to 7 go to sub-index 1, bits 8 to 15 to sub-index 2: 0x0201 sets them to 0x01 and 0x02.
// Bytes the node lacks are skipped, and nothing is sent until a SYNC or an SDO read asks.
void CanOpenNodeEmulator::SetInputs(unsigned id, std::uint64_t bits)
{
    std::lock_guard lock(m_Mutex);
    Node& node = m_Nodes.at(id);
    for (int sub = 1; sub <= 8; ++sub) {
        const auto found = node.dictionary.find({0x6000, sub});
        if (found != node.dictionary.end())
            found->second.value = static_cast<std::uint8_t>(bits >> (8 * (sub - 1)));
    }
}

std::uint64_t CanOpenNodeEmulator::Outputs(unsigned id) const
{
    std::lock_guard lock(m_Mutex);
    const Node& node = m_Nodes.at(id);
    std::uint64_t bits = 0;
    for (int sub = 1; sub <= 8; ++sub) {
        const auto found = node.dictionary.find({0x6200, sub});
        if (found != node.dictionary.end())
            bits |= std::uint64_t{found->second.value & 0xFF} << (8 * (sub - 1));
    }
    return bits;
}

std::int32_t CanOpenNodeEmulator::Position(unsigned id) const
{
    return static_cast<std::int32_t>(GetObject(id, 0x6064, 0));
}

// Acts like a power cycle: silence ends, the dictionary returns to its power-on state and the
// boot-up message is sent. With lastSync cleared, the time spent off does not count as motion on
// the first SYNC.
void CanOpenNodeEmulator::Restart(unsigned id)
{
    CanMessage bootUp;
    {
        std::lock_guard lock(m_Mutex);
        Node& node = m_Nodes.at(id);
        node.silent = false;
        node.syncs = 0;
        node.lastSync = {};
        node.lastControl = 0;
        ApplyNmt(node, 0x81, bootUp);
    }
    Transmit(bootUp);
}

// The node changes state by itself, without an NMT command, and reports it at once in a heartbeat
// frame.
void CanOpenNodeEmulator::ChangeNmtState(unsigned id, std::uint8_t state)
{
    {
        std::lock_guard lock(m_Mutex);
        Node& node = m_Nodes.at(id);
        if (state != 0x05)
            CutHoming(node);
        node.nmtState = state;
    }
    const std::uint8_t bytes[8] = {state};
    Transmit(Frame(0x700 + id, bytes, 1));
}

// The statusword and error register are set before the emergency goes out, so a master that reads
// the drive on receiving it already finds the fault.
void CanOpenNodeEmulator::Fault(unsigned id, std::uint16_t code)
{
    {
        std::lock_guard lock(m_Mutex);
        Node& node = m_Nodes.at(id);
        CutHoming(node);
        SetStatus(node, 0x0208, 0x006F | 0x0200 | 0x0008);
        node.dictionary[{0x1001, 0}].value = 0x01;
    }
    SendEmergency(id, code, 0x01);
}

// Has an effect only on an enabled drive, and sends no frame: the master learns of it from the
// statusword.
void CanOpenNodeEmulator::QuickStop(unsigned id)
{
    std::lock_guard lock(m_Mutex);
    Node& node = m_Nodes.at(id);
    if ((node.dictionary[{0x6041, 0}].value & 0x6F) == 0x27) {
        CutHoming(node);
        SetStatus(node, 0x0207, 0x006F | 0x0200 | 0x0008);
    }
}

void CanOpenNodeEmulator::Poll()
{
    const Zorvan::SteadyTime now = m_Bus.Now();
    std::vector<CanMessage> due;
    {
        std::lock_guard lock(m_Mutex);
        for (auto& [id, node] : m_Nodes) {
            // Stands before the check for silence, so a timed homing also ends on a node that is
            // not heard.
            if (node.homing && now >= node.homingDone) {
                node.homing = false;
                SetStatus(node, node.homingFails ? 0x2400 : 0x1400, 0x3400);
            }
            const auto period = node.dictionary.find({0x1017, 0});
            // A period of 0 means no heartbeat; it must be skipped, as the loop below would never
            // end with a step of 0.
            if (node.silent || period == node.dictionary.end() || period->second.value == 0)
                continue;
            const std::chrono::milliseconds step(period->second.value);
            // Catches up on missed periods: with 100 ms and a next heartbeat 350 ms ago, four
            // frames are sent and the following one is due in 50 ms.
            for (; node.nextHeartbeat <= now; node.nextHeartbeat += step) {
                const std::uint8_t bytes[8] = {node.nmtState};
                due.push_back(Frame(0x700 + id, bytes, 1));
            }
        }
    }
    for (const CanMessage& frame : due)
        Transmit(frame);
}

// Runs inside the sender's call, so answers arrive before the send returns, unless that send came
// from within a delivery. An NMT frame shorter than two bytes is ignored.
void CanOpenNodeEmulator::OnFrame(const CanMessage& frame)
{
    const int id = frame.GetId().GetValue();
    Outbox answers;
    CanMessage answer;
    if (id == 0 && frame.GetLength() >= 2) {
        std::lock_guard lock(m_Mutex);
        // Byte 1 names the node, and 0 addresses all of them, so one command can yield several
        // boot-up frames.
        for (auto& [nodeId, node] : m_Nodes)
            if (!node.silent && (frame[1] == 0 || frame[1] == nodeId) && ApplyNmt(node, frame[0], answer))
                answers.Add(answer);
    } else if (id == 0x80) {
        std::lock_guard lock(m_Mutex);
        OnSync(answers);
    } else if (id > 0x600 && id < 0x680) {
        bool answered = false;
        {
            std::lock_guard lock(m_Mutex);
            const auto found = m_Nodes.find(static_cast<unsigned>(id - 0x600));
            // A stopped node takes no SDO (CiA 301).
            if (found == m_Nodes.end() || found->second.silent || !found->second.sdo || found->second.nmtState == 0x04)
                return;
            // The answer is built under the lock but transmitted outside it, because a client may
            // send its next request straight from the receive path.
            answered = AnswerSdo(found->second, frame, answer);
        }
        if (answered)
            Transmit(answer);
        return;
    } else if (id != 0) {
        std::lock_guard lock(m_Mutex);
        OnReceivePdo(frame);
    }
    for (std::size_t i = 0; i < answers.count; ++i)
        Transmit(answers.frames[i]);
}

// Delivers a frame, or queues it when this thread is already delivering one; the outermost call
// then injects the queued frames in order. Must be called without m_Mutex held.
void CanOpenNodeEmulator::Transmit(CanMessage frame)
{
    // The receive path must not be re-entered from inside the receive hook.
    struct Pending {
        std::array<CanMessage, 32> frames;
        std::size_t count = 0;
        bool delivering = false;
    };
    thread_local Pending pending;
    // Stamped before queueing, so a delayed frame keeps the time at which it was sent.
    frame.m_TimeStamp = m_Bus.Now();
    if (pending.delivering) {
        // count falls back to 0 only when the outermost call ends, so 32 limits the nested frames
        // of one whole exchange, not those waiting at a time.
        if (pending.count == pending.frames.size())
            throw std::logic_error("CanOpenNodeEmulator: too many nested answers");
        pending.frames[pending.count++] = frame;
        return;
    }
    pending.delivering = true;
    m_Bus.Inject(frame);
    // count is read anew in each round, so frames queued during these deliveries are sent as well.
    for (std::size_t next = 0; next < pending.count; ++next)
        m_Bus.Inject(pending.frames[next]);
    pending.count = 0;
    pending.delivering = false;
}

} // namespace ZorvanTest
