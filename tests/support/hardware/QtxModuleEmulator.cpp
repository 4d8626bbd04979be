/*
 * Plays the modules' side of the CAN bus for protocol tests. Each frame the controller sends
 * enters through the bus's send hook into OnFrame, which finds the addressed module under the
 * mutex and lets Handle change its state and collect answers in a fixed array. Once the lock is
 * released, Deliver injects those answers into the bus's receive path. The test's thread changes
 * or reads the same module map through Update and Get, and the Send functions and PowerCycle
 * produce frames nobody asked for. The bus must outlive the emulator, which keeps a reference to
 * it.
 */
#include "support/hardware/QtxModuleEmulator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ZorvanTest {

namespace {
// Bits 8 to 15 and bits 0 to 7 of a value, sent in this order: 24000 is 0x5DC0 and goes out as 5D
// C0.
std::uint8_t High(unsigned value) { return static_cast<std::uint8_t>(value >> 8 & 0xFF); }
std::uint8_t Low(unsigned value) { return static_cast<std::uint8_t>(value & 0xFF); }

std::int32_t Int32At(const Zorvan::Hardware::CanMessage& frame, unsigned first)
{
    // Big-endian and signed: FF FF FF 9C gives -100. The bytes are widened to unsigned first, so
    // that a top byte of 0x80 or more is not shifted into the sign bit of an int.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(frame[first]) << 24 |
                                     static_cast<std::uint32_t>(frame[first + 1]) << 16 |
                                     static_cast<std::uint32_t>(frame[first + 2]) << 8 | frame[first + 3]);
}

std::uint8_t Byte(std::int32_t value, unsigned shift)
{
    // Shifted as unsigned, so that negative values split into their two's complement bytes: -2
    // gives FF FF FF FE for the shifts 24, 16, 8 and 0.
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> shift & 0xFF);
}
} // namespace

void QtxModuleEmulator::Answers::Add(unsigned id, std::initializer_list<std::uint8_t> bytes)
{
    // A cyclic frame collects at most four answers: for an axis the watchdog's error, the main
    // board's report, the reply and the temperatures. A new kind of answer must keep the sum
    // within MaxAnswers.
    if (count == MaxAnswers)
        throw std::logic_error("QtxModuleEmulator: too many answers to one frame");
    frames[count++] = CanMessage(CanId(id), static_cast<unsigned>(bytes.size()), bytes.begin(), {});
}

QtxModuleEmulator::QtxModuleEmulator(TestCanBus& bus) : m_Bus(bus)
{
    // The hook holds this object's address, which is why the emulator cannot be copied.
    m_Bus.SetSendHook([this](const CanMessage& frame) { OnFrame(frame); });
}

// Runs before the members are destroyed, so that a later frame on the bus finds no hook into a
// dead object.
QtxModuleEmulator::~QtxModuleEmulator() { m_Bus.SetSendHook(nullptr); }

void QtxModuleEmulator::Add(Kind kind, unsigned id, int protocolVersion)
{
    Module module;
    module.kind = kind;
    module.id = id;
    module.protocolVersion = protocolVersion;
    // The defaults of Module describe an axis. The other kinds get their own hardware number and
    // no status bits, but they too start with error bit 0x04 until they are enabled.
    if (kind != Kind::Axis) {
        module.hardwareId = kind == Kind::Base ? 0x0E : 0x20;
        module.status = 0;
    }
    std::lock_guard lock(m_Mutex);
    // Adding an identifier again replaces the module: its state, counters and parameters start
    // afresh.
    m_Modules[id] = module;
}

void QtxModuleEmulator::AddAxis(unsigned id, int protocolVersion) { Add(Kind::Axis, id, protocolVersion); }
void QtxModuleEmulator::AddDigitalIO(unsigned id) { Add(Kind::DigitalIO, id, 2); }
void QtxModuleEmulator::AddBase(unsigned id) { Add(Kind::Base, id, 2); }

void QtxModuleEmulator::Remove(unsigned id)
{
    std::lock_guard lock(m_Mutex);
    m_Modules.erase(id);
}

void QtxModuleEmulator::Update(unsigned id, const std::function<void(Module&)>& change)
{
    std::lock_guard lock(m_Mutex);
    // The callback runs with the mutex held, and the mutex is not recursive: it must not call the
    // emulator or send a frame on this bus. An unknown identifier throws std::out_of_range.
    change(m_Modules.at(id));
}

QtxModuleEmulator::Module QtxModuleEmulator::Get(unsigned id) const
{
    std::lock_guard lock(m_Mutex);
    // During a referencing run the position is that of the last frame the axis took, since reading
    // it here does not move the run on.
    return m_Modules.at(id);
}

void QtxModuleEmulator::SetMainBoard(const MainBoard& board)
{
    std::lock_guard lock(m_Mutex);
    m_MainBoard = board;
}

std::array<std::uint8_t, 3> QtxModuleEmulator::GetLed() const
{
    std::lock_guard lock(m_Mutex);
    return m_Led;
}

unsigned QtxModuleEmulator::GetLedFrames() const
{
    std::lock_guard lock(m_Mutex);
    return m_LedFrames;
}

void QtxModuleEmulator::SendStartUp(unsigned id)
{
    // The answers are gathered under the lock and delivered after it, as in the functions below.
    // The silent and deaf flags are not consulted here: the frame goes out regardless.
    Answers answers;
    {
        std::lock_guard lock(m_Mutex);
        AddStartUp(m_Modules.at(id), answers);
    }
    Deliver(answers);
}

void QtxModuleEmulator::PowerCycle(unsigned id, std::int32_t positionTicks)
{
    Answers answers;
    {
        std::lock_guard lock(m_Mutex);
        Module& module = m_Modules.at(id);
        // Set before MoveRun, which then sees an error bit and cuts a run in progress instead of
        // moving it on to now.
        module.errorBits = 0x04;
        MoveRun(module); // cut without power
        // Clears referenced (0x80) and aligned (0x40) and keeps the rest: 0xD0 becomes 0x10.
        module.status = static_cast<std::uint8_t>(module.status & ~0xC0);
        module.positionTicks = positionTicks;
        module.outputs = 0;
        // Forgets the last cyclic frame, so that the time without power does not trip the watchdog
        // at the next one.
        module.lastCyclic = {};
        AddStartUp(module, answers);
    }
    Deliver(answers);
}

void QtxModuleEmulator::SendReply(unsigned id)
{
    Answers answers;
    {
        std::lock_guard lock(m_Mutex);
        AddReply(m_Modules.at(id), answers);
    }
    Deliver(answers);
}

void QtxModuleEmulator::SendTemperature(unsigned id)
{
    Answers answers;
    {
        std::lock_guard lock(m_Mutex);
        AddTemperature(m_Modules.at(id), answers);
    }
    Deliver(answers);
}

void QtxModuleEmulator::SendMainBoard()
{
    Answers answers;
    {
        std::lock_guard lock(m_Mutex);
        AddMainBoard(answers);
    }
    Deliver(answers);
}

void QtxModuleEmulator::OnFrame(const CanMessage& frame)
{
    // Local to each call, so a frame sent from a receive hook while Deliver runs can enter here
    // again without disturbing the answers still waiting.
    Answers answers;
    {
        std::lock_guard lock(m_Mutex);
        const unsigned id = static_cast<unsigned>(frame.GetId().GetValue());
        // The status light needs no module on identifier 1. The length is tested before the bytes
        // are read.
        if (id == 1 && frame.GetLength() == 8 && frame[0] == 0x01 && frame[1] == 0x30) {
            m_Led = {frame[3], frame[4], frame[5]};
            ++m_LedFrames;
        }
        const auto found = m_Modules.find(id);
        if (found != m_Modules.end())
            Handle(found->second, frame, answers);
    }
    Deliver(answers);
}

void QtxModuleEmulator::Handle(Module& module, const CanMessage& frame, Answers& answers)
{
    const unsigned length = frame.GetLength();
    if (length == 0)
        return;
    bool cyclic = false;
    int counter = -1;
    // The run is brought up to now before the frame acts on it. This comes before the deaf check
    // because MoveRun is also what cuts the run of a deaf axis.
    if (module.kind == Kind::Axis)
        MoveRun(module);
    if (module.deaf)
        return;
    // A cyclic frame after a silence longer than its watchdog: it is off
    // before it takes the frame.
    const bool cyclicCommand =
        (frame[0] == 0x14 && length == 8) || ((frame[0] == 0x25 || frame[0] == 0x16) && length == 4);
    if (cyclicCommand && module.kind == Kind::Axis) {
        const Zorvan::SteadyTime now = m_Bus.Now();
        // With a watchdog of 100 ms, a gap of 150 ms trips it and one of exactly 100 ms does not.
        // The first cyclic frame has nothing to be measured against, and a watchdog already
        // tripped is not reported again.
        if (module.watchdog.count() > 0 && module.lastCyclic != Zorvan::SteadyTime{} &&
            now - module.lastCyclic > module.watchdog && (module.errorBits & 0x08) == 0) {
            // Both bits are set before the frame is handled, so its set-point is no longer
            // followed. Enabling alone does not bring the axis back, since 0x08 counts as another
            // error: it takes a reset (0x06) and then an enable (0x09).
            module.errorBits |= 0x0C;
            answers.Add(module.id + 2, {0x07, 0x00, 0x00, 0x76, 0, 0, 0, 0});
        }
        module.lastCyclic = now;
    }
    switch (frame[0]) {
    case 0x14: // position set-point or outputs
        if (length != 8)
            return;
        if (module.kind == Kind::Axis) {
            const std::int32_t target = Int32At(frame, 2);
            const bool follows = module.errorBits == 0 && !module.referencing;
            // Recorded before the move, so the entry holds where the axis stood when the set-point
            // came, also when it does not follow.
            if (module.recordSetPoints)
                module.received.push_back({m_Bus.Now(), target, module.positionTicks, follows});
            module.velocityByte = frame[1];
            // With a part at 500, a target of 300 stops at 500. The default, the smallest 32-bit
            // value, never holds an axis back.
            if (follows)
                module.positionTicks = std::max(target, module.partAtTicks);
            module.zeroTorque = false;
        }
        module.outputs = frame[7];
        counter = frame[6];
        cyclic = true;
        break;
    case 0x25: // velocity set-point
        if (length != 4 || module.kind != Kind::Axis)
            return;
        // The cast restores the sign: the bytes FF 38 give -200.
        module.velocityValue = static_cast<std::int16_t>(frame[1] << 8 | frame[2]);
        module.zeroTorque = false;
        counter = frame[3];
        cyclic = true;
        break;
    case 0x16: // zero torque
        if (length != 4 || module.kind != Kind::Axis)
            return;
        module.zeroTorque = true;
        counter = frame[3];
        cyclic = true;
        break;
    case 0x01:
        if (length >= 2)
            HandleCommand(module, frame, answers);
        return;
    case 0x96: { // parameter read
        if (length < 3 || module.silent)
            return;
        // Looked up with find, so that reading an unknown parameter is refused and does not create
        // it.
        const auto parameter = module.parameters.find({frame[1], frame[2]});
        if (parameter == module.parameters.end()) {
            answers.Add(module.id + 2, {0x07, 0x00, 0x00, 0x67, 0x00, frame[1], frame[2], 0x00});
            return;
        }
        const std::int32_t value = parameter->second;
        answers.Add(module.id + 2,
                    {0x96, frame[1], frame[2], Byte(value, 24), Byte(value, 16), Byte(value, 8), Byte(value, 0), 0x00});
        return;
    }
    case 0x94: // parameter write
        // Seven bytes reach to the end of the value, which stands in bytes 3 to 6.
        if (length < 7 || module.silent)
            return;
        // The lock is checked before failWrites, so a locked module refuses as locked even when
        // both apply.
        if (!module.unlocked) {
            answers.Add(module.id + 2, {0x07, 0x00, 0x00, 0xAA, 0x00, 0x94, frame[2], 0x00});
            return;
        }
        if (module.failWrites) {
            answers.Add(module.id + 2, {0x07, 0x00, 0x00, 0x68, 0x00, frame[1], frame[2], 0x00});
            return;
        }
        if (!module.writesLost)
            module.parameters[{frame[1], frame[2]}] = Int32At(frame, 3);
        answers.Add(module.id + 2, {0x06, 0x00, 0x00, 0x68});
        return;
    case 0x03: // version-2 referencing offset read
        if (length >= 2 && frame[1] == 0x63 && !module.silent)
            answers.Add(module.id + 2,
                        {0x63, Byte(module.referencingOffset, 24), Byte(module.referencingOffset, 16),
                         Byte(module.referencingOffset, 8), Byte(module.referencingOffset, 0), 0x00,
                         High(static_cast<std::uint16_t>(module.referencingSpeed)),
                         Low(static_cast<std::uint16_t>(module.referencingSpeed))});
        return;
    case 0x02: // version-2 referencing offset write
        // The value stands in bytes 2 to 5, between the two marker bytes. No answer is sent; the
        // offset can be read back with 0x03 0x63.
        if (length >= 7 && frame[1] == 0x82 && frame[6] == 0x92)
            module.referencingOffset = Int32At(frame, 2);
        return;
    default: return;
    }

    if (cyclic) {
        ++module.cyclicFrames;
        module.lastCounter = counter;
        // Frames of one cycle share a counter, so only the first reports: counters 7, 7, 7, 8 give
        // two reports. The start value -1 matches no counter byte, so the very first cyclic frame
        // reports too.
        if (m_MainBoard.present && counter != m_LastCycleCounter)
            AddMainBoard(answers);
        m_LastCycleCounter = counter;
        // A silent module has still taken the frame: its counts and set-points are updated, and
        // the main board may report.
        if (module.silent)
            return;
        AddReply(module, answers);
        module.glitchTicks = 0;
        if (module.sendTemperature && module.kind == Kind::Axis)
            AddTemperature(module, answers);
        if (module.sendBaseReadings && module.kind == Kind::Base)
            AddBaseReadings(module, answers);
    }
}

void QtxModuleEmulator::HandleCommand(Module& module, const CanMessage& frame, Answers& answers)
{
    const std::uint8_t command = frame[1];
    // Counted before the command is judged, so unknown and refused commands count as well.
    ++module.commandCounts[command];
    switch (command) {
    case 0x06: // reset: errors cleared, the module stays disabled
        // Only a module with resetKeepsEnabled and no error bit stays enabled; otherwise 0x04 is
        // all that remains.
        if (!module.resetKeepsEnabled || module.errorBits != 0)
            module.errorBits = 0x04;
        break;
    case 0x08: // the current position becomes zero
        module.positionTicks = 0;
        break;
    case 0x09: // enable: only a module without other errors
        if ((module.errorBits & ~0x04) == 0)
            module.errorBits = 0;
        break;
    case 0x0A: module.errorBits |= 0x04; break;
    case 0x0B: StartRun(module); break;
    case 0x0C: module.status |= 0x40; break;
    case 0xCC:
        if (!module.silent)
            AddStartUp(module, answers);
        break;
    case 0xCD: module.unlocked = !module.refuseUnlock; break;
    case 0xCF: // restart: disabled, not referenced or aligned, announces itself
        module.errorBits = 0x04;
        module.status = static_cast<std::uint8_t>(module.status & ~0xC0);
        if (!module.silent)
            AddStartUp(module, answers);
        break;
    default: break;
    }
    if (module.kind == Kind::Axis)
        MoveRun(module); // a command that switched it off cut its run
}

void QtxModuleEmulator::StartRun(Module& module) const
{
    // A repeated command during a run ends here, so it neither restarts the run nor counts as a
    // new one.
    if (module.kind != Kind::Axis || module.errorBits != 0 || module.silent || module.referencing)
        return;
    ++module.referencingRuns;
    const Module::ReferencingRun& plan = module.referencingRun;
    if (plan.speed <= 0.0 || plan.acceleration <= 0.0) {
        module.status |= 0x80;
        return;
    }
    module.status = static_cast<std::uint8_t>(module.status & ~0x80);
    module.referencing = true;
    Module::RunState& run = module.run;
    run.position = module.positionTicks;
    run.velocity = 0.0;
    run.at = m_Bus.Now();
    // A switch exactly at the present position counts as upwards.
    run.direction = plan.switchTicks >= module.positionTicks ? 1.0 : -1.0;
    run.braking = false;
}

void QtxModuleEmulator::MoveRun(Module& module) const
{
    // Example: from 0 with speed 100, acceleration 100, switch at 200 and zero shift 60, the axis
    // reaches its speed after 1 s at 50 and the switch after 2.5 s. Its count becomes 140 there,
    // and it brakes for 1 s over 50 ticks and rests at 190, referenced.
    if (!module.referencing)
        return;
    Module::RunState& run = module.run;
    if (module.errorBits != 0 || module.deaf || module.silent) {
        // Its power stage off, or its link gone: it stops driving where it
        // is (where it last answered, so far as it answers).
        module.referencing = false;
        ++module.referencingCuts;
        return;
    }
    const Module::ReferencingRun& plan = module.referencingRun;
    const Zorvan::SteadyTime now = m_Bus.Now();
    double left = std::chrono::duration<double>(now - run.at).count();
    run.at = now;
    const double a = plan.acceleration;
    const double v = plan.speed;
    double speed = std::fabs(run.velocity);
    // Frames may be far apart, so one call can pass through several stretches, each using up part
    // of the time left.
    while (left > 0.0 && !run.braking) {
        const double toSwitch = run.direction * (plan.switchTicks - run.position);
        // Accelerating up to its speed, then at its speed, to the switch.
        double end = 0.0; // time to the end of this stretch
        bool atSwitch = true;
        if (toSwitch <= 0.0) {
            end = 0.0;
        } else if (speed < v) {
            const double toSpeed = (v - speed) / a;
            // Would the axis reach the switch before its full speed? From rest with acceleration
            // 100 and speed 100 the ramp takes 50 ticks, so a switch 32 ticks away is met after
            // 0.8 s, at speed 80.
            if (speed * toSpeed + 0.5 * a * toSpeed * toSpeed >= toSwitch) {
                end = (std::sqrt(speed * speed + 2.0 * a * toSwitch) - speed) / a;
            } else {
                end = toSpeed;
                atSwitch = false;
            }
        } else {
            end = toSwitch / v;
        }
        const double t = std::min(end, left);
        const double accelerating = speed < v ? a : 0.0;
        run.position += run.direction * (speed * t + 0.5 * accelerating * t * t);
        speed = std::min(speed + accelerating * t, v);
        left -= t;
        // The time ran out within this stretch; the next call goes on from the position and
        // velocity kept in the run.
        if (t < end)
            break;
        if (atSwitch) {
            // At the switch: the count starts anew from there.
            run.position = plan.switchTicks - plan.zeroShiftTicks;
            module.zeroShifted += plan.zeroShiftTicks;
            run.braking = true;
        }
    }
    if (run.braking && left > 0.0) {
        // Braking starts from the speed reached at the switch, which may be below the planned one.
        // An axis that started at its switch has speed 0 and is at rest at once.
        const double toRest = speed / a;
        const double t = std::min(toRest, left);
        run.position += run.direction * (speed * t - 0.5 * a * t * t);
        speed -= a * t;
        if (t >= toRest) {
            // At rest: referenced.
            speed = 0.0;
            module.referencing = false;
            module.status |= 0x80;
        }
    }
    run.velocity = run.direction * speed;
    // Only the reported count is rounded. The run keeps its fraction, as otherwise steps of 0.1
    // tick between frequent frames would be lost each time.
    module.positionTicks = static_cast<std::int32_t>(std::lround(run.position));
}

void QtxModuleEmulator::AddReply(const Module& module, Answers& answers) const
{
    const unsigned id = module.id + 1;
    switch (module.kind) {
    case Kind::Axis: {
        const auto current = static_cast<std::uint16_t>(module.currentRaw);
        // Before version 3 only the low byte of the current is sent: -5 goes out as 00 FB, from
        // version 3 on as FF FB.
        const std::uint8_t high = module.protocolVersion >= 3 ? High(current) : 0;
        // The glitch is added to the reported value only; the axis itself does not move.
        const std::int32_t ticks = module.positionTicks + module.glitchTicks;
        answers.Add(id,
                    {module.errorBits, Byte(ticks, 24), Byte(ticks, 16), Byte(ticks, 8), Byte(ticks, 0), high,
                     Low(current), module.status});
        break;
    }
    case Kind::DigitalIO: answers.Add(id, {module.errorBits, 0, 0, 0, 0, 0, 0, module.inputs}); break;
    case Kind::Base:
        answers.Add(id,
                    {module.errorBits, High(module.inputMillivolts), Low(module.inputMillivolts),
                     High(module.inputCurrent), Low(module.inputCurrent), 0, 0, 0});
        break;
    }
}

void QtxModuleEmulator::AddTemperature(const Module& module, Answers& answers) const
{
    answers.Add(module.id + 3,
                {0x12, 0, 0, 0, High(module.temperatureMotorRaw), Low(module.temperatureMotorRaw),
                 High(module.temperatureBoardRaw), Low(module.temperatureBoardRaw)});
}

void QtxModuleEmulator::AddStartUp(const Module& module, Answers& answers) const
{
    // Sent on the module's own identifier, unlike the replies, which use the ones after it.
    answers.Add(module.id,
                {0x01, 0x02, 0x03, 0x04, 0x00, module.hardwareId, module.firmwareMajor, module.firmwareMinor});
}

void QtxModuleEmulator::AddBaseReadings(const Module& module, Answers& answers) const
{
    // Both frames go out on the same identifier; byte 1, 0x99 or 0xAA, tells them apart.
    answers.Add(module.id + 3,
                {0x12, 0x99, High(module.motorBusMillivolts), Low(module.motorBusMillivolts), 0, 0,
                 High(module.temperatureCentidegrees), Low(module.temperatureCentidegrees)});
    answers.Add(module.id + 3,
                {0x12, 0xAA, High(module.motorCurrentMax), Low(module.motorCurrentMax), High(module.dioCurrentMax),
                 Low(module.dioCurrentMax), High(module.inputCurrentMax), Low(module.inputCurrentMax)});
}

void QtxModuleEmulator::AddMainBoard(Answers& answers) const
{
    // The supply counts in steps of 10 mV: 2400 goes out as 09 60.
    answers.Add(6,
                {0, 0, High(m_MainBoard.supply10mV), Low(m_MainBoard.supply10mV), High(m_MainBoard.currentRaw),
                 Low(m_MainBoard.currentRaw), static_cast<std::uint8_t>(m_MainBoard.stateBit1 ? 0x80 : 0),
                 static_cast<std::uint8_t>(m_MainBoard.stateBit2 ? 0x80 : 0)});
}

void QtxModuleEmulator::Deliver(const Answers& answers)
{
    // Outside the emulator's lock: the receive path runs the protocol's hook.
    for (unsigned j = 0; j < answers.count; ++j) {
        // A copy, because the answers are const and each frame gets its time stamp from the bus's
        // clock just before it is injected.
        CanMessage frame = answers.frames[j];
        frame.m_TimeStamp = m_Bus.Now();
        m_Bus.Inject(frame);
    }
}

} // namespace ZorvanTest
