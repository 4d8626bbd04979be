// The robot-state stream and the program variables apps read and write.

#include "apps/AppManager.h"

#include "apps/AppConversions.h"
#include "apps/AppStreamSlot.h"

#include "core/Log.h"
#include "hardware/HardwareProtocol.h"
#include "programs/ProgramMemory.h"

#include <map>
#include <thread>

namespace Zorvan::Apps {

using Logging::LogLevel;

namespace {

// Raises the counter for the life of one stream call and lowers it on whichever return or
// exception ends that call. The counter is held by reference and must outlive the guard.
struct CountedStream {
    explicit CountedStream(std::atomic<int>& count) : m_Count(count) { m_Count.fetch_add(1); }
    ~CountedStream() { m_Count.fetch_sub(1); }
    std::atomic<int>& m_Count;
};

} // namespace

grpc::Status AppManager::GetRobotStateStream(grpc::ServerContext* context, const zorvanapp::RobotStateRequest* request,
                                             grpc::ServerWriter<zorvanapp::RobotState>* writer)
{
    return ServeRobotStateStream(context, request, writer);
}

// Admission runs from the narrowest limit to the widest: a known app, one of its own slots, then a
// thread of the shared budget. The guards give back what they took when the call returns, in
// reverse order. Once admitted, a stream ends with OK whether the server stops, the app cancels or
// a write fails.
grpc::Status AppManager::ServeRobotStateStream(grpc::ServerContext* context,
                                               const zorvanapp::RobotStateRequest* request,
                                               grpc::ServerWriterInterface<zorvanapp::RobotState>* writer)
{
    const std::shared_ptr<App> app = IsAppRequestValid(request->app_name());
    if (!app)
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    // The slot refers to *app, so the shared pointer above must be declared first and outlive it.
    const StreamSlot slot(*app);
    if (!slot)
        return TooManyStreams(*app);
    const AppStreamLimits::Stream thread(m_StreamLimits);
    if (!thread)
        return m_StreamLimits.RefuseStream("Robot-state stream");
    // Counted after both refusals, so m_StateStreams holds admitted streams only.
    const CountedStream counted(m_StateStreams);

    // One state and one message for the whole stream: after the first fill
    // the conversion only overwrites.
    DataTypes::RobotState state;
    zorvanapp::RobotState message;
    // Sent while the robot link is gone, so the app gets default values and not the last state
    // still standing in message.
    const zorvanapp::RobotState empty;
    // The protocol is fetched when the stream opens and after a wait that
    // saw no publication: fetching it takes the lock the cycle try-locks.
    std::shared_ptr<Hardware::HardwareProtocol> protocol;
    if (const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock())
        protocol = robot->GetHardwareProtocol();
    // The publication number this stream has answered up to, not a count of messages written.
    std::uint64_t sent = 0;
    bool first = true;
    bool published = false;
    while (m_Running.load() && !context->IsCancelled()) {
        // Locked anew on each pass, so a robot link that goes or comes back while the stream is
        // open is noticed.
        const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
        // One message per publication, the first at once. A stream that
        // fell behind (a slow reader) catches up by one message per
        // publication it missed, at most StreamBacklog of them.
        bool due = first || (!robot && published);
        if (robot) {
            const std::uint64_t count = robot->GetPublicationCount();
            if (first)
                sent = count;
            else if (count > sent) {
                // With sent at 10 and count at 13, three passes write one message each and move
                // sent to 11, 12 and 13. A gap above StreamBacklog jumps straight to count and
                // costs one message. A late message is filled when it is written, so it does not
                // replay the publication that was missed. The subtraction cannot wrap, as count is
                // the larger here.
                sent = count - sent > StreamBacklog ? count : sent + 1;
                due = true;
            }
        }
        // Cleared before the wait below can set it again, so without a robot one reported
        // publication gives one empty message and not a run of them.
        published = false;
        if (due) {
            first = false;
            if (m_UpdateRobotStateCallback)
                m_UpdateRobotStateCallback(state);
            bool written;
            if (robot) {
                Utils::convert_to_grpc_type(state, message, protocol);
                written = writer->Write(message);
            } else {
                written = writer->Write(empty);
            }
            // The app has gone.
            if (!written)
                break;
            // Back to the counter without waiting: a backlog drains at once, and a publication
            // made during the write is found by its number.
            continue;
        }
        if (m_WaitForNewRobotStateCallback) {
            published = m_WaitForNewRobotStateCallback(StreamPoll);
        } else {
            std::this_thread::sleep_for(StreamPoll);
        }
        // A robot link that appeared after the stream opened also gets its protocol here. Until
        // then the conversion is handed an empty pointer.
        if (!published && robot)
            protocol = robot->GetHardwareProtocol();
    }
    return grpc::Status::OK;
}

// A plain name yields a number or a whole position, "name.component" yields one number of a
// position. False means the variable is not defined; message then already carries the name, so the
// caller must drop it. Any other exception passes to the caller, as does the missing callback's.
bool AppManager::ReadVariable(const std::string& requested, zorvanapp::ProgramVariable& message) const
{
    if (!m_GetVariableCallback)
        throw std::runtime_error("no program memory to read from");
    message.set_name(requested);
    const std::size_t dot = requested.find('.');
    try {
        if (dot == std::string::npos) {
            const Programs::MemoryPosition variable = m_GetVariableCallback(requested);
            if (variable.m_Type != Programs::MemoryPosition::TypePosition) {
                message.set_number(variable.m_Value);
                return true;
            }
            const DataTypes::RobotState& state = variable.m_State;
            auto* position = message.mutable_position();
            // Entries 0 to 5 of the joint array are the robot's joints, 6 to 8 the external ones,
            // which go into a field of their own beside the joint and Cartesian pair.
            auto* joints = position->mutable_both()->mutable_robot_joints()->mutable_joints();
            for (std::size_t i = 0; i < 6; ++i)
                joints->Add(state.targetJointPos[i]);
            for (std::size_t i = 6; i < 9; ++i)
                position->add_external_joints(state.targetJointPos[i]);
            Utils::convert_to_grpc_type(state.tcp, *position->mutable_both()->mutable_cartesian());
            return true;
        }
        const std::string base = requested.substr(0, dot);
        // Split at the first dot, and only the component is lowered: "Pos.A1" looks up "Pos" and
        // then "a1". "p.x.y" gives the component "x.y", which matches nothing and counts as
        // undefined.
        const std::string component = Programs::ToLowerCase(requested.substr(dot + 1));
        const Programs::MemoryPosition variable = m_GetVariableCallback(base);
        // A number has no components, so asking for one is answered like an unknown name: the
        // throw ends in the catch below.
        if (variable.m_Type != Programs::MemoryPosition::TypePosition)
            throw Programs::ProgramMemory::VariableNotDefined(requested);
        const DataTypes::RobotState& state = variable.m_State;
        float a = 0.0f, b = 0.0f, c = 0.0f;
        state.tcp.GetABCDeg(&a, &b, &c);
        const DataTypes::Vector3 t = state.tcp.GetTranslation();
        static const std::map<std::string, int, std::less<>> joints = {{"a1", 0}, {"a2", 1}, {"a3", 2},
                                                                       {"a4", 3}, {"a5", 4}, {"a6", 5},
                                                                       {"e1", 6}, {"e2", 7}, {"e3", 8}};
        // Names are compared whole, so "a" is the orientation angle while "a1" falls through to
        // the joint table and reads entry 0, and "e1" reads entry 6.
        if (component == "x")
            message.set_number(t.x);
        else if (component == "y")
            message.set_number(t.y);
        else if (component == "z")
            message.set_number(t.z);
        else if (component == "a")
            message.set_number(a);
        else if (component == "b")
            message.set_number(b);
        else if (component == "c")
            message.set_number(c);
        else if (const auto joint = joints.find(component); joint != joints.end())
            message.set_number(state.targetJointPos[static_cast<std::size_t>(joint->second)]);
        else
            throw Programs::ProgramMemory::VariableNotDefined(requested);
        return true;
    } catch (const Programs::ProgramMemory::VariableNotDefined&) {
        return false;
    }
}

grpc::Status AppManager::GetProgramVariables(grpc::ServerContext* context,
                                             const zorvanapp::ProgramVariablesRequest* request,
                                             grpc::ServerWriter<zorvanapp::ProgramVariable>* writer)
{
    return ServeProgramVariables(context, request, writer);
}

grpc::Status AppManager::ServeProgramVariables(grpc::ServerContext* context,
                                               const zorvanapp::ProgramVariablesRequest* request,
                                               grpc::ServerWriterInterface<zorvanapp::ProgramVariable>* writer)
{
    // Variables steer programs: only an enabled app reads them.
    const std::shared_ptr<App> app = IsAppRequestValid(request->app_name());
    if (!app)
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    // Answered before the guards, so an empty request takes no slot and no thread.
    if (request->variable_names().empty())
        return grpc::Status::OK;
    // A variable read counts against the same limits as the state streams, since it can hold its
    // thread while it waits for pending writes.
    const StreamSlot slot(*app);
    if (!slot)
        return TooManyStreams(*app);
    const AppStreamLimits::Stream thread(m_StreamLimits);
    if (!thread)
        return m_StreamLimits.RefuseStream("Variable read");

    // A read that follows a write sees the written value: wait until the
    // cycle has applied pending writes of these names, but not for ever.
    const SteadyTime deadline = ClockNow(m_DeadlineClock) + PendingReadWait;
    // With none of the names pending the loop is skipped and the read is immediate. Cancelling and
    // stopping are tested before the deadline, so those calls end as cancelled, while an expired
    // wait only warns and reads on.
    while (m_PendingVariables.IsPending(request->variable_names())) {
        if (context->IsCancelled() || !m_Running.load())
            return grpc::Status::CANCELLED;
        if (ClockNow(m_DeadlineClock) >= deadline) {
            Log::instance()->addInternal(LogLevel::WARN,
                                         "GetProgramVariables: writes of app '%s' not applied within %d ms, answering "
                                         "with the stored values",
                                         request->app_name().c_str(), static_cast<int>(PendingReadWait.count()));
            break;
        }
        DeadlinePause(std::chrono::milliseconds(5));
    }

    zorvanapp::ProgramVariable message;
    for (const std::string& name : request->variable_names()) {
        if (!m_Running.load())
            break;
        // ReadVariable appends joints to what the message holds. Without the clearing, two
        // positions in a row would leave 12 robot joints and 6 external ones in the second
        // message.
        message.Clear();
        try {
            // An undefined name produces no message: three names with the second unknown give two
            // messages. A reader has to match answers by name, not by their place in the request.
            if (ReadVariable(name, message))
                writer->Write(message);
        } catch (const std::exception& e) {
            Log::instance()->addInternal(LogLevel::ERROR, "Exception in GetProgramVariables: %s", e.what());
            // One failing name ends the whole call; messages written before it have already gone
            // out.
            return {grpc::StatusCode::CANCELLED, "exception in GetProgramVariables", e.what()};
        }
    }
    return grpc::Status::OK;
}

// Only queues the values. OK means each write was accepted, not that the cycle has applied it;
// ServeProgramVariables waits for that when the same names are read.
grpc::Status AppManager::SetProgramVariables(grpc::ServerContext* /*context*/,
                                             const zorvanapp::SetProgramVariablesRequest* request,
                                             zorvanapp::SetProgramVariablesResponse* /*response*/)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    // A write the queue refused (no finite number, the queue full) or left
    // out (the server stopping) is never answered as done; the others of
    // the request are queued all the same, and the log names each refused.
    bool refused = false;
    for (const zorvanapp::ProgramVariable& variable : request->variables()) {
        if (!m_Running.load()) {
            refused = true;
            break;
        }
        if (!m_PendingVariables.SetVariable(variable))
            refused = true;
    }
    // If the second of three writes is refused, the first and third stay queued although the call
    // fails, so repeating the whole request writes those two again.
    if (refused)
        return {grpc::StatusCode::CANCELLED, "variable write refused"};
    return grpc::Status::OK;
}

} // namespace Zorvan::Apps
