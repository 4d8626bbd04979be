// Requests of the gRPC app service as a running app sends them, straight to
// the handlers (no server): the first byte chooses the call, the rest is
// its request message. The two client streams (an upload's chunks, the
// action stream's actions) take the rest as messages of two little-endian
// length bytes each; a message that does not parse ends the stream, as a
// broken message ends a call. The server streams stop after a few
// messages, as a client that went away.
//
// The fixture: the app "FuzzApp" and the app "OtherApp", both enabled, of
// an app manager whose Data folder lies in a folder of its own (removed at
// exit), linked to the simulated gantry of the CRI targets; its position
// interface only records being switched, it opens no port. After each
// input the cycle's part is done (queued variable writes applied), the
// runners are stopped and the Data folder is set back.

#include "CriFuzzSetup.h"
#include "FuzzTarget.h"

#include "apps/AppManager.h"
#include "apps/AppRobotBinding.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

// Named, not anonymous: the replay library compiles several targets as one unit.
namespace AppRequestsFuzz {

using namespace Zorvan::Apps;

constexpr const char* FuzzApp = "FuzzApp";
constexpr const char* OtherApp = "OtherApp";
// Messages a server stream writes before its client goes.
constexpr int WritesBeforeGone = 4;

// The robot binding without the position interface's network server, and
// with a publication whenever a stream waits for one (no cycle runs).
class FuzzRobotLink : public AppRobotBinding {
public:
    using AppRobotBinding::AppRobotBinding;
    std::uint64_t GetPublicationCount() const override { return m_Publications.load(); }
    bool Publish()
    {
        ++m_Publications;
        return true;
    }
    PositionInterfaceView GetPositionInterface() const override
    {
        PositionInterfaceView view = AppRobotBinding::GetPositionInterface();
        view.started = m_Started.load();
        return view;
    }
    bool StartPositionInterface() override
    {
        m_Started = true;
        return true;
    }
    void StopPositionInterface() override
    {
        UsePositionInterface(false);
        m_Started = false;
    }

private:
    std::atomic<bool> m_Started{false};
    std::atomic<std::uint64_t> m_Publications{0};
};

void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Fixture {
    std::filesystem::path root = ZorvanFuzz::ScratchFolder() / "app_requests";
    std::filesystem::path data = root / "Data";
    std::shared_ptr<FuzzRobotLink> link;
    std::unique_ptr<AppManager> manager;

    Fixture()
    {
        const ZorvanFuzz::CriSetup& robot = ZorvanFuzz::CriRobot();
        std::filesystem::create_directories(data / "Apps");
        // The manager takes its folders from the working directory.
        const std::filesystem::path previous = std::filesystem::current_path();
        std::filesystem::current_path(root);
        manager = std::make_unique<AppManager>();
        std::filesystem::current_path(previous);
        link = std::make_shared<FuzzRobotLink>(robot.robot);
        Zorvan::RobotMaster* const master = robot.robot.get();
        FuzzRobotLink* const published = link.get();
        manager->ConnectHandlers([master](DataTypes::RobotState& state) { master->UpdateRobotState(state); },
                                 // A new state is always there: the streams never wait.
                                 [published](std::chrono::nanoseconds) { return published->Publish(); },
                                 [master](std::string_view name) {
                                     return master->GetProgramMemory().GetVariable(name);
                                 },
                                 link, robot.project);
        // MoveTo's start retries pass at once.
        auto now = std::make_shared<Zorvan::SteadyTime>();
        manager->SetMoveToClock(
            [now] {
                *now += std::chrono::milliseconds(20);
                return *now;
            },
            [](std::chrono::milliseconds) {});
        Restore();
        manager->AddApp(FuzzApp);
        manager->EnableApp(FuzzApp);
        manager->AddApp(OtherApp);
        manager->EnableApp(OtherApp);
    }
    ~Fixture()
    {
        manager.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // The Data folder as the first input found it: the apps' folders with a
    // file each, a file and a folder of the data tree; the manager's own
    // folders below Apps stay.
    void Restore()
    {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(data, ignored))
            if (entry.path().filename() != "Apps")
                std::filesystem::remove_all(entry.path(), ignored);
        for (const auto& entry : std::filesystem::directory_iterator(data / "Apps", ignored)) {
            const std::string name = entry.path().filename().string();
            if (name != "Temp" && name != AppManager::PROCESSES_DIR)
                std::filesystem::remove_all(entry.path(), ignored);
        }
        // Permissions an upload or removal may have left are not ours to keep.
        std::filesystem::permissions(data, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        WriteFile(data / "Apps" / FuzzApp / "zvapp.xml", "<App/>\n");
        WriteFile(data / "Apps" / FuzzApp / "AppData" / "notes.txt", "notes\n");
        WriteFile(data / "Apps" / OtherApp / "secret.txt", "secret\n");
        WriteFile(data / "Programs" / "pick.xml", "<Program/>\n");
        WriteFile(data / "readme.txt", std::string(3000, 'r'));
        std::filesystem::create_directories(data / "Empty", ignored);
    }
};

Fixture& TheFixture()
{
    // Destroyed at exit, which removes the folder.
    static Fixture fixture;
    return fixture;
}

std::vector<std::string> Messages(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> messages;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t length = std::min<std::size_t>(data[at] | data[at + 1] << 8, size - at - 2);
        messages.emplace_back(reinterpret_cast<const char*>(data + at + 2), length);
        at += 2 + length;
    }
    return messages;
}

template <typename Message>
bool Next(const std::vector<std::string>& messages, std::size_t& next, Message* message)
{
    return next < messages.size() && message->ParseFromString(messages[next++]);
}

template <typename Request>
class Reader : public grpc::ServerReaderInterface<Request> {
public:
    explicit Reader(std::vector<std::string> messages) : m_Messages(std::move(messages)) {}
    void SendInitialMetadata() override {}
    bool NextMessageSize(std::uint32_t* size) override
    {
        if (m_Next >= m_Messages.size())
            return false;
        *size = static_cast<std::uint32_t>(m_Messages[m_Next].size());
        return true;
    }
    bool Read(Request* message) override { return Next(m_Messages, m_Next, message); }

private:
    std::vector<std::string> m_Messages;
    std::size_t m_Next = 0;
};

template <typename Response>
class Writer : public grpc::ServerWriterInterface<Response> {
public:
    void SendInitialMetadata() override {}
    bool Write(const Response& message, grpc::WriteOptions) override
    {
        (void)message.ByteSizeLong();
        return ++m_Writes < WritesBeforeGone;
    }

private:
    int m_Writes = 0;
};

class ActionStream : public AppManager::ActionStreamInterface {
public:
    explicit ActionStream(std::vector<std::string> messages) : m_Messages(std::move(messages)) {}
    void SendInitialMetadata() override {}
    bool NextMessageSize(std::uint32_t* size) override
    {
        std::lock_guard lock(m_Mutex);
        if (m_Next >= m_Messages.size())
            return false;
        *size = static_cast<std::uint32_t>(m_Messages[m_Next].size());
        return true;
    }
    bool Read(zorvanapp::AppAction* message) override
    {
        std::lock_guard lock(m_Mutex);
        return Next(m_Messages, m_Next, message);
    }
    bool Write(const zorvanapp::Event& message, grpc::WriteOptions) override
    {
        std::lock_guard lock(m_Mutex);
        (void)message.ByteSizeLong();
        return true;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Messages;
    std::size_t m_Next = 0;
};

// A unary call: the request parsed from the bytes (a broken one is never
// handed to the handler, as the server refuses it).
template <typename Request, typename Response, typename Handler>
void Unary(const std::uint8_t* data, std::size_t size, Handler handler)
{
    Request request;
    if (!request.ParseFromArray(data, static_cast<int>(size)))
        return;
    Response response;
    grpc::ServerContext context;
    (void)(TheFixture().manager.get()->*handler)(&context, &request, &response);
    (void)response.ByteSizeLong();
}

template <typename Request, typename Response, typename Handler>
void ServerStream(const std::uint8_t* data, std::size_t size, Handler handler)
{
    Request request;
    if (!request.ParseFromArray(data, static_cast<int>(size)))
        return;
    Writer<Response> writer;
    grpc::ServerContext context;
    (void)(TheFixture().manager.get()->*handler)(&context, &request, &writer);
}

void Call(std::uint8_t choice, const std::uint8_t* data, std::size_t size)
{
    using namespace zorvanapp;
    AppManager& manager = *TheFixture().manager;
    switch (choice % 27) {
    case 0: Unary<EnableMotorsRequest, EnableMotorsResponse>(data, size, &AppManager::EnableMotors); break;
    case 1: Unary<ResetErrorsRequest, ResetErrorsResponse>(data, size, &AppManager::ResetErrors); break;
    case 2: Unary<ReferenceJointsRequest, ReferenceJointsResponse>(data, size, &AppManager::ReferenceJoints); break;
    case 3: Unary<IOStateRequest, IOStateResponse>(data, size, &AppManager::SetIOState); break;
    case 4:
        Unary<SetVelocityOverrideRequest, SetVelocityOverrideResponse>(data, size, &AppManager::SetVelocityOverride);
        break;
    case 5: Unary<TargetVelocityRequest, TargetVelocityResponse>(data, size, &AppManager::SetTargetVelocity); break;
    case 6: Unary<CapabilitiesRequest, CapabilitiesResponse>(data, size, &AppManager::SetCapabilities); break;
    case 7: Unary<ShowDialogRequest, ShowDialogResponse>(data, size, &AppManager::ShowDialog); break;
    case 8: Unary<GetMotionStateRequest, MotionState>(data, size, &AppManager::GetMotionState); break;
    case 9: Unary<MotionInterpolatorRequest, MotionState>(data, size, &AppManager::SetMotionInterpolator); break;
    case 10: Unary<LogicInterpolatorRequest, MotionState>(data, size, &AppManager::SetLogicInterpolator); break;
    case 11: Unary<PositionInterfaceRequest, MotionState>(data, size, &AppManager::SetPositionInterface); break;
    case 12: Unary<MoveToRequest, MotionState>(data, size, &AppManager::MoveTo); break;
    case 13: Unary<SystemInfoRequest, SystemInfo>(data, size, &AppManager::GetSystemInfo); break;
    case 14: Unary<StatisticsRequest, StatisticsResponse>(data, size, &AppManager::GetStatistics); break;
    case 15: Unary<GetTCPRequest, Matrix44>(data, size, &AppManager::GetTCP); break;
    case 16: Unary<RobotStateRequest, RobotState>(data, size, &AppManager::GetRobotState); break;
    case 17: Unary<JointToCartRequest, JointToCartResponse>(data, size, &AppManager::TranslateJointToCart); break;
    case 18: Unary<CartToJointRequest, CartToJointResponse>(data, size, &AppManager::TranslateCartToJoint); break;
    case 19: Unary<ListFilesRequest, ListFilesResponse>(data, size, &AppManager::ListFiles); break;
    case 20: Unary<RemoveFilesRequest, RemoveFilesResponse>(data, size, &AppManager::RemoveFiles); break;
    case 21:
        Unary<SetProgramVariablesRequest, SetProgramVariablesResponse>(data, size, &AppManager::SetProgramVariables);
        break;
    case 22:
        ServerStream<ProgramVariablesRequest, ProgramVariable>(data, size, &AppManager::ServeProgramVariables);
        break;
    case 23: ServerStream<RobotStateRequest, RobotState>(data, size, &AppManager::ServeRobotStateStream); break;
    case 24: ServerStream<DownloadFileRequest, DownloadFileResponse>(data, size, &AppManager::ServeDownload); break;
    case 25: {
        Reader<UploadFileRequest> reader(Messages(data, size));
        UploadFileResponse response;
        grpc::ServerContext context;
        (void)manager.ServeUpload(&context, &reader, &response);
        break;
    }
    default: {
        ActionStream stream(Messages(data, size));
        grpc::ServerContext context;
        (void)manager.ServeActions(&context, &stream);
        break;
    }
    }
}

} // namespace AppRequestsFuzz

ZORVAN_FUZZ_ENTRY(app_requests)
{
    using namespace AppRequestsFuzz;
    if (size == 0)
        return 0;
    Fixture& fixture = TheFixture();
    Call(data[0], data + 1, size - 1);
    // The cycle's part: the queued variable writes.
    const ZorvanFuzz::CriSetup& robot = ZorvanFuzz::CriRobot();
    fixture.manager->UpdateProgramMemory(robot.robot->GetProgramMemory());
    robot.robot->WaitForDetachedJobs();
    for (const auto runner : {AppRobotLink::Runner::Motion, AppRobotLink::Runner::Logic, AppRobotLink::Runner::MoveTo})
        fixture.link->StopRunner(runner);
    fixture.link->StopPositionInterface();
    fixture.Restore();
    ZorvanFuzz::ResetState();
    return 0;
}
