/*
 * Holds variable writes requested by apps until a cycle pass applies them to the program memory.
 * SetVariable checks and parses a request before it takes the lock, then queues it by name, where
 * a newer write replaces a waiting one. UpdateProgramMemory only tries the lock, swaps the whole
 * queue into m_Applying and applies it unlocked; what the memory can't take yet goes through
 * m_Unapplied back into the queue on the next pass. Finished entries travel through m_Spent to the
 * next SetVariable, which frees them, so the pass itself frees no entry.
 */
#include "apps/PendingVariables.h"

#include "apps/AppConversions.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace Zorvan::Apps {

using Logging::LogLevel;

namespace {

// Position components an app may read or write by "name.component".
enum class Component { X, Y, Z, A, B, C, A1, A2, A3, A4, A5, A6, E1, E2, E3, Invalid };

// Expects lower-case text, as SetVariable passes it. An unknown component is not refused here but
// becomes Invalid, which Apply reports when the write's turn comes.
Component ParseComponent(const std::string& lower)
{
    static const std::map<std::string, Component, std::less<>> names = {{"x", Component::X},   {"y", Component::Y},
                                                                        {"z", Component::Z},   {"a", Component::A},
                                                                        {"b", Component::B},   {"c", Component::C},
                                                                        {"a1", Component::A1}, {"a2", Component::A2},
                                                                        {"a3", Component::A3}, {"a4", Component::A4},
                                                                        {"a5", Component::A5}, {"a6", Component::A6},
                                                                        {"e1", Component::E1}, {"e2", Component::E2},
                                                                        {"e3", Component::E3}};
    const auto found = names.find(lower);
    return found == names.end() ? Component::Invalid : found->second;
}

// An empty list counts as finite, which IsFinite depends on for the parts of a message that are
// not set.
template <typename Values>
bool AllFinite(const Values& values)
{
    for (double v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

bool IsFinite(const zorvanapp::ProgramVariable& variable)
{
    if (variable.value_case() == zorvanapp::ProgramVariable::kNumber)
        return std::isfinite(variable.number());
    if (variable.value_case() != zorvanapp::ProgramVariable::kPosition)
        return true;
    // No case distinction is needed: protobuf returns an empty default message for a part that is
    // not set, so only the lists that were sent can fail.
    const auto& position = variable.position();
    return AllFinite(position.external_joints()) && AllFinite(position.robot_joints().joints()) &&
        AllFinite(position.cartesian().data()) && AllFinite(position.both().robot_joints().joints()) &&
        AllFinite(position.both().cartesian().data());
}

} // namespace

// A request in parsed form. kind says which of the other fields count, and the splitting,
// lower-casing and conversion are done when it is built, so that Apply has little left to do in
// the cycle.
struct PendingVariables::Write {
    enum class Kind { Ignore, Number, Component, InvalidName, Joints, Cartesian, Both };

    // Stays Ignore for a value that is neither number nor position and for a position with no
    // content; such an entry is queued and later dropped without a store.
    Kind kind = Kind::Ignore;
    std::string name; // as the app sent it
    std::string base; // Component: the variable
    std::string componentText; // Component: lower case
    Component component = Component::Invalid;
    double number = 0.0;
    // A1..A6 sit at 0..5. Starts as zeros, so a joint the app left out is written as 0 and does
    // not keep its old value.
    std::array<double, 9> joints{}; // Joints, Cartesian (E1..E3 at 6..8)
    DataTypes::RobotState state; // Cartesian: tcp and angles; Both: the whole position
    Programs::MemoryPosition scratch; // Component: the variable read back
};

// Defined after Write because the unique_ptr entries need the complete type to delete it.
PendingVariables::PendingVariables() = default;
PendingVariables::~PendingVariables() = default;

// True means queued, not stored. Errors that show only when the write is applied, such as an
// undefined variable or an invalid name, reach the log but not this caller.
bool PendingVariables::SetVariable(const zorvanapp::ProgramVariable& variable)
{
    const std::string& name = variable.name();
    if (!IsFinite(variable)) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "App requested write of a value that is no finite number to variable '%s'",
                                     name.c_str());
        return false;
    }
    // Allocated and filled before the lock is taken, which keeps the lock short; a cycle pass that
    // finds it held gives up for that round.
    auto write = std::make_unique<Write>();
    write->name = name;
    if (variable.value_case() == zorvanapp::ProgramVariable::kNumber) {
        write->number = variable.number();
        // "speed" has one part and is a plain number, "pos.x" gives base "pos" and component "x",
        // and "a.b.c" has three parts and becomes InvalidName.
        const std::vector<std::string> parts = StringUtils::SplitIgnoreEscaped(name, '.', false);
        if (parts.size() <= 1) {
            write->kind = Write::Kind::Number;
        } else if (parts.size() == 2) {
            write->kind = Write::Kind::Component;
            write->base = parts[0];
            write->componentText = Programs::ToLowerCase(parts[1]);
            write->component = ParseComponent(write->componentText);
            // Room for the variable's lower-case name, so that reading it
            // back in the cycle reuses this storage.
            write->scratch.m_Name.reserve(write->base.size());
        } else {
            write->kind = Write::Kind::InvalidName;
        }
    } else if (variable.value_case() == zorvanapp::ProgramVariable::kPosition) {
        const auto& position = variable.position();
        const auto& external = position.external_joints();
        const auto fillJoints = [&](const google::protobuf::RepeatedField<double>& joints) {
            for (int i = 0; i < joints.size() && i < 9; ++i)
                write->joints[static_cast<std::size_t>(i)] = joints.Get(i);
        };
        const auto fillExternal = [&] {
            // Called after fillJoints, so external joints win: with seven robot joints and one
            // external joint, index 6 holds the external one.
            for (int i = 0; i < external.size() && i < 3; ++i)
                write->joints[static_cast<std::size_t>(6 + i)] = external.Get(i);
        };
        switch (position.value_case()) {
        case zorvanapp::ProgramVariable::ProgramVariablePosition::kRobotJoints:
            write->kind = Write::Kind::Joints;
            fillJoints(position.robot_joints().joints());
            fillExternal();
            break;
        case zorvanapp::ProgramVariable::ProgramVariablePosition::kCartesian:
            write->kind = Write::Kind::Cartesian;
            Utils::convert_from_grpc_type(position.cartesian(), write->state.tcp);
            // Apply hands state.a, state.b and state.c to the store, so the angles have to be
            // brought in line with the new tcp first.
            write->state.UpdateABC();
            fillExternal();
            break;
        case zorvanapp::ProgramVariable::ProgramVariablePosition::kBoth:
            write->kind = Write::Kind::Both;
            Utils::convert_from_grpc_type(position.both().cartesian(), write->state.tcp);
            write->state.UpdateABC();
            fillJoints(position.both().robot_joints().joints());
            fillExternal();
            // The store for Both takes only the state, so the nine values have to be copied into
            // it.
            for (std::size_t i = 0; i < 9; ++i)
                write->state.targetJointPos[i] = static_cast<float>(write->joints[i]);
            break;
        default: break;
        }
    }

    // The replaced (or refused) entry is freed here, outside the lock.
    std::unique_ptr<Write> dropped;
    Spent spent;
    bool full = false;
    {
        std::lock_guard lock(m_Mutex);
        // Only a swap under the lock. The finished entries are destroyed when spent goes out of
        // scope on return, after the lock is released.
        spent.swap(m_Spent);
        // Looked up before the size is tested, so a name that already waits can still be replaced
        // when the queue is full. "pos" and "pos.x" are different names and wait side by side.
        const auto found = m_Pending.find(name);
        if (found != m_Pending.end()) {
            dropped = std::exchange(found->second, std::move(write));
        } else if (m_Pending.size() >= MaxNames) {
            full = true;
        } else {
            m_Pending.emplace(name, std::move(write));
        }
    }
    if (full) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "App requested write to variable '%s' but %zu writes are already waiting",
                                     name.c_str(), MaxNames);
        return false;
    }
    return true;
}

// Counts only the queue; entries in m_Applying or m_Unapplied are not included.
std::size_t PendingVariables::Size()
{
    std::lock_guard lock(m_Mutex);
    return m_Pending.size();
}

// Returns true when no write taken over by this pass is left, and false when the lock was busy or
// a store has to wait, so the caller has to call again. Must not run twice at once: m_Applying and
// m_Unapplied are used without the lock.
bool PendingVariables::UpdateProgramMemory(Programs::ProgramMemory& memory)
{
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    // Hand the last pass's entries back: node moves, no allocation.
    while (!m_Applying.empty())
        m_Spent.insert(m_Applying.extract(m_Applying.begin()));
    // Needs the lock, and has to come before the empty test, or writes left from the last pass
    // would be passed over when no new one has arrived.
    RequeueUnapplied();
    if (m_Pending.empty()) {
        m_ApplyInProgress.store(false, std::memory_order_release);
        return true;
    }
    // m_Applying was emptied above, so the swap leaves an empty queue. A write that arrives from
    // now on waits for the next pass, even under a name being applied.
    m_Applying.swap(m_Pending);
    // Set before the unlock: whoever then finds the queue empty under the lock already sees that
    // writes are under way.
    m_ApplyInProgress.store(true, std::memory_order_release);
    lock.unlock();

    // Applied entries stay in m_Applying until the next pass, because handing them to m_Spent
    // needs the lock.
    for (auto it = m_Applying.begin(); it != m_Applying.end(); ++it) {
        if (Apply(*it->second, memory))
            continue;
        // In name order: this write and every one after it wait.
        while (it != m_Applying.end()) {
            // The successor is read first, because after the extract the iterator no longer
            // belongs to m_Applying. If b fails among a, b and c, then a stays as applied while b
            // and c move to m_Unapplied.
            auto next = std::next(it);
            m_Unapplied.insert(m_Applying.extract(it));
            it = next;
        }
        // Still in progress for IsPending until they are queued again.
        return false;
    }
    m_ApplyInProgress.store(false, std::memory_order_release);
    return true;
}

// The caller holds m_Mutex. The limit MaxNames is not tested here, so the queue can grow past it
// for a while; a write already accepted is not dropped for lack of room.
void PendingVariables::RequeueUnapplied()
{
    while (!m_Unapplied.empty()) {
        auto node = m_Unapplied.extract(m_Unapplied.begin());
        // A write of the same name queued meanwhile is the newer one.
        if (m_Pending.find(node.key()) != m_Pending.end())
            m_Spent.insert(std::move(node));
        else
            m_Pending.insert(std::move(node));
    }
}

// False means that the memory could not take the write now and it has to be tried again. True
// means the entry is done with, whether stored, ignored or failed with a log message.
bool PendingVariables::Apply(Write& write, Programs::ProgramMemory& memory)
{
    try {
        switch (write.kind) {
        case Write::Kind::Ignore: break;
        case Write::Kind::Number: return memory.TryStoreCycleVariableSingle(write.name, write.number, true, false);
        case Write::Kind::InvalidName:
            Log::instance()->addInternal(LogLevel::ERROR, "App requested write to invalid variable name '%s'",
                                         write.name.c_str());
            break;
        case Write::Kind::Component: {
            Programs::MemoryPosition& variable = write.scratch;
            bool found = false;
            if (!memory.TryGetCycleVariable(write.base, variable, found))
                return false;
            if (!found)
                throw Programs::ProgramMemory::VariableNotDefined(write.base);
            if (variable.m_Type != Programs::MemoryPosition::TypePosition) {
                Log::instance()->addInternal(
                    LogLevel::ERROR,
                    "App requested write to position variable component '%s' but '%s' is no position variable",
                    write.componentText.c_str(), write.base.c_str());
                break;
            }
            // A reference into scratch, so a change made here is part of what is stored at the
            // end; the components not named keep the values just read.
            DataTypes::RobotState& state = variable.m_State;
            const auto value = static_cast<float>(write.number);
            switch (write.component) {
            case Component::X:
            case Component::Y:
            // X, Y and Z are the enumerators 0, 1 and 2 and serve as the row in column 3, so Y
            // sets tcp(1, 3). The enum's order must not change.
            case Component::Z: state.tcp(static_cast<int>(write.component), 3) = value; break;
            case Component::A:
                // One angle can't be set alone in the matrix, so it is rebuilt from the new value
                // and the two angles read back; UpdateABC then brings the stored angles in line
                // with it.
                state.tcp.SetRotationABCDeg(value, state.b, state.c);
                state.UpdateABC();
                break;
            case Component::B:
                state.tcp.SetRotationABCDeg(state.a, value, state.c);
                state.UpdateABC();
                break;
            case Component::C:
                state.tcp.SetRotationABCDeg(state.a, state.b, value);
                state.UpdateABC();
                break;
            case Component::Invalid:
                throw std::runtime_error("invalid position component '" + write.componentText + "'");
            default:
                // A1 is enumerator 6 and E3 is 14, so the difference runs from 0 to 8: A1..A6 land
                // at 0..5 and E1..E3 at 6..8, the same layout as Write::joints.
                state.targetJointPos[static_cast<std::size_t>(static_cast<int>(write.component) -
                                                              static_cast<int>(Component::A1))] = value;
                break;
            }
            // Read and written back in two steps: a write of the variable
            // between them (another thread's) is overwritten, as before.
            return memory.TryStoreCycleVariable(variable, Programs::StoreContentType::Both, true);
        }
        case Write::Kind::Joints: return memory.TryStoreCycleVariablePosJoint(write.name, true, write.joints);
        case Write::Kind::Cartesian: {
            // Only the external joints at 6..8 go along; 0..5 were never filled for this kind.
            const DataTypes::Vector3 t = write.state.tcp.GetTranslation();
            return memory.TryStoreCycleVariablePosCart(write.name, true,
                                                       {t.x, t.y, t.z, write.state.a, write.state.b, write.state.c},
                                                       {write.joints[6], write.joints[7], write.joints[8]});
        }
        case Write::Kind::Both:
            return memory.TryStoreCycleVariablePos(write.name, write.state, Programs::StoreContentType::Both);
        }
    } catch (const std::exception& e) {
        // Logged and then counted as done. Returning false instead would retry the same failing
        // write on each pass and hold back every name after it.
        Log::instance()->addInternal(LogLevel::ERROR, "App failed to write to position variable component '%s': %s",
                                     write.name.c_str(), e.what());
    }
    return true;
}

} // namespace Zorvan::Apps
