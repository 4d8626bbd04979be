// Program variables: conversions between joint and Cartesian positions, and
// the setters that store numbers and positions.

#include "programs/ProgramMemory.h"

#include "core/Log.h"
#include "kinematics/RobotKinematic.h"

#include <algorithm>
#include <utility>

namespace Zorvan::Programs {

using Logging::LogLevel;

namespace {

// A stored position is completed by the kinematic (joints from a pose or
// a pose from joints) only for these contents.
bool Converts(StoreContentType contentType)
{
    // Content marked Both or Unchanged gives false here, so such a store takes its values as they
    // are given and leaves the kinematic alone.
    return contentType == StoreContentType::Joints || contentType == StoreContentType::Cartesian;
}

} // namespace

// ---- Conversions ------------------------------------------------------------

ProgramMemory::ConversionResult ProgramMemory::Convert(DataTypes::RobotState& state, StoreContentType contentType,
                                                       const PositionValues& previous, const std::array<float, 9>& seed,
                                                       bool* missed)
{
    // A plain result means "nothing failed". It is also what a store without conversion hands to
    // LogConversionFailure, which then stays silent.
    ConversionResult result;
    if (!Converts(contentType))
        return result;
    // Built without locking, because three cases follow: under a hold the mutex is left alone, a
    // caller without a missed flag waits, and a cycle caller tries once and gives up.
    std::unique_lock lock(m_KinematicMutex, std::defer_lock);
    if (HoldHere() != nullptr) {
        // The cycle's hold has the clone.
    } else if (missed == nullptr) {
        lock.lock();
    } else if (!lock.try_lock()) {
        *missed = true;
        return result;
    }
    // Checked before the try block on purpose: the logic_error for joints goes up to the caller
    // before anything is stored, while a pose without a kinematic is stored with its joints as
    // they came and without a warning.
    if (!m_Kinematic) {
        if (contentType == StoreContentType::Joints)
            throw std::logic_error("kinematic not set in ProgramMemory");
        return result; // joints stay as given until a kinematic exists
    }
    try {
        if (contentType == StoreContentType::Joints) {
            // The clone is shared and keeps its joints between calls, so they are set and the pose
            // read back under the same lock or hold. The angles a, b and c sit beside tcp in the
            // state and are refreshed after it.
            m_Kinematic->SetJoints(state.targetJointPos, false);
            m_Kinematic->GetPosition(state);
            state.UpdateABC();
        } else {
            // Start from the robot's current joints, so that the solution
            // keeps the configuration the robot is in.
            if (m_CurrentState != nullptr)
                m_Kinematic->SetJoints(seed, false);
            // A stored pose moves nothing: a wrist that turns far from the
            // seed is no jump within a cycle (a move to it is judged then).
            const Kinematic::RobotKinematic::PoseOnly poseOnly(*m_Kinematic);
            // The solver works on a copy. If it throws, the assignment back to the state is not
            // reached, so a half-finished solution stays out of it.
            Kinematic::JointArray joints = state.targetJointPos;
            m_Kinematic->SetPosition(state.tcp, joints);
            m_Kinematic->GetJoints(joints);
            state.targetJointPos = joints;
        }
    } catch (const std::exception& e) {
        // A kinematic error becomes a result instead of an exception, so the caller still stores
        // the half that was given and warns later. Other exception types pass through and end the
        // store.
        result.failed = true;
        result.error = e.what();
    } catch (const char* text) {
        result.failed = true;
        // Building a std::string from a null pointer is undefined, hence the test.
        result.error = text != nullptr ? text : "";
    }
    if (result.failed) {
        // Keep the half that was given and the other half as it was: joints
        // the kinematic happened to leave would drive a joint move to a
        // place nobody asked for.
        if (contentType == StoreContentType::Cartesian) {
            // Just the six arm joints go back. Indices 6 to 8 hold the external axes, which
            // StorePose receives together with the pose, so they count as given and stay even when
            // no joints were found for the pose.
            for (std::size_t j = 0; j < 6; ++j)
                state.targetJointPos[j] = previous.targetJointPos[j];
        } else {
            // Pose and angles are restored together, since they describe the same orientation and
            // must not drift apart.
            state.tcp = previous.tcp;
            state.a = previous.a;
            state.b = previous.b;
            state.c = previous.c;
        }
    }
    return result;
}

void ProgramMemory::LogConversionFailure(std::string_view name, StoreContentType contentType,
                                         const ConversionResult& result)
{
    if (!result.failed)
        return;
    // Gives the name in the lower-case form used for stored names, and a terminated string for %s,
    // which a string_view does not promise.
    const std::string lower = ToLowerCase(name);
    if (contentType == StoreContentType::Cartesian)
        Log::instance()->addInternal(LogLevel::WARN,
                                     "ProgramMemory: No joints for the pose of variable \"%s\" (%s): pose stored as "
                                     "given, joints kept",
                                     lower.c_str(), result.error.c_str());
    else
        Log::instance()->addInternal(LogLevel::WARN,
                                     "ProgramMemory: No pose for the joints of variable \"%s\" (%s): joints stored as "
                                     "given, pose kept",
                                     lower.c_str(), result.error.c_str());
}

// ---- Setters ------------------------------------------------------------------

bool ProgramMemory::SetVariableSingle(std::string_view name, double value, bool create, bool persistent)
{
    // True means the variable was there before. A newly created one gives false, just as a missing
    // one with create off does.
    return StoreNumber(name, value, create, persistent);
}

// Variant for the cycle that does not wait for a lock. Unlike SetVariableSingle it returns whether
// the write got its lock, so a missing variable with create off still gives true.
bool ProgramMemory::TryStoreCycleVariableSingle(std::string_view name, double value, bool create, bool persistent)
{
    bool missed = false;
    StoreNumber(name, value, create, persistent, &missed);
    return CountMiss(missed);
}

bool ProgramMemory::CountMiss(bool missed)
{
    // Relaxed order is enough for a plain counter that publishes no other data.
    if (missed)
        m_MissedCycleWrites.fetch_add(1, std::memory_order_relaxed);
    return !missed;
}

// Finds, changes and copies the variable under one lock, then reports the copy once the lock is
// gone. Storing 5 over 5 updates the persistence flag but causes neither a state update nor a
// report.
bool ProgramMemory::StoreNumber(std::string_view name, double value, bool create, bool persistent, bool* missed)
{
    std::shared_ptr<const MemoryPosition> report;
    bool existed = false;
    {
        const std::unique_lock lock = LockVariables(missed);
        // Must come before Find: after a miss the returned lock owns nothing and the list may be
        // changing in another thread.
        if (Missed(missed))
            return false;
        MemoryPosition* variable = Find(name);
        bool changed = false;
        if (variable != nullptr) {
            existed = true;
            // Compared before the value is overwritten. The type is left alone, so a position
            // variable given a number stays a position.
            changed = !SameNumber(variable->m_Value, value);
            variable->m_Value = value;
            variable->m_IsPersistent = persistent;
        } else if (create) {
            auto created = std::make_shared<MemoryPosition>(name, value, false);
            created->m_IsPersistent = persistent;
            m_Variables.push_back(created);
            // The list shares ownership of the new object, so the raw pointer stays good for the
            // rest of the locked block.
            variable = created.get();
            changed = true;
        } else {
            return false;
        }
        if (changed) {
            UpdateStateSingleton(*variable);
            report = ReportCopy(*variable);
        }
    }
    // Called after the block has released the lock, so a slow handler does not hold up others.
    // Without a change the report is empty.
    OnVariableChanged(report);
    return existed;
}

// Gives access to the variables in one of three ways: through the hold already in force, by
// waiting, or by a single try that sets the flag on failure. The flag is set but not cleared here,
// so callers start it at false.
std::unique_lock<std::mutex> ProgramMemory::LockVariables(bool* missed) const
{
    // The returned lock owns nothing although access is granted. Callers therefore have to test
    // the missed flag, not owns_lock().
    if (HoldHere() != nullptr)
        return {};
    if (missed == nullptr)
        return std::unique_lock(m_VariablesMutex);
    std::unique_lock lock(m_VariablesMutex, std::try_to_lock);
    if (!lock.owns_lock())
        *missed = true;
    return lock;
}

// Shared path of the position setters. With conversion it runs in two locked steps: read the old
// values and apply the write to a copy, convert that copy without the variables lock, then lock
// again and store. Without conversion the write goes straight to the stored state. The fresh state
// is the base for a variable that does not exist yet.
template <typename Write>
bool ProgramMemory::StorePosition(std::string_view name, bool create, StoreContentType contentType, bool persistent,
                                  bool setPersistent, const DataTypes::RobotState& fresh, const Write& write,
                                  bool* missed)
{
    std::shared_ptr<const MemoryPosition> report;
    bool existed = false;
    ConversionResult conversion;

    // The stored variable takes these; a new one the whole of newState.
    PositionValues values;
    DataTypes::RobotState newState;
    bool converted = false;
    if (Converts(contentType)) {
        // Convert a copy outside the variables lock; store it only when the
        // conversion did not throw.
        DataTypes::RobotState work;
        PositionValues previous;
        std::array<float, 9> seed{};
        {
            const std::unique_lock lock = LockVariables(missed);
            if (Missed(missed))
                return false;
            if (const MemoryPosition* variable = Find(name)) {
                work = variable->m_State;
                // Taken before the write, so that a failed conversion can bring back the half that
                // was not given.
                previous = PositionValues(work);
                write(work);
            } else if (create) {
                work = fresh;
                write(work);
                // A new variable has no older half. Taken after the write, the fallback is
                // whatever the fresh state and the write supplied.
                previous = PositionValues(work);
            } else {
                return false;
            }
            // Read in the same locked step, so the conversion needs no further access to shared
            // joints.
            seed = SeedJoints();
        }
        // Outside a hold, the variables lock is free by now: readers need not wait for the
        // kinematics, and the two mutexes are not held at the same time.
        conversion = Convert(work, contentType, previous, seed, missed);
        // The clone was busy. The stored variable has not been touched yet, so leaving here drops
        // the write as a whole.
        if (missed != nullptr && *missed)
            return false;
        values = PositionValues(work);
        newState = std::move(work);
        converted = true;
    }

    {
        const std::unique_lock lock = LockVariables(missed);
        if (Missed(missed))
            return false;
        // Looked up again, since the variable may have been removed, replaced or created while the
        // lock was free. The pointer from the first step must not be reused.
        MemoryPosition* variable = Find(name);
        bool changed = false;
        if (variable != nullptr) {
            existed = true;
            const PositionValues old(variable->m_State);
            // Writes back just the position values, so other fields of the stored state keep what
            // they hold now, even if they changed during the conversion.
            if (converted)
                values.WriteTo(variable->m_State);
            else
                write(variable->m_State);
            // The joint and pose setters pass setPersistent as false, which leaves the flag of an
            // existing variable as it is and makes a new one non-persistent.
            if (setPersistent)
                variable->m_IsPersistent = persistent;
            // A number variable keeps its type and compares by its number.
            changed = variable->m_Type == MemoryPosition::TypePosition &&
                !SamePosition(old, PositionValues(variable->m_State));
        } else if (create) {
            std::shared_ptr<MemoryPosition> created;
            if (converted) {
                created = std::make_shared<MemoryPosition>(name, newState, false);
            } else {
                created = std::make_shared<MemoryPosition>(name, fresh, false);
                write(created->m_State);
            }
            created->m_IsPersistent = setPersistent && persistent;
            m_Variables.push_back(created);
            variable = created.get();
            changed = true;
        } else {
            return false; // removed while it was converted
        }
        if (changed) {
            UpdateStateSingleton(*variable);
            report = ReportCopy(*variable);
        }
    }
    LogConversionFailure(name, contentType, conversion);
    OnVariableChanged(report);
    return existed;
}

bool ProgramMemory::SetVariablePos(std::string_view name, const DataTypes::RobotState& state, bool create,
                                   StoreContentType contentType, bool persistent)
{
    // An existing variable takes these position values; a new one starts from the whole given
    // state.
    const PositionValues given(state);
    return StorePosition(name, create, contentType, persistent, true, state,
                         [&given](DataTypes::RobotState& target) { given.WriteTo(target); });
}

bool ProgramMemory::TryStoreCycleVariablePos(std::string_view name, const DataTypes::RobotState& state,
                                             StoreContentType contentType)
{
    const PositionValues given(state);
    bool missed = false;
    // Creates the variable if needed and stores it as non-persistent, which also clears the flag
    // of an existing one.
    StorePosition(
        name, true, contentType, false, true, state, [&given](DataTypes::RobotState& target) { given.WriteTo(target); },
        &missed);
    return CountMiss(missed);
}

bool ProgramMemory::SetVariablePosJoint(std::string_view name, bool create, double a1, double a2, double a3, double a4,
                                        double a5, double a6, double e1, double e2, double e3, bool /*persistent*/)
{
    // Positions are held as float, so the doubles are narrowed here, before any comparison with
    // stored values.
    const std::array<float, 9> joints = {static_cast<float>(a1), static_cast<float>(a2), static_cast<float>(a3),
                                         static_cast<float>(a4), static_cast<float>(a5), static_cast<float>(a6),
                                         static_cast<float>(e1), static_cast<float>(e2), static_cast<float>(e3)};
    return StoreJoints(name, create, joints);
}

bool ProgramMemory::TryStoreCycleVariablePosJoint(std::string_view name, bool create,
                                                  const std::array<double, 9>& joints)
{
    std::array<float, 9> given{};
    for (std::size_t j = 0; j < 9; ++j)
        given[j] = static_cast<float>(joints[j]);
    bool missed = false;
    StoreJoints(name, create, given, &missed);
    return CountMiss(missed);
}

bool ProgramMemory::StoreJoints(std::string_view name, bool create, const std::array<float, 9>& joints, bool* missed)
{
    // Built once, at the first call, and then just read, so all calls can share it as the base for
    // new variables.
    static const DataTypes::RobotState kFresh;
    return StorePosition(
        name, create, StoreContentType::Joints, false, false, kFresh,
        [&joints](DataTypes::RobotState& target) { target.targetJointPos = joints; }, missed);
}

bool ProgramMemory::SetVariablePosCart(std::string_view name, bool create, double x, double y, double z, double a,
                                       double b, double c, double e1, double e2, double e3, bool /*persistent*/)
{
    const std::array<float, 6> pose = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                       static_cast<float>(a), static_cast<float>(b), static_cast<float>(c)};
    // The external axes travel apart from the pose because they end up among the joints, not in
    // tcp.
    const std::array<float, 3> external = {static_cast<float>(e1), static_cast<float>(e2), static_cast<float>(e3)};
    return StorePose(name, create, pose, external);
}

bool ProgramMemory::TryStoreCycleVariablePosCart(std::string_view name, bool create, const std::array<double, 6>& pose,
                                                 const std::array<double, 3>& external)
{
    std::array<float, 6> givenPose{};
    std::array<float, 3> givenExternal{};
    for (std::size_t k = 0; k < 6; ++k)
        givenPose[k] = static_cast<float>(pose[k]);
    for (std::size_t k = 0; k < 3; ++k)
        givenExternal[k] = static_cast<float>(external[k]);
    bool missed = false;
    StorePose(name, create, givenPose, givenExternal, &missed);
    return CountMiss(missed);
}

bool ProgramMemory::StorePose(std::string_view name, bool create, const std::array<float, 6>& pose,
                              const std::array<float, 3>& external, bool* missed)
{
    static const DataTypes::RobotState kFresh;
    return StorePosition(
        name, create, StoreContentType::Cartesian, false, false, kFresh,
        [&pose, &external](DataTypes::RobotState& target) {
            // Sets the pose and the external axes, with external[2] going to joint index 8. Joints
            // 0 to 5 keep their old values until the conversion replaces them.
            target.tcp.SetTranslation(pose[0], pose[1], pose[2]);
            target.SetABC(pose[3], pose[4], pose[5]);
            for (std::size_t k = 0; k < 3; ++k)
                target.targetJointPos[6 + k] = external[k];
        },
        missed);
}

// True also when a persistent variable was found and left as it was, so the result tells of
// existence, not of a change.
bool ProgramMemory::SetVariable(const MemoryPosition& value, StoreContentType contentType, bool overwritePersistent)
{
    return StoreVariable(value, contentType, overwritePersistent, false);
}

bool ProgramMemory::TryStoreCycleVariable(const MemoryPosition& value, StoreContentType contentType,
                                          bool overwritePersistent)
{
    bool missed = false;
    StoreVariable(value, contentType, overwritePersistent, false, &missed);
    return CountMiss(missed);
}

// Stores a complete variable, type included, where StorePosition changes values within one. It
// uses the same two steps around the conversion, and the rule for keeping an existing variable is
// applied in both.
bool ProgramMemory::StoreVariable(const MemoryPosition& value, StoreContentType contentType, bool overwritePersistent,
                                  bool onlyIfMissing, bool* missed)
{
    // Numbers carry no pose to convert.
    const bool converts = Converts(contentType) && value.m_Type == MemoryPosition::TypePosition;
    // Whether an existing variable is left as it is.
    auto keeps = [&](const MemoryPosition& stored) {
        // With onlyIfMissing false, a persistent variable is kept when overwritePersistent is
        // false and replaced when it is true; a non-persistent one is replaced either way.
        return onlyIfMissing || (stored.m_IsPersistent && !overwritePersistent);
    };

    std::shared_ptr<const MemoryPosition> report;
    ConversionResult conversion;
    const MemoryPosition* candidate = &value;
    MemoryPosition work;
    if (converts) {
        PositionValues previous;
        std::array<float, 9> seed{};
        {
            const std::unique_lock lock = LockVariables(missed);
            if (Missed(missed))
                return false;
            const MemoryPosition* stored = Find(value.m_Name);
            // Saves the conversion when its result would be dropped anyway.
            if (stored != nullptr && keeps(*stored))
                return true;
            // For a new variable the given state is its own fallback, so a failed conversion
            // leaves both halves as they were passed in.
            previous = PositionValues(stored != nullptr ? stored->m_State : value.m_State);
            seed = SeedJoints();
        }
        work = value;
        conversion = Convert(work.m_State, contentType, previous, seed, missed);
        if (missed != nullptr && *missed)
            return false;
        candidate = &work;
    }

    bool existed = false;
    {
        const std::unique_lock lock = LockVariables(missed);
        if (Missed(missed))
            return false;
        MemoryPosition* variable = Find(candidate->m_Name);
        bool changed = false;
        if (variable != nullptr) {
            existed = true;
            // Asked again, because the variable may have appeared or become persistent while the
            // lock was free.
            if (keeps(*variable))
                return true;
            // MemoryPosition equality without the name, which matched.
            changed = variable->m_Type != candidate->m_Type ||
                (candidate->m_Type == MemoryPosition::TypeNumber
                     ? !SameNumber(variable->m_Value, candidate->m_Value)
                     : !SamePosition(variable->m_State, candidate->m_State));
            // Replaced in place: the stored objects never leave the memory
            // (the hook gets copies), and the name and flags stay.
            variable->m_Type = candidate->m_Type;
            variable->m_State = candidate->m_State;
            variable->m_Value = candidate->m_Value;
        } else {
            auto created = std::make_shared<MemoryPosition>(*candidate);
            // Stored names are lower case: "P1" is kept as "p1". Unlike an existing variable, a
            // new one takes its flags from the candidate.
            created->m_Name = ToLowerCase(created->m_Name);
            m_Variables.push_back(created);
            variable = created.get();
            changed = true;
        }
        if (changed) {
            // Also a persistent variable's change reaches the state object,
            // or it would be lost at the next start.
            UpdateStateSingleton(*variable);
            // Changes to persistent variables go to the state object but are not reported from
            // here, unlike in StoreNumber and StorePosition.
            if (!variable->m_IsPersistent)
                report = ReportCopy(*variable);
        }
    }
    LogConversionFailure(candidate->m_Name, contentType, conversion);
    OnVariableChanged(report);
    return existed;
}

void ProgramMemory::ChangeNumVariable(const std::string& name, double value)
{
    MemoryPosition existing;
    if (!TryGetVariable(name, existing))
        return;
    MemoryPosition variable(name, value, false);
    // StoreVariable leaves the flag of an existing variable alone. The copy matters if the
    // variable was removed since the lookup and is created anew.
    variable.m_IsPersistent = existing.m_IsPersistent;
    // Overwriting is allowed for persistent variables too, as the change is meant for this very
    // variable.
    StoreVariable(variable, StoreContentType::Unchanged, true, false);
}

// Expects x, y, z in values 0 to 2, the angles in 3 to 5 and the nine joints in 6 to 14. An
// unknown name is ignored.
void ProgramMemory::ChangePositionVariable(const std::string& name, const std::array<float, 15>& values)
{
    MemoryPosition existing;
    if (!TryGetVariable(name, existing))
        return;
    // Starting from the stored state keeps those fields that the fifteen values do not cover.
    DataTypes::RobotState state = existing.m_State;
    state.tcp.SetTranslation(values[0], values[1], values[2]);
    state.SetABC(values[3], values[4], values[5]);
    for (std::size_t j = 0; j < 9; ++j)
        state.targetJointPos[j] = values[6 + j];
    MemoryPosition variable(name, state, false);
    variable.m_IsPersistent = existing.m_IsPersistent;
    // Both halves are given, so Both skips the conversion and stores pose and joints without
    // matching one against the other.
    StoreVariable(variable, StoreContentType::Both, true, false);
}

} // namespace Zorvan::Programs
