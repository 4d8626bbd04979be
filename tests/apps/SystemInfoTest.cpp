// System information for apps: the host type table, and the figures of the
// version, project and simulated arm over the interface, with and without a
// project manager.

#include "AppsTestSupport.h"

#include "core/SystemSupport.h"
#include "core/Version.h"
#include "project/ProjectManager.h"
#include "support/KnownDeviceIdentity.h"

#include <grpcpp/grpcpp.h>

namespace ZorvanTest {
namespace {

using Zorvan::Hardware::SystemSupport::SystemType;

// Two pairs of host types share one answer: LinuxGeneric and WSL both give Linux_x86, while Phytec
// and an undetected host both give Other, so an app can't tell the members of a pair apart.
TEST(SystemInfoTypeTest, HostTypesMapToTheInterfaceNames)
{
    // The type is a plain int so that the enumerators and the separate SystemTypeNotDetected
    // constant fit into one column.
    struct Row {
        int type;
        zorvanapp::SystemInfo::SystemType expected;
    };
    const std::vector<Row> rows = {{SystemType::LinuxGeneric, zorvanapp::SystemInfo::Linux_x86},
                                   {SystemType::WSL, zorvanapp::SystemInfo::Linux_x86},
                                   {SystemType::Raspberry, zorvanapp::SystemInfo::Raspberry},
                                   {SystemType::Windows, zorvanapp::SystemInfo::Windows},
                                   {SystemType::Phytec, zorvanapp::SystemInfo::Other},
                                   {Zorvan::Hardware::SystemSupport::SystemTypeNotDetected,
                                    zorvanapp::SystemInfo::Other}};
    for (const Row& row : rows)
        EXPECT_EQ(Zorvan::Apps::SystemInfoType(row.type), row.expected) << row.type;
}

// The tests start the server themselves rather than in SetUp, because the project manager is
// handed over when the server starts and differs from test to test.
class SystemInfoTest : public AppsRobotTest {
protected:
    // Starts the server, registers the app "Info" and makes one blocking GetSystemInfo call. The
    // call's outcome goes to status; when it fails the returned message holds nothing to rely on,
    // so callers check status first. The project is passed as a weak_ptr: the caller has to keep
    // its shared_ptr alive during the call, and an empty one stands for a missing project manager.
    zorvanapp::SystemInfo Ask(std::weak_ptr<Zorvan::ProjectManager> project, grpc::Status& status)
    {
        manager->StartGrpcServer("127.0.0.1", FreePort(), {}, {}, {}, link, std::move(project));
        // The name must match the one in the request below, or the caller check answers before the
        // handler gets to the system information.
        AddApp("Info");
        const auto channel =
            grpc::CreateChannel("127.0.0.1:" + std::to_string(manager->GetPort()), grpc::InsecureChannelCredentials());
        // EXPECT and not ASSERT: a fatal GoogleTest assertion returns without a value, which
        // doesn't compile in a function returning SystemInfo.
        EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
        const auto stub = zorvanapp::ZorvanApp::NewStub(channel);
        zorvanapp::SystemInfoRequest request;
        request.set_app_name("Info");
        grpc::ClientContext context;
        zorvanapp::SystemInfo info;
        status = stub->GetSystemInfo(&context, request, &info);
        return info;
    }

    // The device id reported is the fixture host's, not the build host's.
    KnownDeviceIdentity identity;
};

TEST_F(SystemInfoTest, VersionProjectAndRobotFigures)
{
    auto project = std::make_shared<Zorvan::ProjectManager>("Data/Projects/Info.prj");
    project->SetRobotName("Cell 4");
    project->SetConfigAuthor("R. Smith");
    // Waits for a published state before asking, so that the robot figures below don't depend on
    // how fast the cycle started.
    ASSERT_TRUE(robot->WaitForNewRobotState(2s));
    grpc::Status status;
    const auto info = Ask(project, status);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // The three numbers are written out here and have to follow a change of the program version,
    // while the version string below is compared with the program's own function.
    EXPECT_EQ(info.version_major(), 15);
    EXPECT_EQ(info.version_minor(), 0);
    EXPECT_EQ(info.version_patch(), 2);
    EXPECT_EQ(info.version(), Zorvan::Version::GetVersionMajorMinorPatch());
    EXPECT_EQ(info.project_title(), "Cell 4");
    EXPECT_EQ(info.project_author(), "R. Smith");
    EXPECT_EQ(info.project_file(), project->GetProjectFileName());
    EXPECT_EQ(info.robot_type(), robot->GetRobotType());
    EXPECT_EQ(info.voltage(), zorvanapp::SystemInfo::Voltage24V);
    EXPECT_TRUE(info.is_simulation());
    // The arm's 4 ms cycle; 4.0 is exact in a float, so plain equality holds.
    EXPECT_EQ(info.cycle_time_target(), 4.0f);
    EXPECT_EQ(info.robot_axis_count(), 6u);
    EXPECT_EQ(info.external_axis_count(), 1u);
    // Checked apart from the comparison below, which two empty ids would pass as well.
    EXPECT_FALSE(info.device_id().empty());
    EXPECT_EQ(info.device_id(), Zorvan::DeviceIdentity::Instance()->GetDeviceID());
}

// A host without a machine id (a fresh container's root): the answer still
// comes, with an empty device id, and the missing sources are logged.
TEST_F(SystemInfoTest, WithoutADeviceIdentityTheDeviceIdIsEmpty)
{
    // Has to come before the request, so that the device id is looked for on the root that lacks
    // its sources.
    identity.Use("minimal");
    auto project = std::make_shared<Zorvan::ProjectManager>("Data/Projects/Info.prj");
    grpc::Status status;
    const auto info = Ask(project, status);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(info.device_id(), "");
    EXPECT_EQ(info.version(), Zorvan::Version::GetVersionMajorMinorPatch());
    EXPECT_TRUE(
        Contains(Lines(LogLevel::INFO), "DeviceIdentity: Could not create device ID, Missing info: MACMachineID"));
}

// An unknown or disabled app gets CANCELLED too, so the message is what shows that the request
// passed the caller check and ended at the missing project manager.
TEST_F(SystemInfoTest, WithoutProjectManagerTheAnswerIsCancelled)
{
    grpc::Status status;
    Ask({}, status);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(status.error_message(), "project manager not available");
    EXPECT_TRUE(
        Contains(Lines(LogLevel::ERROR), "AppManager: No ProjectManager in GetSystemInfo request from app 'Info'"));
}

// The host type as detected on the host fixtures' roots reaches the answer:
// Raspberry, WSL as Linux_x86, Phytec as Other.
TEST_F(SystemInfoTest, DetectedHostTypeOfTheFixtureRoots)
{
    namespace Host = Zorvan::Hardware::SystemSupport;
    auto project = std::make_shared<Zorvan::ProjectManager>("Data/Projects/Info.prj");
    // Started here instead of through Ask, which starts a server at each call: the four rows go to
    // one running server, so a newly detected type has to show without a restart.
    manager->StartGrpcServer("127.0.0.1", FreePort(), {}, {}, {}, link, project);
    AddApp("Info");
    const auto channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(manager->GetPort()), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
    const auto stub = zorvanapp::ZorvanApp::NewStub(channel);
    struct Row {
        const char* root; // below tests/data/core/host
        const char* release;
        zorvanapp::SystemInfo::SystemType expected;
    };
    // The two debian rows share a root and differ in the kernel release alone; both have to answer
    // Linux_x86.
    const std::vector<Row> rows = {
        {"raspbian", "5.10.103-v7l+", zorvanapp::SystemInfo::Raspberry},
        {"debian", "5.15.90.1-microsoft-standard-WSL2", zorvanapp::SystemInfo::Linux_x86},
        {"debian", "6.1.0-18-amd64", zorvanapp::SystemInfo::Linux_x86},
        {"phytec", "4.19.71-phy", zorvanapp::SystemInfo::Other},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.root) + " " + row.release);
        const std::string release = row.release;
        // Detection sets a type for the whole process, which the next request reports. The root
        // and the release are both given by the row, so the build host's own kernel has no say in
        // the result.
        Host::DetectBoardType(TestDataPath(std::string("core/host/") + row.root).string(), [&release] {
            return Host::KernelRelease{true, release, ""};
        });
        zorvanapp::SystemInfoRequest request;
        request.set_app_name("Info");
        // A ClientContext serves a single call, so each row needs a new one.
        grpc::ClientContext context;
        zorvanapp::SystemInfo info;
        ASSERT_TRUE(stub->GetSystemInfo(&context, request, &info).ok());
        EXPECT_EQ(info.system_type(), row.expected);
    }
    // This host's own type again for the tests after this one.
    Host::DetectBoardType();
}

} // namespace
} // namespace ZorvanTest
