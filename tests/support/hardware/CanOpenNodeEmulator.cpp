#include "support/hardware/CanOpenNodeEmulator.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace ZorvanTest {

namespace {

constexpr std::uint8_t Unused = 0xAA;

CanOpenNodeEmulator::CanMessage Frame(unsigned id, const std::uint8_t (&bytes)[8], unsigned length)
{
    return CanOpenNodeEmulator::CanMessage(Zorvan::Hardware::CanId(id), length, bytes, {});
}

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

} // namespace

CanOpenNodeEmulator::CanOpenNodeEmulator(TestCanBus& bus) : m_Bus(bus)
{
    m_Bus.SetSendHook([this](const CanMessage& frame) { OnFrame(frame); });
}

CanOpenNodeEmulator::~CanOpenNodeEmulator() { m_Bus.SetSendHook(nullptr); }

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
    d[{0x6041, 0}] = {2, 0x0250, false};
    d[{0x6044, 0}] = {2, 0, false};
    d[{0x6060, 0}] = {1, 0, true};
    d[{0x6061, 0}] = {1, 0, false};
    d[{0x6064, 0}] = {4, 0, false};
    d[{0x6078, 0}] = {2, 0, false};
    d[{0x607A, 0}] = {4, 0, true};
    d[{0x607C, 0}] = {4, 0, true};
    d[{0x607D, 1}] = {4, 0, true};
    d[{0x607D, 2}] = {4, 0, true};
    d[{0x6098, 0}] = {1, 0, true};
    d[{0x60FF, 0}] = {4, 0, true};
    {
        std::lock_guard lock(m_Mutex);
        node.powerOn = node.dictionary;
        m_Nodes[id] = std::move(node);
    }
    SetText(id, 0x1008, "Drive" + std::to_string(id));
    SetText(id, 0x100A, "FW-1.0");
}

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
        const auto sameIndex = node.dictionary.lower_bound({index, 0});
        const bool indexKnown = sameIndex != node.dictionary.end() && sameIndex->first.first == index;
        Abort(node.id, index, sub, indexKnown ? 0x06090011u : 0x06020000u, bytes);
    } else if (command == 0x40) {
        static constexpr std::uint8_t Commands[] = {0x4F, 0x4B, 0x47, 0x43};
        const Object& object = found->second;
        bytes[0] = Commands[(object.size - 1) & 3u];
        for (unsigned i = 0; i < object.size && i < 4; ++i)
            bytes[4 + i] = static_cast<std::uint8_t>(object.value >> (8 * i));
        ++node.uploads;
    } else if (command == 0x2F || command == 0x2B || command == 0x27 || command == 0x23) {
        Object& object = found->second;
        if (!object.writable) {
            Abort(node.id, index, sub, 0x06010002u, bytes);
        } else {
            const unsigned size = 4u - ((command >> 2) & 3u);
            std::uint32_t value = 0;
            for (unsigned i = 0; i < size; ++i)
                value |= static_cast<std::uint32_t>(request[4 + i]) << (8 * i);
            object.value = value;
            if (index == 0x1017 && sub == 0)
                node.nextHeartbeat = m_Bus.Now(); // heartbeats begin at once
            bytes[0] = 0x60;
            for (unsigned i = 4; i < 8; ++i)
                bytes[i] = 0;
            ++node.downloads;
        }
    } else {
        Abort(node.id, index, sub, 0x05040001u, bytes);
    }
    answer = Frame(0x580 + node.id, bytes, node.answerLength);
    return true;
}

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

bool CanOpenNodeEmulator::ApplyNmt(Node& node, std::uint8_t command, CanMessage& bootUp) const
{
    switch (command) {
    case 0x01: node.nmtState = 0x05; return false;
    case 0x02: node.nmtState = 0x04; return false;
    case 0x80: node.nmtState = 0x7F; return false;
    case 0x81: node.dictionary = node.powerOn; break;
    case 0x82:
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

void CanOpenNodeEmulator::Poll()
{
    const Zorvan::SteadyTime now = m_Bus.Now();
    std::vector<CanMessage> due;
    {
        std::lock_guard lock(m_Mutex);
        for (auto& [id, node] : m_Nodes) {
            const auto period = node.dictionary.find({0x1017, 0});
            if (node.silent || period == node.dictionary.end() || period->second.value == 0)
                continue;
            const std::chrono::milliseconds step(period->second.value);
            for (; node.nextHeartbeat <= now; node.nextHeartbeat += step) {
                const std::uint8_t bytes[8] = {node.nmtState};
                due.push_back(Frame(0x700 + id, bytes, 1));
            }
        }
    }
    for (const CanMessage& frame : due)
        Transmit(frame);
}

void CanOpenNodeEmulator::OnFrame(const CanMessage& frame)
{
    const int id = frame.GetId().GetValue();
    std::vector<CanMessage> answers;
    CanMessage answer;
    if (id == 0 && frame.GetLength() >= 2) {
        std::lock_guard lock(m_Mutex);
        for (auto& [nodeId, node] : m_Nodes)
            if (!node.silent && (frame[1] == 0 || frame[1] == nodeId) && ApplyNmt(node, frame[0], answer))
                answers.push_back(answer);
    } else if (id > 0x600 && id < 0x680) {
        bool answered = false;
        {
            std::lock_guard lock(m_Mutex);
            const auto found = m_Nodes.find(static_cast<unsigned>(id - 0x600));
            // A stopped node takes no SDO (CiA 301).
            if (found == m_Nodes.end() || found->second.silent || !found->second.sdo || found->second.nmtState == 0x04)
                return;
            answered = AnswerSdo(found->second, frame, answer);
        }
        if (answered)
            Transmit(answer);
        return;
    }
    for (const CanMessage& frame : answers)
        Transmit(frame);
}

void CanOpenNodeEmulator::Transmit(CanMessage frame)
{
    // The receive path must not be re-entered from inside the receive hook.
    struct Pending {
        std::array<CanMessage, 32> frames;
        std::size_t count = 0;
        bool delivering = false;
    };
    thread_local Pending pending;
    frame.m_TimeStamp = m_Bus.Now();
    if (pending.delivering) {
        if (pending.count == pending.frames.size())
            throw std::logic_error("CanOpenNodeEmulator: too many nested answers");
        pending.frames[pending.count++] = frame;
        return;
    }
    pending.delivering = true;
    m_Bus.Inject(frame);
    for (std::size_t next = 0; next < pending.count; ++next)
        m_Bus.Inject(pending.frames[next]);
    pending.count = 0;
    pending.delivering = false;
}

} // namespace ZorvanTest
