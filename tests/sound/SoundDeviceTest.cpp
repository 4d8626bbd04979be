// The ALSA output: a device that does not exist fails to open, the "null"
// and "file" devices take the audio in real time.
#include "SoundTestSupport.h"

#include <gmock/gmock.h>

#include <barrier>
#include <cstdio>

using namespace ZorvanTest;
using testing::Contains;
using testing::ElementsAre;
using Zorvan::Logging::LogLevel;
using Zorvan::PkgSound::SoundHandle;
using Zorvan::PkgSound::SoundSettings;
using Zorvan::PkgSound::SoundSingleton;

namespace {

// Checks what the registry logs and reports when its output is an ALSA device that cannot open,
// one that discards or records the audio, or a sink that fails while voices run. SetUp only writes
// the files, so each test chooses its output with StartOn or Restart. The first request opens the
// device and the outcome comes later, so the tests poll for a log line or a handle state before
// they judge. Draining the relay takes its entries away, so they are gathered in logged, where
// Count and the order checks look.
class SoundDeviceTest : public SoundTest {
protected:
    void SetUp() override
    {
        WriteWave(AudioFile("bell.wav"), Tone(0.5, 440.0, 0.8f));
        data.WriteFile("audio.xml",
                       R"(<Audio><WaveFile Name="bell" Filename="bell.wav"/>)"
                       R"(<AudioLoop Name="bell_loop" Filename="bell.wav"/></Audio>)");
    }

    // Starts from default settings rather than PullSettings, so the mixer renders to the named
    // device and not on the test's thread. Restart also drains the start-up lines, so they never
    // reach logged.
    void StartOn(const std::string& device)
    {
        SoundSettings settings;
        settings.device = device;
        Restart(settings);
    }

    // Every line logged from now on, gathered while waiting.
    std::vector<RelayedEntry> logged;
    // Matches the whole text, not a part of it. Entries that arrive before the wanted one are kept
    // for later counts, and a line gathered by an earlier wait succeeds at once.
    bool WaitForLine(const std::string& text)
    {
        return WaitFor([&] {
            for (RelayedEntry& entry : DrainRelay())
                logged.push_back(entry);
            return std::any_of(logged.begin(), logged.end(), [&](const RelayedEntry& e) { return e.text == text; });
        });
    }
    // Sees only what has been moved into logged, so drain the relay first or the newest lines are
    // missed.
    long Count(const std::string& text) const
    {
        return std::count_if(logged.begin(), logged.end(), [&](const RelayedEntry& e) { return e.text == text; });
    }
};

TEST_F(SoundDeviceTest, AFailedOpenIsLoggedOnceWithItsReasonAndLaterRequestsWarn)
{
    StartOn("zorvan_no_such_device");
    EXPECT_FALSE(SoundSingleton::IsDeviceOpen()) << "not opened before the first request";
    SoundHandle first = SoundSingleton::Play("bell", 1, 0);
    EXPECT_TRUE(first.m_Valid) << "the first request does not wait for the device";
    // ALSA's own words for the reason, beside the line, which comes first.
    const std::string reason = "SoLoud: cannot open ALSA device \"zorvan_no_such_device\": No such file or directory";
    ASSERT_TRUE(WaitForLine(reason));
    // The request was accepted before the outcome was known, so the failed open has to end it;
    // otherwise a caller waiting on this handle would never go on.
    EXPECT_TRUE(WaitFor([&] { return first.HasFinishedPlaying(); }));
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(SoundSingleton::Play("bell", 1, 0).m_Valid);
        SoundSingleton::PlayNoise("#white", 1, 0);
        EXPECT_FALSE(SoundSingleton::IsNoiseLooping("#white"));
    }
    for (RelayedEntry& entry : DrainRelay())
        logged.push_back(entry);
    EXPECT_EQ(Count("SoLoud: failed to initialize"), 1);
    EXPECT_EQ(Count(reason), 1);
    // Both iterators point into the same vector, so less-than means earlier in the log. The counts
    // of 1 above rule out end() for either.
    EXPECT_LT(std::find_if(logged.begin(), logged.end(),
                           [](const RelayedEntry& e) { return e.text == "SoLoud: failed to initialize"; }),
              std::find_if(logged.begin(), logged.end(), [&](const RelayedEntry& e) { return e.text == reason; }));
    // Two rounds of one Play and one PlayNoise give 2 * 2 = 4. The first request came before the
    // failure was known and adds none.
    EXPECT_EQ(Count("SoLoud: device not initialized (audio will remain mute)."), 4);
    // One from the first request and one from each round, 1 + 2 = 3: the line is logged even when
    // no voice starts.
    EXPECT_EQ(Count("Playing bell.wav with volume 100, pan 0."), 3);
    EXPECT_FALSE(SoundSingleton::IsDeviceOpen());
}

TEST_F(SoundDeviceTest, TheFileDeviceHoldsTheRenderedWave)
{
    const std::filesystem::path out = std::filesystem::absolute(data / "out.wav");
    StartOn("file:'" + out.string() + "',wav");
    SoundHandle handle = SoundSingleton::Play("bell", 0.5f, 0);
    // Shutting down earlier would cut the wave short and spoil the duration measured below.
    ASSERT_TRUE(WaitFor([&] { return handle.HasFinishedPlaying(); }));
    SoundSingleton::Shutdown(); // closes the device: the file is complete
    // Prints rate, channel count, left peak, right peak, and the seconds in which the left channel
    // is above 0.01. Counting only those frames leaves out silence before and after the bell.
    const std::string script = "import wave, sys, numpy\n"
                               "w = wave.open(sys.argv[1])\n"
                               "d = numpy.frombuffer(w.readframes(w.getnframes()), dtype='<i2')"
                               ".reshape(-1, w.getnchannels()) / 32767.0\n"
                               "print(w.getframerate(), w.getnchannels(), abs(d[:, 0]).max(), abs(d[:, 1]).max(),"
                               " (abs(d[:, 0]) > 0.01).sum() / w.getframerate())\n";
    data.WriteFile("check.py", script);
    FILE* pipe = popen(("/usr/bin/python3 " + (data / "check.py").string() + " " + out.string()).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    unsigned rate = 0, channels = 0;
    double left = 0, right = 0, soundingSeconds = 0;
    // A script that fails prints no numbers on standard output, so fewer than five values are read
    // and the test stops here.
    ASSERT_EQ(std::fscanf(pipe, "%u %u %lf %lf %lf", &rate, &channels, &left, &right, &soundingSeconds), 5);
    pclose(pipe);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(channels, 2u);
    // The tone's amplitude 0.8 times volume 0.5 gives 0.4, and pan 0 passes that level to both
    // channels.
    EXPECT_NEAR(left, 0.4, 0.4 * 0.02);
    EXPECT_NEAR(right, 0.4, 0.4 * 0.02);
    // Samples near the zero crossings fall under the 0.01 limit, about 1.6 percent of a 0.4 sine,
    // so the expected figure is near 0.492, well within the tolerance.
    EXPECT_NEAR(soundingSeconds, 0.5, 0.05);
}

TEST_F(SoundDeviceTest, TwoFirstRequestsAtOnceOpenTheDeviceOnce)
{
    StartOn("null");
    // Releases both threads together, so that both requests are likely to meet a device not yet
    // open.
    std::barrier together(2);
    auto request = [&] {
        together.arrive_and_wait();
        EXPECT_TRUE(SoundSingleton::Play("bell", 1, 0).m_Valid);
    };
    std::thread a(request), b(request);
    a.join();
    b.join();
    ASSERT_TRUE(WaitForLine("SoLoud: initialized"));
    EXPECT_TRUE(SoundSingleton::IsDeviceOpen());
    SoundSingleton::Shutdown(); // no further outcome can arrive
    // WaitForLine stops at its first match, so a second outcome could still be in the relay.
    for (RelayedEntry& entry : DrainRelay())
        logged.push_back(entry);
    EXPECT_EQ(Count("SoLoud: initialized"), 1);
    EXPECT_EQ(Count("SoLoud: failed to initialize"), 0);
}

// A device lost while playing (a sound card unplugged): what sounded ends,
// the registry reports the device closed, and later requests say so as
// after a failed open and start nothing, so a program's Sound does not
// wait for ever on a voice nothing renders.
class LostDevice : public Zorvan::PkgSound::PcmSink {
public:
    // Succeeds so that the output starts and the failure comes from the first Write, as a loss
    // while playing.
    bool Open(unsigned, unsigned, std::string&) override { return true; }
    bool Write(const float*, std::size_t, std::string& error) override
    {
        // This text ends up after "Sound output stopped: " in the line the test waits for.
        error = "device unplugged";
        return false;
    }
    void Close() override {}
};

TEST_F(SoundDeviceTest, AfterTheDeviceIsLostRequestsSayItIsClosed)
{
    // On the pull output nothing renders until frames are pulled, and this test pulls none, so the
    // bell can end only through the lost device.
    Restart();
    SoundHandle before = SoundSingleton::Play("bell", 1, 0);
    ASSERT_FALSE(before.HasFinishedPlaying());
    SoundSingleton::PlayLoop("bell_loop", 1, 0, 1);
    ASSERT_TRUE(SoundSingleton::IsLooping("bell_loop"));
    EXPECT_TRUE(SoundSingleton::IsDeviceOpen());
    SoundSingleton::GetMixer().StartOutput(std::make_unique<LostDevice>(), [](bool, const std::string&) {});
    ASSERT_TRUE(WaitForLine("Sound output stopped: device unplugged"));
    // Polled on its own, so the test does not depend on whether the log line or the closed state
    // comes first.
    ASSERT_TRUE(WaitFor([] { return !SoundSingleton::IsDeviceOpen(); }));
    EXPECT_TRUE(before.HasFinishedPlaying());
    EXPECT_FALSE(SoundSingleton::IsLooping("bell_loop"));
    for (RelayedEntry& entry : DrainRelay())
        logged.push_back(entry);
    // The relay was drained just before, so from here logged holds only what the next two requests
    // write, as the exact list below needs.
    logged.clear();
    SoundHandle after = SoundSingleton::Play("bell", 1, 0);
    EXPECT_FALSE(after.m_Valid);
    EXPECT_TRUE(after.HasFinishedPlaying());
    SoundSingleton::PlayLoop("bell_loop", 1, 0, 1);
    EXPECT_FALSE(SoundSingleton::IsLooping("bell_loop"));
    for (RelayedEntry& entry : DrainRelay())
        logged.push_back(entry);
    EXPECT_THAT(logged,
                ElementsAre(RelayedEntry{LogLevel::INFO, "Playing bell.wav with volume 100, pan 0."},
                            RelayedEntry{LogLevel::WARN, "SoLoud: device not initialized (audio will remain mute)."},
                            RelayedEntry{LogLevel::INFO, "Looping bell_loop with volume 100, pan 0."},
                            RelayedEntry{LogLevel::WARN, "SoLoud: device not initialized (audio will remain mute)."}));

    // A new output (the next start of the process) plays again.
    Restart();
    EXPECT_FALSE(SoundSingleton::Play("bell", 1, 0).HasFinishedPlaying());
}

} // namespace
