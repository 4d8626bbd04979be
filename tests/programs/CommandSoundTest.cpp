// The sound commands in program files: read through the element table,
// stepped cycle by cycle while the sound output renders 4 ms per cycle on
// the test's thread, so a wave takes its real length in cycles.
#include "CommandProgramSupport.h"

#include "programs/commands/CommandSound.h"
#include "sound/SoundTestSupport.h"

#include "support/AllocationCounter.h"
#include "support/StressDuration.h"

#include <gmock/gmock.h>

namespace {

using namespace ZorvanTest;
using namespace Zorvan::Programs;
using testing::ElementsAre;
using Zorvan::Logging::LogLevel;
using Zorvan::PkgSound::SoundSingleton;

// Joins a program interpreter with a sound output the test drives by hand. Audio time moves only
// when a test pulls samples, so waits can be counted in cycles without sleeping; the tests that
// restart the output on a device run against real time instead.
class CommandSoundTest : public CommandProgramTest, public SoundRig {
protected:
    CommandSoundTest()
    {
        // The waves exist before the configuration that names them is started. At 4 ms per cycle
        // the bell lasts 125 cycles, the short wave 5 and the loop's tone 75.
        WriteWave(AudioFile("bell.wav"), Tone(0.5, 440.0, 0.5f));
        WriteWave(AudioFile("short.wav"), Tone(0.02, 440.0, 0.5f));
        WriteWave(AudioFile("tone.wav"), Tone(0.3, 440.0, 0.5f));
        Start(R"(<Audio>
  <WaveFile Name="bell" Filename="bell.wav"/>
  <WaveFile Name="short" Filename="short.wav"/>
  <AudioLoop Name="tone" Filename="tone.wav"/>
</Audio>)");
    }
    // This body runs before the base classes are destroyed, so the program is stopped while both
    // the interpreter and the sound rig still exist.
    ~CommandSoundTest() override { m_Motion->Stop(IPO::USER, ""); }

    bool Run(const std::string& elements)
    {
        WriteProgram("sound.xml", elements);
        return LoadAndStart(*m_Motion, "sound.xml");
    }
    // One cycle of the program and 4 ms of audio; the commands evaluated.
    std::vector<int> Cycle()
    {
        // The commands run before the audio is rendered, so a sound started in this cycle is
        // already part of the samples pulled next.
        std::vector<int> evaluated = StepLogicCycle(*m_Motion, m_Cycle);
        Pull(kCycleMs / 1000.0);
        return evaluated;
    }
    // Cycles until the program leaves the command (or ends), at most limit.
    int CyclesOn(int command, int limit = 2000)
    {
        // The cycle in which the command finishes is counted as well, so a command that moves on
        // at once gives 1. The result is 0 if the program is not on that command, and equals the
        // limit if it never left.
        int cycles = 0;
        while (m_Motion->IsReplayRunning() && m_Motion->GetCurrentCommandIdx() == command && cycles < limit) {
            Cycle();
            ++cycles;
        }
        return cycles;
    }
    // Each call empties the relay and drops the lines of the other levels. Lines wanted at two
    // levels cannot be fetched with two calls, and a later call sees only what was logged since.
    std::vector<std::string> Lines(LogLevel level) { return TextsOf(DrainRelay(), level); }
    long Count(const std::vector<std::string>& lines, const std::string& text)
    {
        return std::count(lines.begin(), lines.end(), text);
    }
};

TEST_F(CommandSoundTest, AMissingNameFailsTheLoadWithTheCommandsLine)
{
    // Each element lacks just the attribute that names its sound, text, loop or noise; giving an
    // optional one such as Volume does not make up for it.
    const std::pair<const char*, const char*> cases[] = {
        {R"(<Sound Nr="1" Volume="0.5"/>)", "Could not read CommandSound, incomplete arguments"},
        {R"(<Speak Nr="1"/>)", "Could not read CommandSpeak, incomplete arguments"},
        {R"(<StartAudioLoop Nr="1"/>)", "Could not read CommandStartAudioLoop, incomplete arguments"},
        {R"(<StopAudioLoop Nr="1"/>)", "Could not read CommandStopAudioLoop, incomplete arguments"},
        {R"(<StartNoise Nr="1"/>)", "Could not read CommandStartNoise, incomplete arguments"},
        {R"(<StopNoise Nr="1"/>)", "Could not read CommandStopNoise, incomplete arguments"},
    };
    for (const auto& [element, error] : cases) {
        SCOPED_TRACE(element);
        WriteProgram("one.xml", std::string(element) + "\n");
        EXPECT_FALSE(Load(*m_Motion, "one.xml"));
        EXPECT_THAT(Lines(LogLevel::ERROR), testing::Contains(error));
    }
}

TEST_F(CommandSoundTest, DefaultsAndDescriptions)
{
    // Only the names are given, apart from the noise volume, whose text is not a number and must
    // not fail the load.
    WriteProgram("all.xml", R"(<Sound Nr="1" SoundName="Door Bell"/>
<Speak Nr="2" Text="Hello"/>
<StartAudioLoop Nr="3" LoopName="tone"/>
<StartNoise Nr="4" NoiseName="#pink" Volume="x"/>
<StopAudioLoop Nr="5" LoopName="tone"/>
<StopNoise Nr="6" NoiseName="#pink"/>
)");
    ASSERT_TRUE(Load(*m_Motion, "all.xml"));
    const auto& sound = CommandAt<CommandSound>(*m_Motion, 0);
    EXPECT_EQ(std::tuple(sound.m_Volume, sound.m_Pan, sound.IsAsync(), sound.IsCombinable()),
              std::tuple(1.0f, 0.0f, false, false));
    const auto& speak = CommandAt<CommandSpeak>(*m_Motion, 1);
    EXPECT_EQ(std::tuple(speak.m_Speech.GetFrequency(), speak.m_Speech.GetSpeed(), speak.m_Speech.GetDeclination(),
                         speak.m_Speech.GetWaveForm(), speak.m_Volume, speak.m_Pan, speak.IsAsync()),
              std::tuple(1330u, 10.0f, 0.5f, 2u, 1.0f, 0.0f, false));
    EXPECT_EQ(CommandAt<CommandStartAudioLoop>(*m_Motion, 2).m_Speed, 1.0f);
    EXPECT_EQ(CommandAt<CommandStartNoise>(*m_Motion, 3).m_Volume, 1.0f) << "an unreadable number takes its default";
    std::vector<std::string> texts;
    for (int i = 0; i < 6; ++i) {
        texts.push_back(CommandAt(*m_Motion, i).ToString());
        // None of the six may share a cycle with the next command, which is why the tests below
        // count at least one cycle per sound command.
        EXPECT_FALSE(CommandAt<LogicCommand>(*m_Motion, i).IsCombinable());
    }
    EXPECT_THAT(texts,
                ElementsAre("Command Sound: Door Bell", "Command Speak: Hello", "Command CommandStartAudioLoop: tone",
                            "Command CommandStartNoise: #pink", "Command CommandStopAudioLoop: tone",
                            "Command CommandStopNoise: #pink"));
    // The name alone has 300 characters; the description, prefix included, is cut to 255.
    EXPECT_EQ(CommandSound(std::string(300, 'x'), 1, 0).ToString().size(), 255u);
}

TEST_F(CommandSoundTest, SoundWaitsForItsWaveUnlessAsyncOrNothingPlays)
{
    // Only the first sound should hold the program. The others cover the three ways past the wait:
    // asynchronous, the name for no sound, and a name that is not configured.
    ASSERT_TRUE(Run(R"(<Sound Nr="1" SoundName="bell"/>
<Sound Nr="2" SoundName="bell" IsAsync="true"/>
<Sound Nr="3" SoundName="#none"/>
<Sound Nr="4" SoundName="unknown"/>
<Comment Nr="5" Descr="end"/>
)"));
    // The bell's 0.5 s should take about 125 cycles; the bounds allow roughly 113 to 150.
    const double waited = CyclesOn(0) * kCycleMs / 1000.0;
    EXPECT_GE(waited, 0.45);
    EXPECT_LE(waited, 0.6);
    for (int command : {1, 2, 3})
        EXPECT_EQ(CyclesOn(command), 1) << "moves on in the same call";
    // The unknown name logs an error but does not stop the program, and "#none" logs none.
    EXPECT_THAT(Lines(LogLevel::ERROR),
                ElementsAre("SoundSingleton: Cannot play Sound. WaveFile unknown is not defined!"));
}

TEST_F(CommandSoundTest, WaitingAllocatesNothing)
{
    CommandSound sound("bell", 1, 0);
    CommandSpeak speak("Hello", 1, 0, 1330, 10, 0.5f, 2);
    // The first calls start the voices and may allocate, so they are made before the counter
    // exists. No audio is pulled in this test, so the bell cannot run out and both commands keep
    // returning STAY.
    ASSERT_EQ(sound.EvaluateLogic(kCycleMs, nullptr), Command::STAY);
    ASSERT_EQ(speak.EvaluateLogic(kCycleMs, nullptr), Command::STAY);
    ZorvanTest::AllocationCounter allocations;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(sound.EvaluateLogic(kCycleMs, nullptr), Command::STAY);
        EXPECT_EQ(speak.EvaluateLogic(kCycleMs, nullptr), Command::STAY);
    }
    EXPECT_EQ(allocations.Count(), 0u);
}

TEST_F(CommandSoundTest, TwoSoundsRunInTwoCyclesAndALoopPlaysOnEveryPass)
{
    ASSERT_TRUE(Run(R"(<Sound Nr="1" SoundName="#none"/>
<Sound Nr="2" SoundName="#none"/>
<Store Nr="3" Type="number" Name="cnt" Value="0"/>
<Loop Nr="4" Mode="Count" Times="3" storageVariable="cnt"/>
  <Sound Nr="5" SoundName="short"/>
<EndLoop Nr="6"/>
)"));
    // Both sounds finish at once, yet each uses a cycle of its own because sound commands are not
    // combinable.
    EXPECT_THAT(Cycle(), ElementsAre(0));
    EXPECT_THAT(Cycle(), ElementsAre(1));
    // Three passes of a 20 ms wave need only a few dozen cycles; the bound keeps a stuck wait from
    // hanging the test.
    for (int i = 0; i < 1000 && m_Motion->IsReplayRunning(); ++i)
        Cycle();
    EXPECT_FALSE(m_Motion->IsReplayRunning());
    // One line per pass shows that the command forgets its finished voice and plays anew when the
    // loop reaches it again.
    EXPECT_EQ(Count(Lines(LogLevel::INFO), "Playing short.wav with volume 100, pan 0."), 3);
}

TEST_F(CommandSoundTest, SpeakWaitsWithTheDefaultVoiceUntilItHasSpoken)
{
    ASSERT_TRUE(Run(R"(<Speak Nr="1" Text="Ready"/>
<Comment Nr="2" Descr="end"/>
)"));
    // This cycle evaluates Speak for the first time and so fills the handle read below.
    Cycle();
    // Synthesis runs on its own thread; the cycles count once it is done,
    // as a real 4 ms cycle would find it.
    const Zorvan::PkgSound::SoundHandle handle = CommandAt<CommandSpeak>(*m_Motion, 0).m_Handle;
    // Without this wait the loop below could use up its 2000 cycles before the synthesis thread
    // delivers any samples, since test cycles take almost no real time.
    ASSERT_TRUE(WaitFor([&] { return SoundSingleton::GetMixer().SamplesOf(handle.m_Handle) != nullptr; }));
    const int cycles = CyclesOn(0);
    // More than 50 cycles must pass. Staying under 2000 shows that the command ended by itself and
    // not through the limit in CyclesOn.
    EXPECT_GT(cycles * kCycleMs, 200) << "the spoken word takes its time";
    EXPECT_LT(cycles, 2000);
    EXPECT_THAT(Lines(LogLevel::INFO),
                testing::Contains("Speaking \"Ready\" at frequency 1330, speed 10, declination 0.5, waveform SINUS, "
                                  "volume 100, pan 0."));
}

TEST_F(CommandSoundTest, LoopsRetuneOneVoiceAndOutliveTheProgram)
{
    // The second start spells the name differently and still reaches the running voice. Stopping a
    // noise or loop that is not playing is no error, so the program runs to its end.
    ASSERT_TRUE(Run(R"(<StartAudioLoop Nr="1" LoopName="tone"/>
<StartAudioLoop Nr="2" LoopName="Tone" Volume="0.5" Speed="2"/>
<StopNoise Nr="3" NoiseName="x"/>
<StopAudioLoop Nr="4" LoopName="never"/>
)"));
    RunLogic(*m_Motion, m_Cycle, 100);
    EXPECT_FALSE(m_Motion->IsReplayRunning());
    // One voice is left although the loop was started twice, and it goes on after the program has
    // ended.
    EXPECT_EQ(SoundSingleton::GetMixer().GetActiveVoiceCount(), 1u);
    const std::vector<float> left = Channel(Pull(0.2), 0);
    // The wave's amplitude of 0.5 times the new volume of 0.5 gives 0.25, and double speed turns
    // 440 Hz into 880 Hz. Both show that the second start's values took effect.
    EXPECT_NEAR(Peak(left), 0.25f, 0.01f);
    EXPECT_NEAR(ZeroCrossingFrequency(left), 880.0, 15.0);
}

TEST_F(CommandSoundTest, AnUnknownNoiseEndsTheProgramWithAnError)
{
    ASSERT_TRUE(Run(R"(<StartNoise Nr="1" NoiseName="x"/>
<Comment Nr="2" Descr="never reached"/>
)"));
    // Events from loading and starting are discarded, so the error found below comes from the
    // cycle.
    TakeEvents();
    EXPECT_THAT(Cycle(), ElementsAre(0));
    EXPECT_FALSE(m_Motion->IsReplayRunning());
    const std::vector<RecordedEvent> events = TakeEvents();
    // The event must carry the index of the failing command, 0, so a front end can point at the
    // right line.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const RecordedEvent& e) {
        return e.event == Zorvan::EXECERROR && e.command == 0;
    })) << testing::PrintToString(events);
}

TEST_F(CommandSoundTest, AFreshStartSoundsAgainWhileAResumedProgramKeepsWaiting)
{
    ASSERT_TRUE(Run(R"(<Sound Nr="1" SoundName="bell"/>
<Comment Nr="2" Descr="end"/>
)"));
    const std::string playing = "Playing bell.wav with volume 100, pan 0.";
    // Ten cycles are 40 ms of the 500 ms bell, so the pause falls well inside the wait.
    for (int i = 0; i < 10; ++i)
        Cycle();
    m_Motion->Pause(IPO::USER);
    ASSERT_TRUE(m_Motion->Start());
    Cycle();
    EXPECT_EQ(Count(Lines(LogLevel::INFO), playing), 1) << "resumed: still waiting on the first voice";
    m_Motion->Stop(IPO::USER, "");
    // Stop resets the position to -1, which makes the next start a fresh one; Pause keeps the
    // position, so the start after it resumes.
    ASSERT_EQ(m_Motion->GetCurrentCommandIdx(), -1);
    ASSERT_TRUE(m_Motion->Start());
    Cycle();
    // The earlier check emptied the relay, so this counts only the lines since then: one new line,
    // not two in total.
    EXPECT_EQ(Count(Lines(LogLevel::INFO), playing), 1) << "a fresh start plays again";
    // The cycle run just above already belongs to the new wait, hence the added one.
    const double waited = (CyclesOn(0) + 1) * kCycleMs / 1000.0;
    EXPECT_GE(waited, 0.45) << "and waits for the new voice";
}

// The six commands in a loop on a cycle thread while the synthesis thread
// speaks, the mixer renders to the "null" device, a front end mutes and
// lists, and the program is reloaded while Speak waits (its text destroyed
// under a pending voice). Run under ThreadSanitizer with
// ZORVAN_SOUND_STRESS_SECONDS for a longer run.
TEST_F(CommandSoundTest, SixCommandsInALoopWhileMutingAndReloading)
{
    Zorvan::PkgSound::SoundSettings settings;
    settings.device = "null";
    // From here the device drives the mixer, so the cycle thread steps the logic alone and does
    // not pull audio.
    Restart(settings);
    WriteProgram("stress.xml", R"(<Store Nr="1" Type="number" Name="n" Value="0"/>
<Loop Nr="2" Mode="Count" Times="1000000" storageVariable="n"/>
  <Sound Nr="3" SoundName="short"/>
  <Speak Nr="4" Text="Hi" Speed="20"/>
  <StartAudioLoop Nr="5" LoopName="tone" Speed="1.5"/>
  <StartNoise Nr="6" NoiseName="#pink" Volume="0.1"/>
  <Sound Nr="7" SoundName="short" IsAsync="true"/>
  <StopAudioLoop Nr="8" LoopName="tone"/>
  <StopNoise Nr="9" NoiseName="#pink"/>
<EndLoop Nr="10"/>
)");
    // Indices count from 0, so Speak with Nr 4 is index 3 and StopAudioLoop with Nr 8 is index 7.
    constexpr int speakIndex = 3, stopLoopIndex = 7;
    ASSERT_TRUE(LoadAndStart(*m_Motion, "stress.xml"));
    // These are the only values the three threads exchange directly. A failed load is noted in a
    // flag and checked after the join, since a fatal assertion in a thread would only leave that
    // thread's function.
    std::atomic<bool> stop{false}, failed{false};
    std::atomic<int> passes{0}, reloads{0}, mutes{0};
    std::thread cycle([&] {
        int waitingOnSpeak = 0;
        while (!stop && !failed) {
            if (!m_Motion->IsReplayRunning() && !LoadAndStart(*m_Motion, "stress.xml"))
                failed = true;
            const std::vector<int> evaluated = StepLogicCycle(*m_Motion, m_Cycle);
            // Reaching StopAudioLoop means the wave, the speech and the starts before it were all
            // passed, so it counts as one pass.
            if (std::find(evaluated.begin(), evaluated.end(), stopLoopIndex) != evaluated.end())
                ++passes;
            // Some cycles into waiting on the spoken word: reloaded.
            waitingOnSpeak = m_Motion->GetCurrentCommandIdx() == speakIndex ? waitingOnSpeak + 1 : 0;
            // A reload needs more finished passes than reloads. With 0 passes the first wait is
            // left alone; after pass 1 one reload is made, and the next has to wait for pass 2.
            // Without this rule each restart would be cut off at Speak and the commands after it
            // would not run again.
            if (waitingOnSpeak == 20 && reloads < passes) {
                m_Motion->Stop(IPO::USER, "");
                if (!LoadAndStart(*m_Motion, "stress.xml"))
                    failed = true;
                ++reloads;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread frontEnd([&] {
        for (int i = 0; !stop; ++i) {
            // Muted on one round in eight, so muting and unmuting both happen while voices start
            // and stop.
            SoundSingleton::SetMute(i % 8 == 0);
            // The list keeps its size whether the program is playing, stopping or being reloaded.
            EXPECT_EQ(SoundSingleton::EnumerateLoops().size(), 2u);
            ++mutes;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // The condition asks for enough of each activity, so a slow machine that barely interleaves
    // the threads fails instead of passing unnoticed. A failed load ends the wait early.
    const bool seen = StressUntil(StressDuration("ZORVAN_SOUND_STRESS_SECONDS", std::chrono::milliseconds(500)),
                                  [&] { return failed || (passes > 5 && reloads > 2 && mutes > 20); });
    // Both threads use this function's locals by reference, so they are told to stop and joined
    // before the counters are judged and before anything goes out of scope.
    stop = true;
    cycle.join();
    frontEnd.join();
    EXPECT_FALSE(failed) << "the program did not load";
    EXPECT_TRUE(seen) << passes << " passes, " << reloads << " reloads, " << mutes << " mutes";
    m_Motion->Stop(IPO::USER, "");
    // The front end may have stopped on a muted round, and the mute belongs to the singleton, not
    // to this test.
    SoundSingleton::SetMute(false);
    SoundSingleton::Shutdown();
}

} // namespace

namespace {

// Tried as a new user would: a program with a wave, a spoken word, a loop
// held for a one-second Wait, run in real 4 ms cycles while the sound goes
// to ALSA's file device; the written WAV holds the three in that order.
TEST_F(CommandSoundTest, AProgramsSoundsReachTheFileDeviceInOrder)
{
    WriteWave(AudioFile("bell.wav"), Tone(0.5, 440.0, 0.5f));
    // The loop sounds at 1000 Hz so that the analysis can tell it from the bell at 440 Hz.
    WriteWave(AudioFile("hum.wav"), Tone(0.25, 1000.0, 0.5f));
    data.WriteFile("audio.xml", R"(<Audio>
  <WaveFile Name="bell" Filename="bell.wav"/>
  <AudioLoop Name="hum" Filename="hum.wav"/>
</Audio>)");
    const std::filesystem::path out = std::filesystem::absolute(data / "out.wav");
    Zorvan::PkgSound::SoundSettings settings;
    settings.device = "file:'" + out.string() + "',wav";
    // The configuration naming "hum" has to be written before this restart, or the program would
    // not find its loop.
    Restart(settings);
    ASSERT_TRUE(Run(R"(<Sound Nr="1" SoundName="bell"/>
<Speak Nr="2" Text="Ready"/>
<StartAudioLoop Nr="3" LoopName="hum"/>
<Wait Nr="4" Type="Time" Seconds="1"/>
<StopAudioLoop Nr="5" LoopName="hum"/>
)"));
    // The cycle's own clock: one step every 4 ms of real time.
    auto next = std::chrono::steady_clock::now();
    // At most 5000 steps of 4 ms, so a program that hangs is given up after 20 s.
    for (int i = 0; i < 5000 && m_Motion->IsReplayRunning(); ++i) {
        StepLogicCycle(*m_Motion, m_Cycle);
        // The deadline advances by a fixed step, so a late wake-up is caught up by the following
        // cycles and does not stretch the program against the audio.
        next += std::chrono::milliseconds(kCycleMs);
        std::this_thread::sleep_until(next);
    }
    ASSERT_FALSE(m_Motion->IsReplayRunning());
    // The output is shut down before the script opens the WAV, so that nothing is still being
    // written to it.
    SoundSingleton::Shutdown();
    // 50 ms windows classified by level and main frequency: 440 Hz (the
    // wave), 1000 Hz (the loop), anything else that sounds (the speech).
    data.WriteFile("order.py", R"(import sys, wave, numpy
w = wave.open(sys.argv[1])
d = numpy.frombuffer(w.readframes(w.getnframes()), dtype='<i2').reshape(-1, 2)[:, 0] / 32767.0
n = 2400
kinds = []
for i in range(0, len(d) - n, n):
    x = d[i:i + n]
    if numpy.sqrt(numpy.mean(x * x)) < 0.02:
        kinds.append('-')
        continue
    f = numpy.argmax(numpy.abs(numpy.fft.rfft(x))) * 48000.0 / n
    kinds.append('w' if abs(f - 440) < 30 else 'l' if abs(f - 1000) < 30 else 's')
runs = []
for k in kinds:
    if k != '-' and (not runs or runs[-1][0] != k):
        runs.append([k, 0])
    if k != '-':
        runs[-1][1] += 1
print(''.join(k for k, _ in runs if _ >= 2), max([c for k, c in runs if k == 'l'] or [0]) * 0.05)
)");
    // The script works on windows of 2400 samples at 48 kHz, so its frequency bins are 20 Hz apart
    // and 440 and 1000 Hz fall exactly on bins 22 and 50. Silent windows do not break a run, and
    // runs of a single window, such as a mix at a border, are left out of the order.
    FILE* pipe = popen(("/usr/bin/python3 " + (data / "order.py").string() + " " + out.string()).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char order[64] = {};
    double loopSeconds = 0;
    // The width of 63 leaves room for the terminator. If the script fails, it prints no result and
    // fewer than two fields are read.
    ASSERT_EQ(std::fscanf(pipe, "%63s %lf", order, &loopSeconds), 2);
    pclose(pipe);
    // Wave, speech, loop, in program order.
    EXPECT_STREQ(order, "wsl");
    // The longest loop run times 50 ms: the one-second Wait should give about 20 windows, and the
    // tolerance allows four either way.
    EXPECT_NEAR(loopSeconds, 1.0, 0.2);
}

} // namespace
