// AUDIO: the sound lists and the mute switch over real connections on
// loopback, with the sound registry on a scratch data folder (three waves,
// two loops, one noise) rendering on the test's thread.

#include "CRITestSupport.h"

#include "programs/commands/CommandSound.h"
#include "sound/SoundSingleton.h"
#include "support/StressDuration.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <numbers>

namespace ZorvanTest {
namespace {

using Zorvan::CRIServer;
using Zorvan::PkgSound::SoundSettings;
using Zorvan::PkgSound::SoundSingleton;

// The names stand out of alphabetical order on purpose of the checks: the replies expected below
// are "alarm bell chime" and "engine fan", so a list sent in file order fails.
const std::string ThreeWavesTwoLoopsOneNoise = R"(<?xml version="1.0"?>
<Audio Mute="false">
  <WaveFile Name="chime" Filename="chime.wav"/>
  <WaveFile Name="alarm" Filename="alarm.wav"/>
  <WaveFile Name="bell" Filename="bell.wav"/>
  <AudioLoop Name="fan" Filename="fan.wav"/>
  <AudioLoop Name="engine" Filename="engine.wav"/>
  <Noise Name="hum" Octaves="1,0.5"/>
</Audio>
)";

// A 440 Hz tone of amplitude 0.5, mono, 48 kHz.
void WriteTone(const std::filesystem::path& file, double seconds)
{
    std::filesystem::create_directories(file.parent_path());
    // The cast drops a fraction of a sample; 0.2 seconds give 9600 samples and 1.0 second gives
    // 48000.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 48000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0));
    // For writing, sf_open takes the rate, channel count and format from this struct, so they are
    // set before the call.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
    // A failed assertion returns from WriteTone alone, and the SetUp that called it goes on. The
    // null argument asks libsndfile for the error of the last failed open.
    ASSERT_NE(handle, nullptr) << sf_strerror(nullptr);
    // The count is in frames, which equals the number of samples here because the file is mono.
    sf_writef_float(handle, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(handle);
}

// Takes the largest absolute sample whatever channel it belongs to, so interleaving does not
// matter. An empty block gives 0.
float Peak(const std::vector<float>& frames)
{
    float peak = 0;
    for (float sample : frames)
        peak = std::max(peak, std::fabs(sample));
    return peak;
}

// The registry is static and outlives a single test, so the fixture resets it before and after
// each one. Tests that need another audio.xml call StartRegistry again, which replaces the file
// and loads it anew.
class AudioTest : public CRITest {
protected:
    void SetUp() override
    {
        CRITest::SetUp();
        // The sound files are written before StartRegistry names them in audio.xml, so they are in
        // place when the registry is given its folder.
        for (const char* name : {"chime", "alarm", "bell"})
            WriteTone(DataFolder() / "Audio" / (std::string(name) + ".wav"), 0.2);
        for (const char* name : {"fan", "engine"})
            WriteTone(DataFolder() / "Audio" / (std::string(name) + ".wav"), 1.0);
        StartRegistry(ThreeWavesTwoLoopsOneNoise);
    }
    void TearDown() override
    {
        // The registry is reset before the base class tears down, the reverse of the order in
        // SetUp.
        SoundSingleton::ResetForTests(PullOutput());
        CRITest::TearDown();
    }

    static SoundSettings PullOutput()
    {
        SoundSettings settings;
        settings.pullOutput = true;
        return settings;
    }
    std::filesystem::path DataFolder() const { return m_Root / "Data"; }
    std::filesystem::path AudioXml() const { return DataFolder() / "audio.xml"; }

    // A fresh process's registry on the data folder, from this audio.xml.
    void StartRegistry(const std::string& audioXml)
    {
        // The stream is a temporary that closes at the end of this statement, so the whole text is
        // on disk before the registry reads it. Earlier content is replaced, a saved mute
        // included.
        std::ofstream(AudioXml()) << audioXml;
        RestartRegistry();
    }
    // The registry of a restarted process, on the file as it is.
    void RestartRegistry()
    {
        // The reset comes first, so nothing held in memory survives and the state after the root
        // path is set comes from the file.
        SoundSingleton::ResetForTests(PullOutput());
        SoundSingleton::SetRootPath(DataFolder());
        // Entries logged during the restart are dropped, so a later drain does not return them.
        DrainRelay();
    }

    // The mute switch as the file holds it, read with xmllint.
    std::string MuteInFile() const
    {
        // A separate process reads the file, so the result shows what was saved and not what the
        // registry remembers. A missing attribute gives an empty string, and the trailing newline
        // is cut so that callers can compare with "true".
        System::Process xmllint;
        System::ProcessOptions options;
        xmllint.Start("/usr/bin/xmllint", {"xmllint", "--xpath", "string(/Audio/@Mute)", AudioXml().string()}, options);
        std::string out, err;
        EXPECT_TRUE(xmllint.Wait(std::chrono::seconds(20), &out, &err)) << err;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // Two python3 clients on the listener: the first made active, the second
    // left passive; both are told "ready" once their role is set.
    void ServeActiveAndPassive()
    {
        // The script opens its second connection after the first has read "ready", so the first
        // accept is surely the client it calls active. SetActive sends a frame of its own, which
        // wait_ready skips while it looks for "ready".
        CRIServer* active = Adopt(m_Listener.Accept(20000ms));
        active->SetActive(true, true);
        active->SendToClient("ready");
        CRIServer* passive = Adopt(m_Listener.Accept(20000ms), true, nullptr, 2);
        passive->SendToClient("ready");
    }
};

// The python side: ask() sends a request and a NAVIGATION ping and returns
// the frames that came before the ping's reply.
const std::string PythonHelpers = R"(
import subprocess
def ask(c, i, body):
    c.send(frame(i, body))
    c.send(frame(9999, 'NAVIGATION Ping'))
    got = []
    while True:
        f = c.read_frame(20.0)
        if f is None:
            raise SystemExit('no ping reply after ' + body)
        if f == (9999, 'INFO SLAMState 0'):
            return got
        got.append(f)
def wait_ready(c):
    while True:
        f = c.read_frame(20.0)
        if f is None:
            raise SystemExit('never ready')
        if f[1] == 'ready':
            return
active = Client(PORT)
wait_ready(active)
passive = Client(PORT)
wait_ready(passive)
)";

// Both clients stay connected through one script, so the mute left by one step is the starting
// state of the next and the order of the rows matters.
TEST_F(AudioTest, EveryKeywordFromEitherRoleAnswersAsItsRowSays)
{
    struct Step {
        bool active;
        std::string body;
        // Empty when no frame may arrive before the ping's reply.
        std::string replies; // payloads, "|" between them
        std::string mute; // the switch in audio.xml afterwards
    };
    // Of the numbers tried, 1 mutes while 2 and -1 unmute; the switch is set to 1 again before -1
    // so that the change shows. Text that is no number, or a missing one, leaves it alone. The
    // passive client gets lists and status, but its SetMute is neither answered nor obeyed.
    // Keywords must match in case and as whole words.
    const std::vector<Step> steps = {
        {true, "AUDIO ListWaves", "AUDIO Waves #none alarm bell chime", "false"},
        {false, "AUDIO ListLoops", "AUDIO Loops #none engine fan", "false"},
        {false, "AUDIO ListNoises", "AUDIO Noises #none #blue #brown #pink #white hum", "false"},
        {true, "AUDIO Status", "AUDIO IsMuted 0", "false"},
        {false, "AUDIO SetMute 1", "", "false"},
        {true, "AUDIO SetMute 1", "AUDIO IsMuted 1", "true"},
        {false, "AUDIO Status", "AUDIO IsMuted 1", "true"},
        {true, "AUDIO SetMute x", "", "true"},
        {true, "AUDIO SetMute", "", "true"},
        {true, "AUDIO SetMute 2", "AUDIO IsMuted 0", "false"},
        {true, "AUDIO SetMute 1", "AUDIO IsMuted 1", "true"},
        {true, "AUDIO SetMute -1", "AUDIO IsMuted 0", "false"},
        {true, "AUDIO Volume 3", "", "false"},
        {true, "AUDIO listwaves", "", "false"},
        {false, "AUDIO ListWavesAll", "", "false"},
        // The first matching keyword ends the handling; the kind token
        // only has to begin with AUDIO.
        {true, "AUDIO Status ListWaves", "AUDIO IsMuted 0", "false"},
        {false, "AUDIOX ListLoops", "AUDIO Loops #none engine fan", "false"},
    };
    // The file is read after ask has seen the ping's reply, so the bracket shows the switch once
    // the request was handled. A step without a reply prints just " [false]" or " [true]".
    std::string scenario = PythonHelpers + "AUDIO_XML = '" + AudioXml().string() + "'\n" + R"(
def mute_in_file():
    return subprocess.run(['xmllint', '--xpath', 'string(/Audio/@Mute)', AUDIO_XML],
                          capture_output=True, text=True, check=True).stdout.strip()
def step(client, i, body):
    frames = ask(client, i, body)
    # a reply framed with the request id would show as 'request-id'
    print('|'.join(p if n != i else 'request-id ' + p for n, p in frames) + ' [' + mute_in_file() + ']')
)";
    std::vector<std::string> expected;
    // The ids run from 5001 to 5017, clear of the ping's 9999, so a reply that carried its
    // request's id would be marked and fail the comparison.
    int id = 5000;
    for (const Step& s : steps) {
        scenario += std::string("step(") + (s.active ? "active" : "passive") + ", " + std::to_string(++id) + ", '" +
            s.body + "')\n";
        expected.push_back(s.replies + " [" + s.mute + "]");
    }
    // The script has to be running before the accepts, which wait for its two connections.
    PythonPeer peer(scenario, m_Listener.Port());
    ServeActiveAndPassive();
    const std::vector<std::string> lines = peer.Finish(60s);
    // The loop below indexes both lists by step, so a differing count must end the test here.
    ASSERT_EQ(lines.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(lines[i], expected[i]) << (steps[i].active ? "active: " : "passive: ") << steps[i].body;
}

// "#none" and the four colours appear with nothing in the file, so they come from the registry
// itself. In the fuller list above, "hum" follows them.
TEST_F(AudioTest, AnEmptyRegistryListsTheNoSoundNameFirstAndTheNoiseColours)
{
    StartRegistry(R"(<Audio Mute="false"/>)");
    CRIServer* connection = nullptr;
    auto client = Open(connection);
    EXPECT_EQ(AskOne(*client, 1, "AUDIO ListWaves"), "AUDIO Waves #none");
    EXPECT_EQ(AskOne(*client, 2, "AUDIO ListLoops"), "AUDIO Loops #none");
    EXPECT_EQ(AskOne(*client, 3, "AUDIO ListNoises"), "AUDIO Noises #none #blue #brown #pink #white");
}

TEST_F(AudioTest, MutingWhileALoopPlaysStopsItSilencesAProgramsSoundAndOutlivesARestart)
{
    SoundSingleton::PlayLoop("engine", 1, 0, 1);
    EXPECT_EQ(SoundSingleton::GetMixer().GetActiveVoiceCount(), 1u);
    // The pull happens before the mute and shows that the loop is really audible; 0.3 lies well
    // below the tone's amplitude of 0.5.
    EXPECT_GT(Peak(SoundSingleton::PullFrames(4800)), 0.3f);

    // Without a reply the index into the empty list raises an error in the script, so no line is
    // printed and the comparison fails.
    PythonPeer peer(PythonHelpers + "print(ask(active, 42, 'AUDIO SetMute 1')[0][1])\n", m_Listener.Port());
    ServeActiveAndPassive();
    EXPECT_EQ(peer.Finish(60s), std::vector<std::string>{"AUDIO IsMuted 1"});

    // The voice count shows that the loop was ended, not merely turned down to silence.
    EXPECT_EQ(SoundSingleton::GetMixer().GetActiveVoiceCount(), 0u);
    EXPECT_EQ(Peak(SoundSingleton::PullFrames(4800)), 0.0f);
    // A program's Sound command while muted: nothing sounds and the program
    // goes on.
    Zorvan::Programs::CommandSound sound("bell", 1, 0);
    // The number is arbitrary; getting it back from the first evaluation shows that the program
    // moves on to its successor.
    sound.m_Successor1 = 7;
    sound.Init();
    EXPECT_EQ(sound.EvaluateLogic(10, nullptr), 7);
    EXPECT_EQ(SoundSingleton::GetMixer().GetActiveVoiceCount(), 0u);
    EXPECT_EQ(Peak(SoundSingleton::PullFrames(4800)), 0.0f);
    EXPECT_EQ(MuteInFile(), "true");

    // StartRegistry would overwrite audio.xml and lose the saved mute, so the restart must use the
    // file as it stands.
    RestartRegistry();
    EXPECT_TRUE(SoundSingleton::IsMute());
    CRIServer* connection = nullptr;
    auto client = Open(connection);
    EXPECT_EQ(AskOne(*client, 3, "AUDIO Status"), "AUDIO IsMuted 1");
}

TEST_F(AudioTest, AThousandLongNamesGoOutAsOneMessage)
{
    std::string xml = "<Audio Mute=\"false\">\n";
    std::string expected = "AUDIO Waves #none";
    for (int i = 0; i < 1000; ++i) {
        std::string number = std::to_string(i);
        // Each name has 255 characters: 251 letters and a number padded to four digits, such as
        // 0007. The padding makes alphabetical order equal to counting order, so the expected text
        // can be built in the same loop.
        const std::string name = std::string(255 - 4, 'w') + std::string(4 - number.size(), '0') + number;
        // The files are missing: such a wave plays as silence.
        xml += "<WaveFile Name=\"" + name + "\" Filename=\"" + name + ".wav\"/>\n";
        expected += " " + name;
    }
    StartRegistry(xml + "</Audio>\n");
    CRIServer* connection = nullptr;
    auto client = Open(connection);
    const std::vector<Frame> frames = Ask(*client, 1, "AUDIO ListWaves");
    // The payload is 17 characters of heading plus 1000 times 256, in all 256017, and must arrive
    // in a single frame.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload.size(), expected.size());
    EXPECT_EQ(frames[0].payload, expected);
}

TEST_F(AudioTest, ASetMuteWhoseNumberDoesNotReadChangesNothingAndSendsNothing)
{
    // The test starts muted because a bad value taken as 0, or cut down to some large number,
    // would unmute and so be noticed.
    StartRegistry(R"(<Audio Mute="true"/>)");
    CRIServer* connection = nullptr;
    auto client = Open(connection);
    connection->SetActive(true, true);
    // The role message is read first, so it cannot be counted among the frames that follow a
    // request.
    EXPECT_EQ(client->ReadPayload(), "CMD Active true");
    const std::vector<std::string> bodies = {
        "AUDIO SetMute " + std::string(100 * 1024, '7'), // beyond the int range
        "AUDIO SetMute nan",
        "AUDIO SetMute inf",
        "AUDIO SetMute " + std::string(100 * 1024, ' '),
    };
    for (const std::string& body : bodies) {
        // Twenty characters keep the failure text short: the 14 of the command and the first six
        // of its argument.
        EXPECT_TRUE(Ask(*client, 9, body).empty()) << body.substr(0, 20);
        EXPECT_TRUE(SoundSingleton::IsMute()) << body.substr(0, 20);
    }
    EXPECT_EQ(MuteInFile(), "true");
    EXPECT_TRUE(connection->IsRunning());
}

// A mute that cannot be saved (audio.xml is a folder now) is not set: the
// reply is the state in force, and the log says why.
TEST_F(AudioTest, ASetMuteThatCannotBeSavedAnswersTheStateInForce)
{
    StartRegistry(R"(<Audio Mute="false"/>)");
    // The registry has loaded the file by now, so the folder put in its place affects the save and
    // not the start.
    std::filesystem::remove(AudioXml());
    std::filesystem::create_directory(AudioXml());
    CRIServer* connection = nullptr;
    auto client = Open(connection);
    connection->SetActive(true, true);
    EXPECT_EQ(client->ReadPayload(), "CMD Active true");
    // Whatever was logged up to here is dropped, so the single error expected below belongs to the
    // SetMute.
    DrainRelay();
    EXPECT_EQ(AskOne(*client, 4, "AUDIO SetMute 1"), "AUDIO IsMuted 0");
    EXPECT_FALSE(SoundSingleton::IsMute());
    // Draining empties the relay, so the entries are kept and both checks use the same copy.
    const std::vector<RelayedEntry> logged = DrainRelay();
    const std::vector<std::string> errors = TextsOf(logged, Zorvan::Logging::LogLevel::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Could not write audio configuration to " + AudioXml().string() + ": "))
        << errors[0];
    for (const std::string& line : TextsOf(logged, Zorvan::Logging::LogLevel::INFO))
        EXPECT_FALSE(line.starts_with("Writing audio configuration")) << line;
}

// Two clients asking for the lists and switching the mute while a program
// starts and stops a loop and a noise, the main loop plays the greeting
// and the mixer renders.
TEST_F(AudioTest, ClientsProgramAndMainLoopUseTheRegistryAtOnce)
{
    CRIServer* activeConnection = nullptr;
    auto active = Open(activeConnection);
    activeConnection->SetActive(true, true);
    EXPECT_EQ(active->ReadPayload(), "CMD Active true");
    CRIServer* passiveConnection = nullptr;
    auto passive = Open(passiveConnection, true, nullptr, 2);

    std::atomic<bool> stop{false};
    std::atomic<int> activeReplies{0}, passiveReplies{0}, wrong{0};
    // A request counts as correct when it brings one frame, or none for a SetMute from the client
    // that may not switch. Results go into atomics and are checked after the threads have ended.
    auto client = [&](Client& c, std::atomic<int>& replies, bool switches) {
        const std::vector<std::string> bodies = {"AUDIO ListWaves", "AUDIO ListLoops", "AUDIO ListNoises",
                                                 "AUDIO Status",    "AUDIO SetMute 1", "AUDIO SetMute 0"};
        for (int i = 0; !stop; ++i) {
            const std::string& body = bodies[static_cast<std::size_t>(i) % bodies.size()];
            const std::vector<Frame> frames = Ask(c, i % 1000, body);
            // The rfind from position 0 tests whether the body begins with SetMute; everything
            // else is answered for both roles.
            const bool answered = body.rfind("AUDIO SetMute", 0) != 0 || switches;
            if (frames.size() == (answered ? 1u : 0u))
                ++replies;
            else
                ++wrong;
        }
    };
    // Each connection's client is used by one thread alone; what the threads contend for is the
    // registry.
    std::thread first([&] { client(*active, activeReplies, true); });
    std::thread second([&] { client(*passive, passiveReplies, false); });
    std::thread program([&] {
        while (!stop) {
            // The active client keeps switching the mute, so these starts and stops can meet
            // either state.
            SoundSingleton::PlayLoop("fan", 0.5f, 0, 1);
            SoundSingleton::PlayNoise("hum", 0.2f, 0);
            (void)SoundSingleton::IsLooping("fan");
            SoundSingleton::StopLoop("fan");
            SoundSingleton::StopNoise("hum");
        }
    });
    std::thread mainLoop([&] {
        while (!stop) {
            Zorvan::PkgSound::SoundHandle greeting = SoundSingleton::Play("chime", 1, 0);
            (void)greeting.HasFinishedPlaying();
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread mixer([&] {
        while (!stop)
            (void)SoundSingleton::PullFrames(480);
    });
    // Thirteen correct answers per client mean that each has gone through all six requests twice
    // and begun a third round.
    const bool seen = StressUntil(StressDuration("ZORVAN_CRI_STRESS_SECONDS", 1500ms),
                                  [&] { return activeReplies > 12 && passiveReplies > 12; });
    // The loops end on this flag alone, so it is set before the joins. The outcome is checked
    // after them, when no thread still uses the local variables.
    stop = true;
    for (std::thread* t : {&first, &second, &program, &mainLoop, &mixer})
        t->join();
    EXPECT_TRUE(seen);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(activeConnection->IsRunning());
    EXPECT_TRUE(passiveConnection->IsRunning());
}

} // namespace
} // namespace ZorvanTest
