// The schema as compiled, against the table of its documentation, and the
// wire behaviour of its optional fields and oneofs, through Debian's Python
// protobuf; the action stream is reachable under its historical name.

#include "AppsTestSupport.h"
#include "SourcePaths.h"

namespace ZorvanTest {
namespace {

// Checks the app protocol from three sides: the schema as protoc compiles it, the bytes Python's
// protobuf makes of its messages, and the method names a running server answers to. The first test
// hands a descriptor file from one child process to the next, so its steps must run in order. The
// other two run a Python script and compare the lines it prints by position, so script and
// expectations must change together.
class SchemaTest : public AppsTest {};

TEST_F(SchemaTest, DescriptorSetMatchesTheDocumentedTable)
{
    System::Process protoc;
    // The output name is relative, and the check below opens it by the same name, so both
    // processes must run in the same folder.
    protoc.Start("protoc",
                 {"protoc", "-I", ZORVAN_APP_PROTO_DIR, "--descriptor_set_out=zorvanapp.desc", "zorvanapp.proto"});
    ASSERT_TRUE(protoc.Wait(60s));
    ASSERT_EQ(protoc.ExitCode(), 0);
    System::Process check;
    System::ProcessOptions options;
    // Keeps the checker's error text apart from its output, so that a failed exit code can be
    // reported with its reason.
    options.pipeStderr = true;
    check.Start("/usr/bin/python3",
                {"python3", ZORVAN_SOURCE_DIR "/tests/apps/schema_check.py", "zorvanapp.desc",
                 ZORVAN_SOURCE_DIR "/tests/apps/schema_table.txt"},
                options);
    std::string out, err;
    ASSERT_TRUE(check.Wait(60s, &out, &err));
    EXPECT_EQ(check.ExitCode(), 0) << err;
    EXPECT_EQ(out, "schema matches\n");
}

// Every optional field of the documentation is on the wire once set, also
// to its default; an unset one is not.
TEST_F(SchemaTest, OptionalFieldsTravelWhenSetToTheirDefault)
{
    // A default of None marks a message field: SetInParent makes it present without filling it in.
    // Port 0 is enough because this script never connects.
    const auto lines = RunPython(R"(
cases = [
    (pb.UploadFileResponse, 'error', ''), (pb.DownloadFileResponse, 'error', ''),
    (pb.ListFilesResponse, 'error', ''), (pb.RemoveFilesResponse.DirectoryEntry, 'error', ''),
    (pb.MotionState, 'request_successful', False), (pb.RobotState, 'platform_pose', None),
    (pb.Event, 'disconnect_request', None), (pb.AppUIElement, 'is_visible', False),
    (pb.MotionInterpolatorRequest, 'runstate', 0), (pb.MotionInterpolatorRequest, 'replay_mode', 0),
    (pb.MotionInterpolatorRequest, 'main_program', ''), (pb.MotionInterpolatorRequest, 'start_at', None),
    (pb.MotionInterpolatorRequest.StartAt, 'program', ''), (pb.LogicInterpolatorRequest, 'main_program', ''),
    (pb.TargetVelocityRequest, 'velocity_e1', 0.0), (pb.TargetVelocityRequest, 'velocity_e2', 0.0),
    (pb.TargetVelocityRequest, 'velocity_e3', 0.0), (pb.TargetVelocityResponse, 'velocity_e1', 0.0),
    (pb.TargetVelocityResponse, 'velocity_e2', 0.0), (pb.TargetVelocityResponse, 'velocity_e3', 0.0),
    (pb.ImageState, 'image_data', None), (pb.ImageState, 'clicked_at', None),
    (pb.MoveToRequest.MoveToCart, 'frame', ''),
]
for kind, field, default in cases:
    empty = kind()
    assert not kind.FromString(empty.SerializeToString()).HasField(field), field
    message = kind()
    if default is None:
        getattr(message, field).SetInParent()
    else:
        setattr(message, field, default)
    wire = message.SerializeToString()
    say(kind.DESCRIPTOR.full_name, field, len(wire) > 0 and kind.FromString(wire).HasField(field))
none = pb.MoveToRequest(app_name='a')
stop = pb.MoveToRequest(app_name='a', stop=pb.MoveToRequest.MoveToStop())
say('none', pb.MoveToRequest.FromString(none.SerializeToString()).WhichOneof('type'))
say('stop', pb.MoveToRequest.FromString(stop.SerializeToString()).WhichOneof('type'))
say('differ', none.SerializeToString() != stop.SerializeToString())
)",
                                 0);
    // 23 cases and three oneof lines make 26. A failed assert in the script ends it early, so this
    // also guards the indexing below.
    ASSERT_EQ(lines.size(), 26u);
    for (std::size_t i = 0; i < 23; ++i)
        EXPECT_TRUE(lines[i].ends_with(" True")) << lines[i];
    EXPECT_EQ(lines[23], "none None");
    // An empty MoveToStop still writes its tag and a zero length, which tells a stop apart from a
    // request with no type.
    EXPECT_EQ(lines[24], "stop stop");
    EXPECT_EQ(lines[25], "differ True");
}

// The action stream is served under its historical name (the caller check
// answers) and the one written correctly does not exist.
TEST_F(SchemaTest, RecieveActionsIsReachable)
{
    manager->StartGrpcServer("127.0.0.1", FreePort(), {}, {}, {}, {}, {});
    ASSERT_NE(manager->GetPort(), -1);
    // Calling by path rather than through the stub lets the script try a name the schema lacks.
    // The port is read back from the manager, since a taken one makes the server move on.
    const auto lines = RunPython(R"(
channel, stub = connect(PORT)
for method in ('/zorvanapp.ZorvanApp/RecieveActions', '/zorvanapp.ZorvanApp/ReceiveActions'):
    call = channel.stream_stream(method, request_serializer=pb.AppAction.SerializeToString,
                                 response_deserializer=pb.Event.FromString)
    say(status_of(lambda: call(iter([pb.AppAction(app_name='nobody')]))))
)",
                                 manager->GetPort());
    ASSERT_EQ(lines.size(), 2u);
    // No app called nobody was added, so this refusal comes from the service itself and proves the
    // method is registered.
    EXPECT_EQ(lines[0], "CANCELLED app is not installed or enabled");
    EXPECT_TRUE(lines[1].starts_with("UNIMPLEMENTED")) << lines[1];
}

} // namespace
} // namespace ZorvanTest
