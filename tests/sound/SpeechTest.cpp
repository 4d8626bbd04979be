// Speech: the log line, the samples against Debian's espeak-ng command, the
// voice's parameters, muted and failed output, and a voice that outlives
// its text object.
#include "SoundTestSupport.h"
#include "sound/LogNumber.h"
#include "sound/SpeechSynthesizer.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

using namespace ZorvanTest;
using testing::ElementsAre;
using Zorvan::Logging::LogLevel;
using Zorvan::PkgSound::SoundHandle;
using Zorvan::PkgSound::SoundSettings;
using Zorvan::PkgSound::SoundSingleton;
using Zorvan::PkgSound::SpeechText;

namespace {

// The median fundamental frequency of the voiced 46 ms frames of 22,050 Hz
// speech, by the strongest normalised autocorrelation between 60 and 400 Hz.
double MedianPitch(const std::vector<float>& samples)
{
    constexpr std::size_t frame = 1024;
    std::vector<double> pitches;
    for (std::size_t start = 0; start + frame + 400 < samples.size(); start += frame) {
        double energy = 0;
        for (std::size_t i = 0; i < frame; ++i)
            energy += samples[start + i] * samples[start + i];
        if (energy / frame < 0.02 * 0.02)
            continue;
        double best = 0;
        std::size_t bestLag = 0;
        for (std::size_t lag = 22050 / 400; lag <= 22050 / 60; ++lag) {
            double sum = 0, norm = 0;
            for (std::size_t i = 0; i < frame; ++i) {
                sum += samples[start + i] * samples[start + i + lag];
                norm += samples[start + i + lag] * samples[start + i + lag];
            }
            const double score = sum / std::sqrt(energy * norm + 1e-12);
            if (score > best) {
                best = score;
                bestLag = lag;
            }
        }
        if (best > 0.5)
            pitches.push_back(22050.0 / static_cast<double>(bestLag));
    }
    if (pitches.empty())
        return 0;
    std::sort(pitches.begin(), pitches.end());
    return pitches[pitches.size() / 2];
}

class SpeechTest : public SoundTest {
protected:
    SpeechTest() { Start("<Audio/>"); }

    // The samples synthesised for the handle's voice, once attached.
    std::vector<float> Spoken(const SoundHandle& handle)
    {
        std::shared_ptr<const Zorvan::PkgSound::SampleBuffer> samples;
        EXPECT_TRUE(WaitFor([&] {
            samples = SoundSingleton::GetMixer().SamplesOf(handle.m_Handle);
            return samples != nullptr;
        }));
        return samples == nullptr ? std::vector<float>{} : samples->samples;
    }
};

// The number of samples of the spoken text that differ from the command's
// (Debian's espeak-ng writing a WAV), or a line saying why they could not be
// compared; the command only adds trailing silence.
std::string DifferencesFromTheCommand(const std::vector<float>& ours, const std::filesystem::path& reference)
{
    if (ours.empty())
        return "nothing spoken";
    if (std::system(("espeak-ng -v en -p 50 -s 175 -w " + reference.string() + " Hello").c_str()) != 0)
        return "espeak-ng failed";
    SF_INFO info{};
    SNDFILE* file = sf_open(reference.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return "no reference file";
    std::vector<short> theirs(static_cast<std::size_t>(info.frames));
    sf_readf_short(file, theirs.data(), info.frames);
    sf_close(file);
    if (info.samplerate != 22050 || ours.size() > theirs.size())
        return "rate " + std::to_string(info.samplerate) + ", " + std::to_string(ours.size()) + " samples against " +
            std::to_string(theirs.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < ours.size(); ++i)
        differing += static_cast<short>(std::lrint(ours[i] * 32768.0f)) != theirs[i];
    for (std::size_t i = ours.size(); i < theirs.size(); ++i)
        if (std::abs(theirs[i]) >= 64)
            return "the command adds more than silence, at " + std::to_string(i);
    return std::to_string(differing) + " samples differ";
}

TEST_F(SpeechTest, HelloLogsItsSettingsAndEqualsTheCommandsSamples)
{
    // The library carries state from one text to the next (a second "Hello"
    // in one process comes out 19 samples longer) and the command speaks in
    // a fresh process: the samples are compared on the first text of a fresh
    // process of this program, before anything else is spoken here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::filesystem::path reference = data / "hello.wav";
    EXPECT_EXIT(
        {
            SpeechText first("Hello", 1330, 10.0f, 0.5f, 2);
            const std::string result = DifferencesFromTheCommand(Spoken(SoundSingleton::Speak(first, 1, 0)), reference);
            std::fprintf(stderr, "%s\n", result.c_str());
            std::exit(result == "0 samples differ" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");

    SpeechText hello("Hello", 1330, 10.0f, 0.5f, 2);
    const SoundHandle handle = SoundSingleton::Speak(hello, 1.0f, 0.0f);
    ASSERT_TRUE(handle.m_Valid);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("Speaking \"Hello\" at frequency 1330, speed 10, declination 0.5, waveform SINUS, volume "
                            "100, pan 0.",
                            "SoLoud: initialized"));
    EXPECT_FALSE(Spoken(handle).empty());
}

TEST_F(SpeechTest, FrequencyRaisesThePitchAndSpeedShortensTheAudio)
{
    auto speak = [this](uint32_t frequency, float speed) {
        SpeechText text("Hello world, this is the robot", frequency, speed, 0.5f, 9);
        return Spoken(SoundSingleton::Speak(text, 1, 0));
    };
    const std::vector<float> normal = speak(1330, 10);
    const std::vector<float> high = speak(2660, 10);
    const std::vector<float> fast = speak(1330, 20);
    EXPECT_GT(MedianPitch(high), MedianPitch(normal) * 1.2);
    EXPECT_LT(fast.size(), normal.size() * 0.75);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                testing::Contains(testing::HasSubstr("speed 20, declination 0.5, waveform UNKNOWN, volume 100")));
}

TEST_F(SpeechTest, TheHandleFinishesOnlyAfterTheSpokenAudioHasPlayed)
{
    SpeechText text("Ready", 1330, 10.0f, 0.5f, 2);
    const SoundHandle handle = SoundSingleton::Speak(text, 1, 0);
    const std::size_t samples = Spoken(handle).size();
    const std::size_t expectedFrames = samples * 48000 / 22050;
    std::size_t pulled = 0;
    while (!handle.HasFinishedPlaying() && pulled < expectedFrames * 2) {
        Pull(0.01);
        pulled += 480;
    }
    EXPECT_TRUE(handle.HasFinishedPlaying());
    EXPECT_NEAR(static_cast<double>(pulled), static_cast<double>(expectedFrames), 480.0);
}

TEST_F(SpeechTest, MutedOrWithoutDeviceNothingIsSpoken)
{
    SpeechText text("Hello", 1330, 10.0f, 0.5f, 2);
    SoundSingleton::SetMute(true);
    DrainRelay();
    SoundHandle muted = SoundSingleton::Speak(text, 1, 0);
    EXPECT_FALSE(muted.m_Valid);
    EXPECT_TRUE(muted.HasFinishedPlaying());
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("SoLoud: audio is muted."));

    SoundSingleton::SetMute(false);
    SoundSettings failing;
    failing.device = "zorvan_no_such_device";
    Restart(failing);
    SoundSingleton::PlayNoise("#white", 1, 0); // the first request opens the device
    ASSERT_TRUE(WaitFor([] {
        for (const RelayedEntry& entry : DrainRelay())
            if (entry.text == "SoLoud: failed to initialize")
                return true;
        return false;
    }));
    EXPECT_FALSE(SoundSingleton::Speak(text, 1, 0).m_Valid);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN),
                ElementsAre("SoLoud: device not initialized (TTS will remain mute)."));
}

TEST_F(SpeechTest, AVoiceOwnsItsSamplesWhenItsTextIsDestroyed)
{
    auto text = std::make_unique<SpeechText>("Goodbye", 1330, 10.0f, 0.5f, 2);
    const SoundHandle handle = SoundSingleton::Speak(*text, 1, 0);
    text.reset();
    ASSERT_FALSE(Spoken(handle).empty());
    EXPECT_GT(Peak(Channel(Pull(0.5), 0)), 0.05f) << "still speaking";
}

TEST_F(SpeechTest, AtMostEightTextsWaitAndLongTextsAreCut)
{
    const std::string longText(20000, 'a');
    SpeechText text(longText, 1330, 10.0f, 0.5f, 2);
    std::vector<SoundHandle> handles;
    for (int i = 0; i < 20; ++i)
        handles.push_back(SoundSingleton::Speak(text, 0.1f, 0));
    const auto refused = std::count_if(handles.begin(), handles.end(), [](const SoundHandle& h) { return !h.m_Valid; });
    EXPECT_GE(refused, 11) << "one is being synthesised, eight wait";
    // A text taken logs its line, a refused one its warning only.
    const std::vector<RelayedEntry> logged = DrainRelay();
    const std::vector<std::string> spoken = TextsOf(logged, LogLevel::INFO);
    EXPECT_EQ(std::count_if(spoken.begin(), spoken.end(),
                            [](const std::string& line) { return line.starts_with("Speaking "); }),
              static_cast<long>(handles.size()) - refused);
    const std::vector<std::string> warnings = TextsOf(logged, LogLevel::WARN);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "Speech: 8 texts wait to be spoken already; this one is not spoken."),
              refused);
    for (SoundHandle& handle : handles)
        handle.StopPlayback();
}

// The line of a text is bounded whatever its length: a long text shows its
// beginning and its length (and how much of it is spoken), a short one is
// shown whole.
TEST_F(SpeechTest, ALongTextLogsItsBeginningAndItsLength)
{
    std::string huge;
    while (huge.size() < 100000)
        huge += "the robot moves ";
    huge.resize(100000);
    // A character of two bytes across the 256th byte: cut before it.
    std::string accented = std::string(255, 'a') + "\xC3\xA9" + std::string(800, 'b');
    const std::string settings = " at frequency 1330, speed 10, declination 0.5, waveform SINUS, volume 100, pan 0.";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {huge, "Speaking \"" + huge.substr(0, 256) + "...\" (100000 bytes, the first 4096 spoken)" + settings},
        {accented, "Speaking \"" + std::string(255, 'a') + "...\" (1057 bytes)" + settings},
        {std::string(256, 'c'), "Speaking \"" + std::string(256, 'c') + "\"" + settings},
    };
    for (const auto& [text, line] : cases) {
        SCOPED_TRACE(line.substr(0, 40));
        SpeechText speech(text, 1330, 10.0f, 0.5f, 2);
        SoundHandle handle = SoundSingleton::Speak(speech, 1, 0);
        EXPECT_TRUE(handle.m_Valid);
        handle.StopPlayback();
        EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), testing::Contains(line));
    }
}

// The audio of all spoken texts held in memory stays within the limit of
// decoded sound: a text reaching it is cut short there, and once not even a
// second fits, a text is refused; each said with a warning.
TEST_F(SpeechTest, SpokenAudioStaysWithinTheDecodeLimit)
{
    SoundSettings settings = PullSettings();
    settings.maxDecodedBytes = 1u << 20;
    Restart(settings);
    std::string text;
    while (text.size() < 600) // about 30 s of speech, 2.6 MB of samples
        text += "the robot moves the part to the next station ";
    SpeechText speech(text, 1330, 10.0f, 0.5f, 2);
    // Each text made before the next is spoken, until one is refused.
    std::vector<SoundHandle> handles;
    std::vector<RelayedEntry> logged;
    bool refused = false;
    while (!refused && handles.size() < 20) {
        const SoundHandle handle = SoundSingleton::Speak(speech, 0.1f, 0);
        refused = !handle.m_Valid;
        if (!refused) {
            handles.push_back(handle);
            Spoken(handle); // synthesised: its samples are attached
        }
        for (RelayedEntry& entry : DrainRelay())
            logged.push_back(entry);
    }
    ASSERT_TRUE(refused);
    std::size_t held = 0;
    for (const SoundHandle& handle : handles)
        if (auto samples = SoundSingleton::GetMixer().SamplesOf(handle.m_Handle))
            held += samples->samples.capacity() * sizeof(float);
    EXPECT_LE(held, settings.maxDecodedBytes);
    EXPECT_GT(held, settings.maxDecodedBytes / 2) << "the texts sound as far as they fit";
    const std::string reached = "Speech: the spoken audio in memory has reached its limit of 1048576 bytes; ";
    const std::vector<std::string> warnings = TextsOf(logged, LogLevel::WARN);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const std::string& line) {
                                return line.starts_with(reached + "the text is cut short after ");
                            }),
              static_cast<long>(handles.size()));
    EXPECT_EQ(warnings.back(), reached + "this one is not spoken.");
    const std::vector<std::string> spoken = TextsOf(logged, LogLevel::INFO);
    EXPECT_EQ(std::count_if(spoken.begin(), spoken.end(),
                            [](const std::string& line) { return line.starts_with("Speaking "); }),
              static_cast<long>(handles.size()))
        << "the refused text logs its warning only";

    // Once the samples are gone, a text sounds whole again.
    for (SoundHandle& handle : handles)
        handle.StopPlayback();
    Pull(0.01); // the renderer lets go of the stopped voices' samples
    SpeechText hello("Hello", 1330, 10.0f, 0.5f, 2);
    const SoundHandle again = SoundSingleton::Speak(hello, 1, 0);
    EXPECT_FALSE(Spoken(again).empty());
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN), testing::IsEmpty());
}

TEST_F(SpeechTest, ARefusedTextEndsNoSoundingVoice)
{
    // Texts long enough that the first is still being made while the
    // rest of the test runs; every voice sounds, so reserving one more
    // would end the oldest (the text being spoken).
    std::string longText;
    while (longText.size() < 4000)
        longText += "the robot moves the part to the next station ";
    SpeechText text(longText, 1330, 10.0f, 0.5f, 2);
    Zorvan::PkgSound::Mixer& mixer = SoundSingleton::GetMixer();
    Zorvan::PkgSound::VoiceSource noise;
    noise.noise = true;
    bool refused = false;
    for (int attempt = 0; attempt < 40 && !refused; ++attempt) {
        std::vector<SoundHandle> spoken;
        for (SoundHandle handle = SoundSingleton::Speak(text, 0.1f, 0); handle.m_Valid;
             handle = SoundSingleton::Speak(text, 0.1f, 0))
            spoken.push_back(handle);
        while (mixer.GetActiveVoiceCount() < Zorvan::PkgSound::Mixer::MaxVoices)
            mixer.Play(noise, 0.1f, 0, false);
        // A text finished in between frees a place: that call is taken, and
        // rightly ends the oldest voice; try again.
        if (SoundSingleton::Speak(text, 0.1f, 0).m_Valid)
            continue;
        refused = true;
        EXPECT_EQ(mixer.GetActiveVoiceCount(), Zorvan::PkgSound::Mixer::MaxVoices);
        for (const SoundHandle& handle : spoken)
            EXPECT_FALSE(handle.HasFinishedPlaying());
    }
    EXPECT_TRUE(refused);
    mixer.StopAll();
}

// Texts stopped before the thread took them do not count as waiting, and
// the last one handed over gives its place back at once; a ring holding
// stopped texts only still refuses, with the same warning.
TEST_F(SpeechTest, StoppedTextsDoNotCountAsWaiting)
{
    std::string longText;
    while (longText.size() < 4000)
        longText += "the robot moves the part to the next station ";
    SpeechText text(longText, 1330, 10.0f, 0.5f, 2);
    // Speaks until refused (at most 100 texts); with stopPrevious, each
    // text is stopped once the next is handed over.
    auto speakUntilRefused = [&](bool stopPrevious) {
        std::vector<SoundHandle> handles;
        for (SoundHandle handle = SoundSingleton::Speak(text, 0.1f, 0); handle.m_Valid;
             handle = SoundSingleton::Speak(text, 0.1f, 0)) {
            if (stopPrevious && !handles.empty())
                handles.back().StopPlayback();
            handles.push_back(handle);
            if (handles.size() == 100)
                break;
        }
        return handles;
    };
    const std::string refusedLine = "Speech: 8 texts wait to be spoken already; this one is not spoken.";
    bool shown = false;
    for (int attempt = 0; attempt < 40 && !shown; ++attempt) {
        SoundSingleton::GetMixer().StopAll();
        DrainRelay();
        // One is being made (or waits too), the rest wait.
        std::vector<SoundHandle> first = speakUntilRefused(false);
        ASSERT_GE(first.size(), 8u);
        // Stopped where the thread finds them later: between texts that sound.
        for (std::size_t i = 1; i + 1 < first.size(); ++i)
            first[i].StopPlayback();
        // Stopped before the next is handed over: each place comes back.
        int takenBack = 0;
        while (takenBack < 50) {
            SoundHandle handle = SoundSingleton::Speak(text, 0.1f, 0);
            if (!handle.m_Valid)
                break;
            handle.StopPlayback();
            ++takenBack;
        }
        std::vector<SoundHandle> more = speakUntilRefused(false);
        const std::vector<std::string> warnings = TextsOf(DrainRelay(), LogLevel::WARN);
        // Every text stopped but the last one each time: stopped texts fill
        // the ring, and once it is full the next is refused.
        for (SoundHandle& handle : more)
            handle.StopPlayback();
        first.back().StopPlayback();
        const std::size_t handedOver = speakUntilRefused(true).size();
        // The first text still being made: the thread took no other
        // meanwhile. Otherwise try again.
        if (SoundSingleton::GetMixer().SamplesOf(first.front().m_Handle) != nullptr ||
            first.front().HasFinishedPlaying())
            continue;
        shown = true;
        EXPECT_EQ(takenBack, 50);
        const std::size_t stopped = first.size() - 2;
        EXPECT_GE(more.size(), stopped);
        EXPECT_LE(more.size(), stopped + 1) << "the thread may have taken the first text meanwhile";
        EXPECT_THAT(warnings, ElementsAre(refusedLine, refusedLine));
        EXPECT_GT(handedOver, Zorvan::PkgSound::SpeechSynthesizer::MaxWaiting);
        EXPECT_LT(handedOver, 100u);
        EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN), ElementsAre(refusedLine));
    }
    EXPECT_TRUE(shown);
    SoundSingleton::GetMixer().StopAll();
}

// Numbers in log lines and in "audio.xml" read as a default stream writes them.
TEST(SoundLogNumber, WritesWhatADefaultStreamWrites)
{
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             100.0,
                             10.0,
                             0.5,
                             101.63,
                             1330.0,
                             -10.0,
                             0.1f * 100.0,
                             1.0 / 3.0,
                             123456.0,
                             1234567.0,
                             1e-5,
                             1e-4,
                             2.5e-7,
                             1e21,
                             -3.75e10,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::denorm_min(),
                             0.1,
                             0.25,
                             50.0,
                             0.1f,
                             -2.5,
                             1e300};
    for (double value : values) {
        std::ostringstream stream;
        stream << value;
        EXPECT_EQ(Zorvan::PkgSound::LogNumber(value), stream.str()) << stream.str();
    }
}

} // namespace

// What espeak-ng is handed: digits outside ASCII as ASCII digits, the code
// points on which the library reads freed memory as spaces (each range's
// first and last and an inside one), their neighbours and everything else,
// broken UTF-8 included, untouched.
TEST(SpeakableTextTest, ReplacesOnlyTheCodePointsTheLibraryCannotSpeak)
{
    const struct {
        std::string text;
        std::string spoken;
    } cases[] = {
        {"hello 12", "hello 12"},
        {"x \u0BE7\u09EF y", "x 19 y"}, // Tamil one, Bengali nine
        {"x \u0BDD y", "x   y"}, // unassigned Tamil
        {"x \u09FB y", "x   y"}, // Bengali ganda mark
        {"\u0970\u0B80\u0BDA\u0BE5\u11FF", "     "}, // range ends
        {"\u11A0", " "}, // inside a range
        {"\u058E[", " ["}, // Armenian eternity sign, before a bracket
        {"\u10FB", " "}, // Georgian paragraph separator, alone
        {"\u0557\u0559\u096F\u0971\u0B85\u0BD7\u0BFA\u10C7\u10CD\u11A8\u11C2\u1200",
         "\u0557\u05599\u0971\u0B85\u0BD7\u0BFA\u10C7\u10CD\u11A8\u11C2\u1200"}, // neighbours, spoken
        {"\u0BA4\u0BAE\u0BBF\u0BB4\u0BCD \u00E9 \u4E2D", "\u0BA4\u0BAE\u0BBF\u0BB4\u0BCD \u00E9 \u4E2D"},
        {"\xE0\xAF", "\xE0\xAF"}, // cut sequence
        {"\xE0\xAF\x9Dz\xE0\xAF", " z\xE0\xAF"},
        {"\xE0\xAFz", "\xE0\xAFz"}, // broken continuation
        {"\xD6[\xD6", "\xD6[\xD6"}, // two-byte lead without its second byte
        {"", ""},
    };
    std::string out = "left over";
    for (const auto& c : cases) {
        Zorvan::PkgSound::SpeakableText(c.text, out);
        EXPECT_EQ(c.spoken, out) << c.text;
    }
}
