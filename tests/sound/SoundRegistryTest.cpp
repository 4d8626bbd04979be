// The registry and player on the pull output: names, loops, noises, mute,
// pan and speed, checked on the rendered samples.
#include "SoundTestSupport.h"

#include <gmock/gmock.h>

using namespace ZorvanTest;
using testing::ElementsAre;
using Zorvan::Logging::LogLevel;
using Zorvan::PkgSound::SoundHandle;
using Zorvan::PkgSound::SoundSingleton;

namespace {

// Drives the registry on the pull output, where voices advance only as a test pulls frames, so the
// test decides how far each sound has got. SetUp writes waves of known level and frequency and
// starts the registry on this configuration. The tests then make requests and either measure the
// pulled samples or compare log lines, names and voice counts. Where a loop must begin at its
// first sample or the configuration must be as written, the registry is started again.
constexpr const char* Config = R"(<?xml version="1.0"?>
<Audio Mute="false">
  <WaveFile Name="Door Bell" Filename="bell.wav"/>
  <WaveFile Name="short" Filename="short.wav"/>
  <AudioLoop Name="tone" Filename="tone.wav"/>
  <AudioLoop Name="steps" Filename="steps.wav" LoopPoint="0.25"/>
  <AudioLoop Name="steps_from_start" Filename="steps.wav"/>
  <Noise Name="hiss" Octaves="1,1"/>
</Audio>
)";

class SoundRegistryTest : public SoundTest {
protected:
    void SetUp() override
    {
        WriteWave(AudioFile("bell.wav"), Tone(0.5, 440.0, 0.8f));
        WriteWave(AudioFile("short.wav"), Tone(0.05, 1000.0, 0.5f));
        WriteWave(AudioFile("tone.wav"), Tone(1.0, 440.0, 0.5f));
        // 0.25 s at +0.5, then 0.25 s at -0.5: the level shows where a
        // repetition starts.
        std::vector<float> steps(24000, 0.5f);
        // At 48 kHz sample 12000 is 0.25 s, so the LoopPoint of "steps" falls exactly on the
        // change of level.
        std::fill(steps.begin() + 12000, steps.end(), -0.5f);
        WriteWave(AudioFile("steps.wav"), steps);
        Start(Config);
    }
};

// Requests and what they log, one row each.
struct RequestCase {
    const char* what;
    // Runs on a freshly started registry and may hold expectations of its own.
    std::function<void()> request;
    // The exact sequence expected, after debug entries and lines about the audio configuration are
    // left out.
    std::vector<std::pair<LogLevel, std::string>> log;
    // Counted right after the request with no frames pulled, so a wave that has started is still
    // active.
    std::size_t voices;
};

TEST_F(SoundRegistryTest, RequestsLogAndStartVoicesAsTabled)
{
    const std::vector<RequestCase> cases = {
        {"exact #none", [] { EXPECT_FALSE(SoundSingleton::Play("#none", 1, 0).m_Valid); }, {}, 0},
        {"#None is looked up and unknown",
         [] { EXPECT_FALSE(SoundSingleton::Play("#None", 1, 0).m_Valid); },
         {{LogLevel::ERROR, "SoundSingleton: Cannot play Sound. WaveFile #None is not defined!"}},
         0},
        {"Door Bell plays door_bell",
         [] { EXPECT_TRUE(SoundSingleton::Play("Door Bell", 0.5f, -0.25f).m_Valid); },
         {{LogLevel::INFO, "Playing bell.wav with volume 50, pan -0.25."}},
         1},
        {"a second PlayLoop only retunes",
         [] {
             // Both spellings find the same entry, so the second call meets the running voice: one
             // line and one voice, not two.
             SoundSingleton::PlayLoop("tone", 1, 0, 1);
             SoundSingleton::PlayLoop("Tone", 0.5f, 0.5f, 2);
         },
         {{LogLevel::INFO, "Looping tone with volume 100, pan 0."}},
         1},
        {"StopLoop of a loop never started", [] { SoundSingleton::StopLoop("tone"); }, {}, 0},
        {"PlayLoop #none throws",
         [] { EXPECT_THROW(SoundSingleton::PlayLoop("#none", 1, 0, 1), std::out_of_range); },
         {},
         0},
        {"PlayNoise of an unknown name throws",
         [] { EXPECT_THROW(SoundSingleton::PlayNoise("x", 1, 0), std::out_of_range); },
         {},
         0},
        {"a new noise",
         [] {
             SoundSingleton::PlayNoise("#pink", 1, 0);
             SoundSingleton::PlayNoise("#pink", 0.5f, 0);
         },
         {{LogLevel::INFO, "Starting noise #pink with volume 100, pan 0."}},
         1},
        {"muted requests start nothing",
         [] {
             // Each of the three requests that follow logs its own muted line; the IsLooping query
             // logs nothing.
             SoundSingleton::SetMute(true);
             EXPECT_FALSE(SoundSingleton::Play("Door Bell", 1, 0).m_Valid);
             SoundSingleton::PlayLoop("tone", 1, 0, 1);
             SoundSingleton::PlayNoise("#white", 1, 0);
             EXPECT_FALSE(SoundSingleton::IsLooping("tone"));
         },
         {{LogLevel::INFO, "SoLoud: audio is muted."},
          {LogLevel::INFO, "SoLoud: audio is muted."},
          {LogLevel::INFO, "SoLoud: audio is muted."}},
         0},
        {"non-finite levels fall back to 1 and 0",
         [] { EXPECT_TRUE(SoundSingleton::Play("door_bell", NAN, INFINITY).m_Valid); },
         {{LogLevel::WARN, "Sound: volume nan replaced by 1."},
          {LogLevel::WARN, "Sound: pan inf replaced by 0."},
          {LogLevel::INFO, "Playing bell.wav with volume 100, pan 0."}},
         1},
    };
    for (const RequestCase& row : cases) {
        SCOPED_TRACE(row.what);
        Start(Config); // a muting row wrote the switch into the file
        SoundSingleton::Play("short", 1, 0).StopPlayback(); // the engine is open: its line is not the row's
        // Drops the lines of the short wave. Its voice was stopped as well, so the row's voice
        // count starts from zero.
        DrainRelay();
        row.request();
        std::vector<std::pair<LogLevel, std::string>> logged;
        for (const RelayedEntry& entry : DrainRelay())
            if (entry.level != LogLevel::DEBUG && entry.text.find("audio configuration") == std::string::npos)
                logged.emplace_back(entry.level, entry.text);
        EXPECT_EQ(logged, row.log);
        EXPECT_EQ(SoundSingleton::GetMixer().GetActiveVoiceCount(), row.voices);
    }
}

TEST_F(SoundRegistryTest, LoopSpeedScalesTheFrequencyAndARepeatSetsItBack)
{
    SoundSingleton::PlayLoop("tone", 1, 0, 2.0f);
    // Half a second is 24000 frames, so one crossing counts for 2 Hz. Speed 2 gives about 440
    // crossings, which is 880 Hz, and one missed at the edge stays within the tolerance.
    EXPECT_NEAR(ZeroCrossingFrequency(Channel(Pull(0.5), 0)), 880.0, 10.0);
    SoundSingleton::PlayLoop("tone", 1, 0, 1.0f);
    EXPECT_NEAR(ZeroCrossingFrequency(Channel(Pull(0.5), 0)), 440.0, 10.0);
    // Speeds of 0 or less leave the speed as it was.
    SoundSingleton::PlayLoop("tone", 1, 0, 0.0f);
    EXPECT_NEAR(ZeroCrossingFrequency(Channel(Pull(0.5), 0)), 440.0, 10.0);
}

TEST_F(SoundRegistryTest, ALoopRestartsAtItsLoopPoint)
{
    for (auto [name, secondPassStartsAt] : {std::pair{"steps", -0.5f}, std::pair{"steps_from_start", 0.5f}}) {
        SCOPED_TRACE(name);
        // Starts each loop on a new registry, so frame 0 of the pull is the first sample of the
        // wave.
        Restart();
        SoundSingleton::PlayLoop(name, 1, 0, 1);
        // The first pass takes frames 0 to 23999. Frame 30000 is 6000 into the second: with the
        // loop point that is wave sample 12000 + 6000 = 18000, at -0.5, and without it sample
        // 6000, at +0.5. The frames read lie in the middle of each level, away from the steps.
        const std::vector<float> left = Channel(Pull(0.75), 0);
        EXPECT_NEAR(left[6000], 0.5f, 1e-3);
        EXPECT_NEAR(left[18000], -0.5f, 1e-3);
        EXPECT_NEAR(left[30000], secondPassStartsAt, 1e-3) << "0.125 s into the second pass";
        SoundSingleton::StopLoop(name);
    }
}

TEST_F(SoundRegistryTest, MuteSilencesARunningLoopUntilItIsStoppedAndStartedAgain)
{
    SoundSingleton::PlayLoop("tone", 1, 0, 1);
    EXPECT_GT(Peak(Channel(Pull(0.1), 0)), 0.45f);
    SoundSingleton::SetMute(true);
    // Exactly zero, not merely quiet: muting ended the voice, so it adds no samples.
    EXPECT_EQ(Peak(Channel(Pull(0.1), 0)), 0.0f);
    // The entry outlives its voice, so a loop that is silent still counts as looping.
    EXPECT_TRUE(SoundSingleton::IsLooping("tone"));
    SoundSingleton::SetMute(false);
    SoundSingleton::PlayLoop("tone", 1, 0, 1);
    EXPECT_EQ(Peak(Channel(Pull(0.1), 0)), 0.0f) << "the entry keeps the ended voice until StopLoop";
    // Removes the entry, so the next PlayLoop starts a new voice instead of retuning the ended
    // one.
    SoundSingleton::StopLoop("tone");
    SoundSingleton::PlayLoop("tone", 1, 0, 1);
    EXPECT_GT(Peak(Channel(Pull(0.1), 0)), 0.45f);
}

TEST_F(SoundRegistryTest, PanMinusOneLeavesTheRightChannelSilent)
{
    SoundHandle bell = SoundSingleton::Play("door_bell", 1, -1);
    const std::vector<float> frames = Pull(0.2);
    // The bell sounds on the left, so it has to stop before the noise is checked for a silent left
    // channel.
    bell.StopPlayback();
    EXPECT_GT(Peak(Channel(frames, 0)), 0.75f);
    EXPECT_EQ(Peak(Channel(frames, 1)), 0.0f);
    SoundSingleton::PlayNoise("#white", 1, 5.0f); // clamped to the right
    const std::vector<float> noise = Pull(0.1);
    EXPECT_EQ(Peak(Channel(noise, 0, 0, 4800)), 0.0f);
    EXPECT_GT(Peak(Channel(noise, 1, 0, 4800)), 0.1f);
}

TEST_F(SoundRegistryTest, AWaveKeepsItsLevelAndFrequencyAndItsHandleFinishesWithIt)
{
    SoundHandle handle = SoundSingleton::Play("door_bell", 0.5f, 0);
    // Leaves 0.05 s of the 0.5 s wave, so the handle must still be running; the further 0.1 s
    // below takes it past the end.
    const std::vector<float> frames = Pull(0.45);
    EXPECT_NEAR(Peak(Channel(frames, 0)), 0.4f, 0.4f * 0.02f);
    // Over 21600 frames one crossing counts for about 2.2 Hz, so the tolerance allows for one
    // missed at the edge.
    EXPECT_NEAR(ZeroCrossingFrequency(Channel(frames, 1)), 440.0, 5.0);
    EXPECT_FALSE(handle.HasFinishedPlaying());
    Pull(0.1);
    EXPECT_TRUE(handle.HasFinishedPlaying());
    EXPECT_FALSE(SoundSingleton::IsPlayingSounds());
}

TEST_F(SoundRegistryTest, EmptyHandlesDoNothingAndReportFinished)
{
    SoundSingleton::PlayLoop("tone", 1, 0, 1);
    SoundHandle empty;
    // Volume 0 would silence the tone if an empty handle reached a running voice, which the peak
    // below would show.
    empty.SetPlaybackOptions(0, 0, 0);
    empty.StopPlayback();
    EXPECT_TRUE(empty.HasFinishedPlaying());
    EXPECT_GT(Peak(Channel(Pull(0.1), 0)), 0.45f) << "the running loop is untouched";
}

TEST_F(SoundRegistryTest, EnumerationsStartWithNoneAndFollowTheTableOrder)
{
    EXPECT_THAT(SoundSingleton::EnumerateWaves(), ElementsAre("#none", "door_bell", "short"));
    // The configuration names tone first, yet it comes last here: the order is that of the sorted
    // names, not of the file.
    EXPECT_THAT(SoundSingleton::EnumerateLoops(), ElementsAre("#none", "steps", "steps_from_start", "tone"));
    EXPECT_THAT(SoundSingleton::EnumerateNoises(), ElementsAre("#none", "#blue", "#brown", "#pink", "#white", "hiss"));
}

TEST_F(SoundRegistryTest, NameLinesFollowTheEnumerationsOrder)
{
    const struct {
        std::shared_ptr<const std::string> (*line)();
        const char* expected;
    } kinds[] = {
        {SoundSingleton::WaveNamesLine, " #none door_bell short"},
        {SoundSingleton::LoopNamesLine, " #none steps steps_from_start tone"},
        {SoundSingleton::NoiseNamesLine, " #none #blue #brown #pink #white hiss"},
    };
    for (const auto& kind : kinds)
        EXPECT_EQ(*kind.line(), kind.expected);

    // The file read again in the same process: the lines follow the tables,
    // and a line taken before (a reply still queued) stays as it was.
    const std::shared_ptr<const std::string> before = SoundSingleton::WaveNamesLine();
    data.WriteFile("audio.xml", R"(<Audio><WaveFile Name="short" Filename="short.wav"/></Audio>)");
    // Reads the changed file without a Reset, so this is a reload within the running process.
    SoundSingleton::SetRootPath(data.Path());
    EXPECT_EQ(*SoundSingleton::WaveNamesLine(), " #none short");
    EXPECT_THAT(SoundSingleton::EnumerateWaves(), ElementsAre("#none", "short"));
    EXPECT_EQ(*before, " #none door_bell short");

    // A fresh process before its file is read lists "#none" alone.
    Reset(PullSettings());
    EXPECT_EQ(*SoundSingleton::NoiseNamesLine(), " #none");
}

TEST_F(SoundRegistryTest, AtMost32VoicesSoundAndRegisteredLoopsAreNotEnded)
{
    SoundSingleton::PlayLoop("tone", 1, 0, 1);
    SoundSingleton::PlayNoise("hiss", 1, 0);
    std::vector<SoundHandle> waves;
    // With the loop and the noise this makes 42 requests for 32 voices, so ten waves have to give
    // way. No frames are pulled, so none of them ends by itself.
    for (int i = 0; i < 40; ++i)
        waves.push_back(SoundSingleton::Play("door_bell", 0.01f, 0));
    EXPECT_EQ(SoundSingleton::GetMixer().GetActiveVoiceCount(), 32u);
    EXPECT_TRUE(waves.front().HasFinishedPlaying()) << "the oldest wave made room";
    EXPECT_FALSE(waves.back().HasFinishedPlaying());
    SoundSingleton::StopLoop("tone");
    SoundSingleton::StopNoise("hiss");
    // 32 less the loop and the noise. Had either been ended to make room, stopping it would have
    // freed nothing and the count would be higher.
    EXPECT_EQ(SoundSingleton::GetMixer().GetActiveVoiceCount(), 30u) << "both were still sounding";
}

} // namespace
