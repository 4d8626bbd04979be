// The registry used from every thread that uses it in the process at once,
// with the mixer rendering to the "null" device (run under ThreadSanitizer
// with ZORVAN_SOUND_STRESS_SECONDS for a longer run), and the polling of a
// handle, which the control cycle does every tick, without allocation.
#include "SoundTestSupport.h"

#include "support/AllocationCounter.h"
#include "support/StressDuration.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

using namespace ZorvanTest;
using Zorvan::PkgSound::SoundHandle;
using Zorvan::PkgSound::SoundSettings;
using Zorvan::PkgSound::SoundSingleton;

namespace {

class SoundThreadsTest : public SoundTest {
protected:
    void SetUp() override
    {
        WriteWave(AudioFile("bell.wav"), Tone(0.02, 440.0, 0.5f));
        WriteWave(AudioFile("tone.wav"), Tone(0.1, 440.0, 0.5f));
        data.WriteFile("audio.xml", R"(<Audio>
  <WaveFile Name="bell" Filename="bell.wav"/>
  <WaveFile Name="ForYou" Filename="bell.wav"/>
  <WaveFile Name="gripper" Filename="bell.wav"/>
  <AudioLoop Name="tone" Filename="tone.wav" LoopPoint="0.05"/>
</Audio>)");
    }
};

TEST_F(SoundThreadsTest, CycleFrontEndsAndMixerTogether)
{
    SoundSettings settings;
    settings.device = "null";
    Restart(settings);
    std::atomic<bool> stop{false};
    std::atomic<int> cyclePasses{0}, criPasses{0}, keyPasses{0};
    std::thread cycle([&] {
        SoundHandle handle;
        for (int i = 0; !stop; ++i) {
            if (handle.HasFinishedPlaying())
                handle = SoundSingleton::Play("bell", 0.5f, 0);
            SoundSingleton::PlayLoop("tone", 0.5f, (i % 3) - 1.0f, 0.5f + (i % 4) * 0.5f);
            if (i % 5 == 0)
                SoundSingleton::StopLoop("tone");
            SoundSingleton::PlayNoise("#pink", 0.2f, 0);
            if (SoundSingleton::IsNoiseLooping("#pink") && i % 7 == 0)
                SoundSingleton::StopNoise("#pink");
            handle.SetPlaybackOptions(0.4f, 0.1f, 1.5f);
            ++cyclePasses;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread cri([&] {
        for (int i = 0; !stop; ++i) {
            SoundSingleton::SetMute(i % 2 == 0);
            EXPECT_EQ(SoundSingleton::EnumerateWaves().size(), 4u);
            EXPECT_EQ(SoundSingleton::EnumerateLoops().size(), 2u);
            EXPECT_EQ(SoundSingleton::EnumerateNoises().size(), 5u);
            (void)SoundSingleton::IsMute();
            (void)SoundSingleton::IsPlayingSounds();
            ++criPasses;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    std::thread keys([&] {
        while (!stop) {
            SoundSingleton::Play("ForYou", 1, 0);
            SoundSingleton::Play("gripper", 1, 0);
            ++keyPasses;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const bool seen = StressUntil(StressDuration("ZORVAN_SOUND_STRESS_SECONDS", std::chrono::milliseconds(500)),
                                  [&] { return cyclePasses > 50 && criPasses > 20 && keyPasses > 20; });
    stop = true;
    cycle.join();
    cri.join();
    keys.join();
    EXPECT_TRUE(seen);
    SoundSingleton::Shutdown();
}

// What the six program commands do on the cycle, speech replaced while it
// waits (a program reloaded), the synthesis thread, a front end muting and
// the mixer on the "null" device.
TEST_F(SoundThreadsTest, SpeechAndCommandsWhileMuting)
{
    SoundSettings settings;
    settings.device = "null";
    Restart(settings);
    std::atomic<bool> stop{false};
    std::atomic<int> cyclePasses{0}, mutes{0};
    std::thread cycle([&] {
        auto text = std::make_unique<Zorvan::PkgSound::SpeechText>("Ready", 1330, 10.0f, 0.5f, 2);
        SoundHandle sound, speech;
        for (int i = 0; !stop; ++i) {
            if (sound.HasFinishedPlaying())
                sound = SoundSingleton::Play("bell", 0.5f, 0);
            if (speech.HasFinishedPlaying())
                speech = SoundSingleton::Speak(*text, 0.5f, 0);
            if (i % 10 == 0) // the program reloaded while Speak waits
                text = std::make_unique<Zorvan::PkgSound::SpeechText>("Again", 1330, 10.0f, 0.5f, 2);
            SoundSingleton::PlayLoop("tone", 0.5f, 0, 1.0f);
            SoundSingleton::PlayNoise("#white", 0.1f, 0);
            if (i % 3 == 0) {
                SoundSingleton::StopLoop("tone");
                SoundSingleton::StopNoise("#white");
            }
            ++cyclePasses;
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    });
    std::thread cri([&] {
        for (int i = 0; !stop; ++i) {
            SoundSingleton::SetMute(i % 4 == 0);
            ++mutes;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const bool seen = StressUntil(StressDuration("ZORVAN_SOUND_STRESS_SECONDS", std::chrono::milliseconds(500)),
                                  [&] { return cyclePasses > 50 && mutes > 20; });
    stop = true;
    cycle.join();
    cri.join();
    EXPECT_TRUE(seen);
    SoundSingleton::Shutdown();
}

TEST_F(SoundThreadsTest, PollingAHandleAllocatesNothing)
{
    Restart();
    SoundHandle handle = SoundSingleton::Play("bell", 1, 0);
    SoundHandle empty;
    bool finished = true;
    {
        AllocationCounter allocations;
        finished = handle.HasFinishedPlaying() || empty.HasFinishedPlaying();
        handle.SetPlaybackOptions(0.5f, 0, 1);
        EXPECT_EQ(allocations.Count(), 0u);
    }
    EXPECT_TRUE(finished);
    EXPECT_FALSE(handle.HasFinishedPlaying());
}

// A log writer that holds each line beginning with a given text until it is
// released, as a console nobody reads holds a write.
class HeldLineWriter : public Zorvan::Logging::ILogWriter {
public:
    explicit HeldLineWriter(std::string prefix) : m_Prefix(std::move(prefix)) {}
    void Write(const std::string& text, Zorvan::Logging::LogLevel) override
    {
        if (text.rfind(m_Prefix, 0) != 0)
            return;
        std::unique_lock lock(m_Mutex);
        m_Held = true;
        m_Changed.notify_all();
        m_Changed.wait(lock, [&] { return m_Released; });
    }
    bool WaitUntilHeld()
    {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_Held; });
    }
    void Release()
    {
        std::lock_guard lock(m_Mutex);
        m_Released = true;
        m_Changed.notify_all();
    }

private:
    std::string m_Prefix;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Held = false;
    bool m_Released = false;
};

// The control cycle asks whether a loop or noise runs while a front end
// starts one whose log line cannot be written yet: the answer comes at once
// (the line is written with no lock held) and turns true once it started.
TEST_F(SoundThreadsTest, AStartWaitingForItsLogLineHoldsNoPoll)
{
    struct Case {
        const char* prefix;
        std::function<void()> start;
        std::function<bool()> running;
    };
    const Case cases[] = {
        {"Looping tone", [] { SoundSingleton::PlayLoop("tone", 1, 0, 1); },
         [] { return SoundSingleton::IsLooping("tone"); }},
        {"Starting noise #white", [] { SoundSingleton::PlayNoise("#white", 1, 0); },
         [] { return SoundSingleton::IsNoiseLooping("#white"); }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.prefix);
        Restart();
        auto writer = std::make_shared<HeldLineWriter>(row.prefix);
        auto& writers = Zorvan::Log::instance()->writers;
        writers.push_back(writer);
        std::thread frontEnd(row.start);
        ASSERT_TRUE(writer->WaitUntilHeld());
        auto poll = std::async(std::launch::async, row.running);
        const bool answered = poll.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        writer->Release();
        frontEnd.join();
        writers.erase(std::find(writers.begin(), writers.end(), writer));
        ASSERT_TRUE(answered) << "the poll waited for the log line";
        EXPECT_FALSE(poll.get()) << "the line comes before the start";
        EXPECT_TRUE(row.running());
    }
}

} // namespace
