// The camera registry: requests applied only by its updater (tests that
// count what one pass did stop the updater and apply the queue
// themselves), the project-file section, the CRI lines with their throttles
// on a fake clock, the status text, and the cloud client's credentials.

#include "vision/CameraBinPicking.h"
#include "vision/CameraManager.h"
#include "vision/CameraSimulated.h"
#include "vision/CameraUSB.h"
#include "vision/MqttClient.h"

#include "VisionTestSupport.h"

#include "core/Encryption.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace Zorvan {
// Queues Add, Remove, Clear and Read requests on a CameraManager, applies them, and compares the
// look-ups, log lines, counters and text lines that result. The fixture hooks the registry's
// change and save callbacks to counters and gives it a clock that moves only when told. Most tests
// stop the updater and call Pass themselves, so a request has no effect until that call and the
// counts per pass are exact. Two tests leave the updater running and poll for its work with a
// deadline. The last two build cameras and the cloud client directly, without a registry.
class ProjectManager;
}

namespace {

using namespace std::chrono_literals;
using namespace ZorvanTest;
using Zorvan::Camera::CameraManager;
using Zorvan::Logging::LogLevel;

class CameraRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        registry.m_onConfigChanged = [this] { ++changes; };
        registry.m_onSaveRequested = [this] { ++saves; };
        // A project manager that exists (it is never called: the save goes
        // through the hook).
        registry.m_projectManager = std::shared_ptr<Zorvan::ProjectManager>(m_Owner, nullptr);
        registry.SetClock(clock.Function());
        // Discards what was logged before the test, so that later comparisons of whole log lists
        // see only the test's own lines.
        DrainRelay();
    }

    // Applies the queue as one updater pass would.
    bool Pass() { return registry.ApplyPending(); }

    // Only queues the camera: Get finds it after the next pass, not before. The returned pointer
    // does not own it, so a test that reads the camera after its removal must first keep the
    // shared pointer from Get.
    ScriptedCamera* Scripted(const std::string& name)
    {
        auto* camera = new ScriptedCamera(name);
        registry.Add(camera);
        return camera;
    }

    // The project manager pointer built in SetUp shares this owner's use count but points at null.
    // It therefore counts as owned while there is no object to call, and the type can stay
    // incomplete. Dropping this member would leave nobody owning it.
    std::shared_ptr<int> m_Owner = std::make_shared<int>(0);
    // Declared before the registry and so destroyed after it, since the registry holds a function
    // of this clock.
    FakeClock clock;
    CameraManager registry;
    // Atomic because with the running updater the callbacks count on another thread than the one
    // that reads.
    std::atomic<int> changes{0};
    std::atomic<int> saves{0};
};

// Without the updater nobody competes for the queue: several requests can be gathered into one
// pass, and the state before that pass can be checked.
class StoppedRegistryTest : public CameraRegistryTest {
protected:
    void SetUp() override
    {
        CameraRegistryTest::SetUp();
        registry.StopUpdater();
    }
};

// The program commands look their camera up on the control cycle: a front
// end holding the registry (its configuration lines, stopped inside a
// camera's) never keeps the look-up waiting.
TEST_F(StoppedRegistryTest, GetNeverWaitsForAFrontEndHoldingTheRegistry)
{
    ScriptedCamera* front = Scripted("Front");
    Pass();
    // The first promise tells that the front end is inside the camera's hook, the second keeps it
    // there until the look-ups have been judged.
    std::promise<void> entered;
    std::promise<void> release;
    // Shared, because the hook takes its own copy by value and a plain future cannot be copied.
    std::shared_future<void> released = release.get_future().share();
    front->m_OnConfigLine = [&entered, released] {
        entered.set_value();
        released.wait();
    };
    auto frontEnd = std::async(std::launch::async, [&] { return registry.GetCRIConfigStrings(); });
    // Without this wait the look-ups could run before the front end has entered the registry, and
    // the test would pass without any contention.
    entered.get_future().wait();
    auto cycle = std::async(std::launch::async,
                            [&] { return registry.Get("FRONT").get() == front && registry.Get("rear") == nullptr; });
    // Only a look-up that waits comes near this bound.
    const bool finished = cycle.wait_for(30s) == std::future_status::ready;
    // Must come before both get() calls and whatever the outcome: the front end cannot return
    // until it is released, and a future from std::async also waits in its destructor, so a failed
    // test would hang instead of reporting.
    release.set_value();
    EXPECT_TRUE(finished) << "the look-up waited for the front end";
    EXPECT_TRUE(cycle.get());
    EXPECT_EQ(frontEnd.get().size(), 1u);
    // The hook refers to a promise local to this test, while the camera lives on in the fixture's
    // registry. A second call would also set the same promise twice, which throws.
    front->m_OnConfigLine = nullptr;
}

TEST_F(CameraRegistryTest, TheRunningUpdaterAppliesAddsWithinItsPeriod)
{
    // Whether it is there right after Add depends on when the updater's
    // pass comes; that Add leaves it to the pass is checked with the
    // updater stopped (NamesInAnyCaseAndReplacement).
    registry.Add(new ScriptedCamera("Front"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Waits for the notification rather than for the camera, as the counters are checked right
    // after the loop.
    while (changes == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_NE(registry.Get("FRONT"), nullptr);
    EXPECT_EQ(changes.load(), 1);
    // The loop waited only for the change count, so this relies on the save being requested no
    // later than the notification.
    EXPECT_EQ(saves.load(), 1);
}

TEST_F(StoppedRegistryTest, NamesInAnyCaseAndReplacement)
{
    ScriptedCamera* first = Scripted("cam1");
    EXPECT_EQ(registry.Get("cam1"), nullptr); // until the pass
    EXPECT_TRUE(Pass());
    const auto found = registry.Get("CAM1");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(registry.Get("cam1"), found);
    EXPECT_EQ(registry.Get("Cam1"), found);
    // The camera is started by the pass that registers it, once.
    EXPECT_EQ(first->m_Starts.load(), 1);

    // Replaced under another case: the old camera is stopped before the new
    // one starts, though a holder still has it.
    ScriptedCamera* second = Scripted("CAM1");
    EXPECT_TRUE(Pass());
    // The shared pointer in found still owns the first camera, so its counter can be read after
    // the registry has let it go.
    EXPECT_EQ(first->m_Stops.load(), 1);
    EXPECT_EQ(second->m_Starts.load(), 1);
    EXPECT_EQ(registry.Get("cam1").get(), second);
    // One line, not two: both spellings are the same entry. The name is printed as the newer
    // camera spells it, and the number is the total of cameras, not an index.
    EXPECT_EQ(registry.GetCRIConfigStrings(), std::vector<std::string>{"CONFIG Camera 1 Test CAM1"});
    // One notification and one save for each of the two passes that changed something.
    EXPECT_EQ(changes.load(), 2);
    EXPECT_EQ(saves.load(), 2);
}

TEST_F(StoppedRegistryTest, UnchangingRequestsNeitherSaveNorNotify)
{
    registry.Remove("nobody");
    registry.Clear();
    EXPECT_FALSE(Pass());
    // Drained once and filtered twice, because a second drain would no longer find these entries.
    const auto entries = DrainRelay();
    EXPECT_EQ(TextsOf(entries, LogLevel::INFO), std::vector<std::string>{"Clearing cameras - list was empty"});
    EXPECT_TRUE(TextsOf(entries, LogLevel::ERROR).empty());
    EXPECT_EQ(changes.load(), 0);
    EXPECT_EQ(saves.load(), 0);
}

TEST_F(StoppedRegistryTest, WithoutAProjectManagerTheChangeIsStillAnnounced)
{
    // The pass must then log the failed save and skip the save hook, yet still report a change and
    // notify.
    registry.m_projectManager.reset();
    Scripted("x");
    EXPECT_TRUE(Pass());
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR),
              std::vector<std::string>{"Camera manager: Could not save configuration, no project manager"});
    EXPECT_EQ(saves.load(), 0);
    EXPECT_EQ(changes.load(), 1);
}

TEST_F(StoppedRegistryTest, RemoveAndClearStopTheirCameras)
{
    ScriptedCamera* a = Scripted("a");
    Scripted("b");
    Scripted("c");
    EXPECT_TRUE(Pass());
    // Taken as an owning pointer before the removals, so that the stop counter can still be read
    // once the registry has dropped the camera. The same goes for b and, further down, for held.
    const auto c = std::static_pointer_cast<ScriptedCamera>(registry.Get("c"));
    EXPECT_EQ(registry.GetCRIConfigStrings(),
              (std::vector<std::string>{"CONFIG Camera 3 Test a", "CONFIG Camera 3 Test b", "CONFIG Camera 3 Test c"}));
    const auto b = std::static_pointer_cast<ScriptedCamera>(registry.Get("b"));
    registry.Remove("B");
    EXPECT_TRUE(Pass());
    EXPECT_EQ(b->m_Stops.load(), 1);
    EXPECT_EQ(registry.Get("b"), nullptr);
    // The total drops from 3 to 2 in every remaining line, so removing one camera alters the lines
    // of the others too.
    EXPECT_EQ(registry.GetCRIConfigStrings(),
              (std::vector<std::string>{"CONFIG Camera 2 Test a", "CONFIG Camera 2 Test c"}));
    const auto held = registry.Get("a");
    registry.Clear();
    EXPECT_TRUE(Pass());
    EXPECT_EQ(a, held.get()); // a holder keeps it alive; it is stopped all the same
    EXPECT_EQ(a->m_Stops.load(), 1);
    EXPECT_EQ(c->m_Stops.load(), 1);
    EXPECT_TRUE(registry.GetCRIConfigStrings().empty());
    EXPECT_EQ(registry.GetCameraCount(), 0);
}

TEST_F(StoppedRegistryTest, ACameraWhoseStartThrowsIsLoggedAndTheOthersServed)
{
    auto* bad = new ScriptedCamera("bad");
    bad->m_ThrowOnStart = true;
    // Queued ahead of the good camera, so the exception comes up while the pass still has work to
    // do.
    registry.Add(bad);
    Scripted("good");
    EXPECT_TRUE(Pass());
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR),
              std::vector<std::string>{"Camera manager: Could not start camera 'bad': boom"});
    EXPECT_NE(registry.Get("good"), nullptr);
    // A failed start does not undo the registration: the camera can still be looked up.
    EXPECT_NE(registry.Get("bad"), nullptr);
}

TEST_F(CameraRegistryTest, TheUpdaterGoesOnAfterAThrowingStart)
{
    auto* bad = new ScriptedCamera("bad");
    bad->m_ThrowOnStart = true;
    registry.Add(bad);
    registry.Add(new ScriptedCamera("later"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!registry.Get("later") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_NE(registry.Get("later"), nullptr);
    // Queued only once the earlier cameras have been waited for, so it needs a pass after the one
    // that met the exception. Both loops share one deadline.
    registry.Add(new ScriptedCamera("after"));
    while (!registry.Get("after") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_NE(registry.Get("after"), nullptr);
}

// ---- Project file -----------------------------------------------------------------------------

TEST_F(StoppedRegistryTest, ReadAddsGoodCamerasLogsBadOnesAndKeepsUnknownTypes)
{
    tinyxml2::XMLDocument project;
    project.Parse(R"(<Cameras>
        <HwCamera Type="Sim" Name="sim1" X="10" Y="-2.5" Z="300" A="270" B="-200" C="600" Colour="red"/>
        <HwCamera Type="Sim"/>
        <HwCamera Type="Foo" Name="x" Lens="wide"/>
        <HwCamera Type="SolutionBinPicking" Name="bp" Active="False" IP="127.0.0.1" Port="6000"/>
    </Cameras>)");
    // (Inactive: the client's own loop and its lines are not this test's.)
    Scripted("old");
    EXPECT_TRUE(Pass());
    // Read only queues its work as well. The second element has no name and the third an unknown
    // type, which gives the two errors below in element order.
    registry.Read(project.RootElement());
    EXPECT_TRUE(Pass());
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR),
              (std::vector<std::string>{"Camera manager: Could not read camera, invalid tag",
                                        "Camera manager: Could not read camera 'x': unknown type 'Foo'"}));
    EXPECT_EQ(registry.Get("old"), nullptr); // cleared first
    ASSERT_NE(registry.Get("sim1"), nullptr);
    EXPECT_EQ(registry.Get("sim1")->GetType(), "Sim");
    EXPECT_NE(registry.Get("bp"), nullptr);
    EXPECT_EQ(registry.Get("x"), nullptr); // kept, but no camera
    EXPECT_EQ(registry.GetCRIConfigStrings().size(), 2u);
    // Three, though there are only two configuration lines: the kept element of unknown type
    // counts here but yields no line and no camera.
    EXPECT_EQ(registry.GetCameraCount(), 3);

    // Written back in name order, the unknown one as it was read.
    tinyxml2::XMLDocument out;
    // The element is created by the document passed in but not yet linked into it, so the caller
    // inserts it.
    tinyxml2::XMLElement* cameras = registry.Write(out);
    out.InsertEndChild(cameras);
    std::vector<std::string> names;
    for (const tinyxml2::XMLElement* e = cameras->FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
        names.push_back(e->Attribute("Name"));
    EXPECT_EQ(names, (std::vector<std::string>{"bp", "sim1", "x"}));
    const tinyxml2::XMLElement* kept = cameras->LastChildElement();
    EXPECT_STREQ(kept->Attribute("Type"), "Foo");
    EXPECT_STREQ(kept->Attribute("Lens"), "wide");
    EXPECT_STREQ(cameras->FirstChildElement()->Attribute("Type"), "SolutionBinPicking");

    // The kept element goes with Remove like a camera.
    registry.Remove("X");
    // The count falls from 3 to 2, and the name matches in another case here too.
    EXPECT_TRUE(Pass());
    EXPECT_EQ(registry.GetCameraCount(), 2);
}

TEST_F(StoppedRegistryTest, AThousandCamerasAreRead)
{
    std::string text = "<Cameras>";
    for (int i = 0; i < 1000; ++i)
        text += "<HwCamera Type=\"Sim\" Name=\"c" + std::to_string(i) + "\" X=\"" + std::to_string(i) + "\"/>";
    text += "</Cameras>";
    tinyxml2::XMLDocument project;
    project.Parse(text.c_str());
    registry.Read(project.RootElement());
    // A single pass has to take the whole section, however many requests it holds.
    EXPECT_TRUE(Pass());
    EXPECT_EQ(registry.GetCameraCount(), 1000);
    const auto lines = registry.GetCRIConfigStrings();
    // Stops the test here on a mismatch, as front() on an empty vector is undefined.
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), "CONFIG Camera 1000 Sim c0");
}

// ---- CRI lines --------------------------------------------------------------------------------

TEST_F(StoppedRegistryTest, ResultLinesAtOnceOnNewsAndOtherwiseEveryFiveSeconds)
{
    tinyxml2::XMLDocument project;
    project.Parse(R"(<Cameras><HwCamera Type="Sim" Name="sim1" X="10" Y="-2.5" Z="300" A="270" B="-200" C="600"/>
                     </Cameras>)");
    registry.Read(project.RootElement());
    auto* quiet = new ScriptedCamera("usb", "USB"); // connected, leaves the outputs alone
    registry.Add(quiet);
    auto* small = new ScriptedCamera("z", "Test");
    // Gives values that show the number format: six significant digits, so 123456.7 prints as
    // 123457 and 0.00001 as 1e-05.
    small->m_HasResult = true;
    small->m_Position = {1e-05f, 123456.7f, -0.5f};
    small->m_Result = 3;
    small->m_Status = 7;
    registry.Add(small);
    EXPECT_TRUE(Pass());

    // Each angle is wrapped by one turn: 270 becomes -90, -200 becomes 160, and 600 becomes 240,
    // which is not brought below 180. The last number is the result, -1 for the camera that has
    // none. The lines follow name order.
    const std::vector<std::string> all = {
        "CAMINFO CameraResult Sim sim1 CONNECTED 10 -2.5 300 -90 160 240 1",
        "CAMINFO CameraResult USB usb CONNECTED 0 0 0 0 0 0 -1",
        "CAMINFO CameraResult Test z ERROR 1e-05 123457 -0.5 0 0 0 3",
    };
    EXPECT_EQ(registry.GetCRIResultStrings(), all);
    // The first call restarted every camera's interval, so asking again at the same time gives
    // nothing.
    EXPECT_TRUE(registry.GetCRIResultStrings().empty());
    clock.Advance(5s);
    EXPECT_TRUE(registry.GetCRIResultStrings().empty()); // 5 s is not more than 5 s
    // News bypasses the interval, only for the camera that has it, and restarts that camera's
    // interval at 5 s.
    registry.Get("usb")->m_newResult = true;
    EXPECT_EQ(registry.GetCRIResultStrings(), std::vector<std::string>{all[1]});
    EXPECT_FALSE(registry.Get("usb")->m_newResult);
    clock.Advance(1ms);
    // At 5.001 s the other two were last sent 5.001 s ago and are due. The USB camera was sent 1
    // ms ago and is left out.
    EXPECT_EQ(registry.GetCRIResultStrings(), (std::vector<std::string>{all[0], all[2]}));
}

TEST_F(StoppedRegistryTest, ImageLinesAfterNewEncodingsAtMostOncePerSecond)
{
    auto* camera = new ScriptedCamera("cam");
    registry.Add(camera);
    registry.Add(new ScriptedCamera("none"));
    EXPECT_TRUE(Pass());
    EXPECT_TRUE(registry.GetCRIImageStrings().empty()); // nothing encoded

    // A new encoding without a text yet: NOIMAGE.
    registry.Get("none")->m_newEncodedImage = true;
    EXPECT_EQ(registry.GetCRIImageStrings(), std::vector<std::string>{"CAMINFO CameraImage none NOIMAGE"});

    const auto image = GreyBitmap(8, 2, 40);
    camera->SetImage(image);
    // Runs the encoding step on the test's own thread, which prepares the text and raises the flag
    // without an encoding thread.
    camera->CheckEncodeCRIImage();
    std::vector<char> text;
    image->EncodeCRI(text, true);
    // The encoded text ends with a NUL that counts in its size, so the expected line leaves the
    // last character off.
    const std::string expected = "CAMINFO CameraImage cam " + std::string(text.data(), text.size() - 1);
    // The clock has not moved since the other camera's line, so the one-second limit is kept per
    // camera, and a camera's first line is not held back.
    const auto lines = registry.GetCRIImageStrings();
    ASSERT_EQ(lines, std::vector<std::string>{expected});
    EXPECT_EQ(lines[0].find('\0'), std::string::npos); // the framing would send a NUL as it is

    // Within a second the flag waits; after it, the line comes.
    camera->SetImage(GreyBitmap(8, 2, 41));
    camera->CheckEncodeCRIImage();
    clock.Advance(1s);
    EXPECT_TRUE(registry.GetCRIImageStrings().empty());
    // The held-back call must leave the flag set, or this image would never be announced.
    EXPECT_TRUE(camera->m_newEncodedImage);
    // Now 1.001 s after the last line, just over the limit, while exactly 1 s was still too early.
    clock.Advance(1ms);
    EXPECT_EQ(registry.GetCRIImageStrings().size(), 1u);
    EXPECT_FALSE(camera->m_newEncodedImage);
}

TEST_F(StoppedRegistryTest, TheStatusTextOfTwoCameras)
{
    tinyxml2::XMLDocument project;
    project.Parse(R"(<Cameras><HwCamera Type="Sim" Name="a" X="10" Y="-2.5" Z="300" A="270" B="-200" C="600"/>
                     <HwCamera Type="Sim" Name="b" X="10" Y="-2.5" Z="300" A="270" B="-200" C="600"/></Cameras>)");
    registry.Read(project.RootElement());
    EXPECT_TRUE(Pass());
    const std::string one = "   Cam: CONNECTED Pos (10.0, -2.5, 300.0), Ori (-90.0, 160.0, 240.0) Mod 1";
    // The texts follow each other with no separator or line break. Positions and angles have one
    // decimal, and the angles are wrapped as in the result lines.
    EXPECT_EQ(registry.GetCLIStateString(), one + one);
}

// ---- Camera lines and elements ---------------------------------------------------------------

TEST(CameraLines, FormatsOfTheNetworkAndUsbCameras)
{
    Zorvan::Camera::CameraBinPicking bin("bp");
    bin.m_active = true;
    bin.m_ip = "127.0.0.1";
    bin.m_port = 6000;
    // Only the origin and the distance are set here, so the six zeros between them in the expected
    // line are values left at their defaults. Lengths are printed with three decimals, 12.25 as
    // 12.250.
    bin.m_origin = {1.5f, 2, 3};
    bin.m_zDistance = 12.25;
    EXPECT_EQ(bin.GetCRIConfigString(1),
              "CONFIG Camera 1 SolutionBinPicking bp True 127.0.0.1 6000 1.500 2.000 3.000 "
              "0.000 0.000 0.000 0.000 0.000 0.000 12.250 False");
    Zorvan::Camera::CameraUSB usb("cam1", 0);
    usb.m_active = true;
    EXPECT_EQ(usb.GetCRIConfigString(2), "CONFIG Camera 2 USB cam1 True 0 False");
    // This type's line ends after the name, without the active flag and settings of the other two.
    Zorvan::Camera::CameraSimulated sim("S");
    EXPECT_EQ(sim.GetCRIConfigString(1), "CONFIG Camera 1 Sim S");
}

TEST(CloudCredentials, StoredEncryptedAndCleared)
{
    Zorvan::Cloud::MqttClient cloud(nullptr);
    int changes = 0;
    cloud.m_onInfoChanged = [&] { ++changes; };
    EXPECT_FALSE(cloud.AreCredentialsSet());
    cloud.SetCredentials("alice", "s3cret-pass");
    EXPECT_TRUE(cloud.AreCredentialsSet());
    EXPECT_FALSE(cloud.IsConnected());
    const std::string stored = cloud.GetEncryptedCredentials();
    // Only the password is searched for; the decryption below then shows that both values can be
    // recovered from the stored text.
    EXPECT_EQ(stored.find("s3cret-pass"), std::string::npos);
    std::string user, password;
    bool again = false;
    ASSERT_TRUE(Encryption::DecryptCredentials(stored, "", user, password, again));
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password, "s3cret-pass");
    EXPECT_EQ(changes, 0) << "storing credentials touches neither the connection nor the hook";
    cloud.ClearCredentials();
    EXPECT_FALSE(cloud.AreCredentialsSet());
    // Clearing fires the hook once, unlike storing, so a listener hears of the removal alone.
    EXPECT_EQ(changes, 1);
}

} // namespace
