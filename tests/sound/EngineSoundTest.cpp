// The engine sound on the robot master's reference values: cross-fades,
// speeds, which loops are (re)started, switching off, and bad settings.
#include "SoundTestSupport.h"

#include "sound/EngineSound.h"

#include <gmock/gmock.h>

using namespace ZorvanTest;
using testing::ElementsAre;
using Zorvan::Logging::LogLevel;
using Zorvan::PkgSound::EngineSound;
using Zorvan::PkgSound::SoundSingleton;

namespace {

// The order matches the indices of GetVolumes and GetSpeeds, which the first test relies on when
// it names a loop in a failure.
const char* const Loops[] = {"idle", "low", "medium", "high"};

// All names share one wave, because the tests look at registered loops, volumes, speeds and log
// lines, not at the sound itself.
class EngineSoundTest : public SoundTest {
protected:
    EngineSoundTest()
    {
        WriteWave(AudioFile("engine.wav"), Tone(0.2, 200.0, 0.3f));
        Start(R"(<Audio>
  <WaveFile Name="stopengine" Filename="engine.wav"/>
  <AudioLoop Name="idle" Filename="engine.wav"/>
  <AudioLoop Name="low" Filename="engine.wav"/>
  <AudioLoop Name="medium" Filename="engine.wav"/>
  <AudioLoop Name="high" Filename="engine.wav"/>
</Audio>)");
    }
    // A test can pass an undefined name for the stop wave or the high loop; the rest stays at the
    // reference values.
    static EngineSound RobotMasters(const std::string& stop = "stopengine", const std::string& high = "high")
    {
        return EngineSound("idle", 56.6f, "low", 71.42f, "medium", 90.0f, high, 146.66f, stop);
    }
    static std::vector<bool> Looping()
    {
        std::vector<bool> looping;
        for (const char* loop : Loops)
            looping.push_back(SoundSingleton::IsLooping(loop));
        return looping;
    }
    // This goes past EngineSound, which still believes its loops are running. Loops that reappear
    // later must therefore have been started again by SetEngine.
    static void StopAllLoops()
    {
        for (const char* loop : Loops)
            SoundSingleton::StopLoop(loop);
    }
};

struct EngineCase {
    std::vector<float> settings; // SetEngine(true, …) in turn
    std::array<float, 4> volumes;
    std::array<float, 4> speeds;
};

TEST_F(EngineSoundTest, VolumesAndSpeedsFollowTheSetting)
{
    // Marks a speed that is not checked; real expected speeds are positive.
    constexpr float any = -1.0f;
    const std::vector<EngineCase> cases = {
        {{0}, {1, 0, 0, 0}, {1.0f, 56.6f / 71.42f, 56.6f / 90.0f, 56.6f / 146.66f}},
        {{50}, {0, 0, 0.79f, 0.21f}, {any, any, 1.13f, 0.69f}},
        {{0, 100}, {0, 0, 0, 1}, {146.66f / 56.6f, any, any, 1.0f}},
        {{-10}, {1, 0, 0, 0}, {0.84f, any, any, any}},
        {{110}, {0, 0, 0, 1}, {any, any, any, 1.06f}},
    };
    for (const EngineCase& row : cases) {
        SCOPED_TRACE(::testing::PrintToString(row.settings));
        // Clears the loops of the row before, so that the four found below belong to this row's
        // engine.
        StopAllLoops();
        EngineSound engine = RobotMasters();
        for (float setting : row.settings)
            engine.SetEngine(true, setting);
        EXPECT_THAT(Looping(), ElementsAre(true, true, true, true)) << "all four start, also silent ones";
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(engine.GetVolumes()[i], row.volumes[i], 0.01f) << Loops[i];
            if (row.speeds[i] != any) {
                EXPECT_NEAR(engine.GetSpeeds()[i], row.speeds[i], 0.01f) << Loops[i];
            }
        }
    }
}

TEST_F(EngineSoundTest, AnUnchangedSettingStartsNothingAgain)
{
    EngineSound engine = RobotMasters();
    engine.SetEngine(true, 30);
    StopAllLoops(); // a PlayLoop would register them again
    engine.SetEngine(true, 30);
    EXPECT_THAT(Looping(), ElementsAre(false, false, false, false));
    engine.SetEngine(true, 31);
    EXPECT_THAT(Looping(), ElementsAre(true, true, true, true)) << "every speed changed";
}

TEST_F(EngineSoundTest, SwitchingOffStopsTheLoopsAndPlaysTheStopWaveOnce)
{
    EngineSound engine = RobotMasters();
    engine.SetEngine(false, 0);
    EXPECT_TRUE(DrainRelay().empty()) << "off before on plays nothing";
    engine.SetEngine(true, 0);
    DrainRelay();
    engine.SetEngine(false, 0);
    // The second call must add no further stop wave, which the single log line below confirms.
    engine.SetEngine(false, 0);
    EXPECT_THAT(Looping(), ElementsAre(false, false, false, false));
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("Playing engine.wav with volume 100, pan 0."));
    EXPECT_FALSE(engine.IsRunning());
}

TEST_F(EngineSoundTest, UndefinedNamesAndBadSettings)
{
    EngineSound noHigh = RobotMasters("stopengine", "nohigh");
    // The failed start leaves no half-set state: the engine is not running and all volumes are
    // still 0.
    EXPECT_THROW(noHigh.SetEngine(true, 50), std::out_of_range);
    EXPECT_FALSE(noHigh.IsRunning());
    EXPECT_THAT(noHigh.GetVolumes(), ElementsAre(0, 0, 0, 0));

    EngineSound noStop = RobotMasters("nostop");
    noStop.SetEngine(true, 0);
    DrainRelay();
    // An undefined stop wave is only logged, not thrown, so the engine can always be switched off.
    noStop.SetEngine(false, 0);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("SoundSingleton: Cannot play Sound. WaveFile nostop is not defined!"));
    EXPECT_FALSE(noStop.IsRunning());

    StopAllLoops();
    // Two pairs of equal values leave no distance to fade over. Setting 0 falls on the pair at 50
    // and setting 100 on the pair at 90, and in both the lower loop takes the full volume.
    EngineSound flat("idle", 50.0f, "low", 50.0f, "medium", 90.0f, "high", 90.0f, "stopengine");
    flat.SetEngine(true, 0);
    EXPECT_THAT(flat.GetVolumes(), ElementsAre(1, 0, 0, 0)) << "equal neighbours: the lower loop alone";
    flat.SetEngine(true, 100);
    EXPECT_THAT(flat.GetVolumes(), ElementsAre(0, 0, 1, 0));
    DrainRelay();
    // A setting that is not a number must leave the last volumes standing.
    flat.SetEngine(true, NAN);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN), ElementsAre("EngineSound: setting nan ignored."));
    EXPECT_THAT(flat.GetVolumes(), ElementsAre(0, 0, 1, 0));
}

} // namespace
