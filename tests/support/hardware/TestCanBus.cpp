#include "support/hardware/TestCanBus.h"

#include <algorithm>
#include <stdexcept>

namespace ZorvanTest {

namespace {

// While metering: whether the thread is inside a send hook (the emulator's
// time) or not, and since when.
struct MeterBucket {
    bool inHook = false;
    std::chrono::steady_clock::time_point mark{};
};
thread_local MeterBucket t_Bucket;

// Send hooks running on this thread (of any bus), so that a hook replacing
// a hook does not wait for itself.
thread_local int t_HooksRunning = 0;

// Moves the thread into the hook's bucket or out of it for a scope, the time
// spent in the hook's bucket added up.
class MeterScope {
public:
    MeterScope(bool enabled, bool inHook, std::atomic<std::int64_t>& hookNs)
        : m_Enabled(enabled), m_HookNs(hookNs), m_Previous(t_Bucket.inHook)
    {
        if (m_Enabled)
            Switch(inHook);
    }
    ~MeterScope()
    {
        if (m_Enabled)
            Switch(m_Previous);
    }
    MeterScope(const MeterScope&) = delete;
    MeterScope& operator=(const MeterScope&) = delete;

private:
    void Switch(bool inHook)
    {
        const auto now = std::chrono::steady_clock::now();
        if (t_Bucket.inHook)
            m_HookNs += std::chrono::duration_cast<std::chrono::nanoseconds>(now - t_Bucket.mark).count();
        t_Bucket.inHook = inHook;
        t_Bucket.mark = now;
    }
    bool m_Enabled;
    std::atomic<std::int64_t>& m_HookNs;
    bool m_Previous;
};

} // namespace

TestCanBus::TestCanBus(unsigned tableSize) : CANInterface(tableSize) {}

TestCanBus::~TestCanBus() = default;

bool TestCanBus::ConnectInternal()
{
    ++m_ConnectCount;
    m_Connected = m_ConnectResult.load();
    return m_Connected;
}

void TestCanBus::Disconnect() { m_Connected = false; }

bool TestCanBus::IsConnected() const { return m_Connected; }

void TestCanBus::WriteMessage(CanId id, unsigned length, const std::uint8_t* data)
{
    if (!m_Connected)
        return;
    std::uint8_t bytes[CanMessage::MaxLength] = {};
    if (data != nullptr)
        std::copy_n(data, std::min(length, CanMessage::MaxLength), bytes);
    // A length above 8 throws here: a protocol fault the test should see.
    const CanMessage message(id, length, bytes, Now());
    std::shared_ptr<const SendHook> hook;
    {
        std::lock_guard lock(m_Mutex);
        if (m_RecordSent)
            m_Sent.push_back(message);
        hook = m_SendHook;
        if (hook && *hook)
            ++m_HooksRunning;
    }
    AddMessageToDump(message, 0, false);
    if (hook && *hook) {
        // Counted down even when the hook throws.
        struct Running {
            TestCanBus& bus;
            explicit Running(TestCanBus& b) : bus(b) { ++t_HooksRunning; }
            ~Running()
            {
                --t_HooksRunning;
                {
                    std::lock_guard lock(bus.m_Mutex);
                    --bus.m_HooksRunning;
                }
                bus.m_HookDone.notify_all();
            }
        } running(*this);
        const MeterScope scope(m_MeterHook.load(), true, m_HookNs);
        (*hook)(message);
    }
}

void TestCanBus::Inject(const CanMessage& message)
{
    const MeterScope scope(m_MeterHook.load(), false, m_HookNs);
    ConsumeReceivedMessage(message);
}

void TestCanBus::Inject(CanId id, std::initializer_list<std::uint8_t> data)
{
    if (data.size() > CanMessage::MaxLength)
        throw std::out_of_range("invalid CAN message length");
    Inject(CanMessage(id, static_cast<unsigned>(data.size()), data.begin(), Now()));
}

std::vector<TestCanBus::CanMessage> TestCanBus::Sent() const
{
    std::lock_guard lock(m_Mutex);
    return m_Sent;
}

std::vector<TestCanBus::CanMessage> TestCanBus::TakeSent()
{
    std::lock_guard lock(m_Mutex);
    std::vector<CanMessage> sent;
    sent.swap(m_Sent);
    return sent;
}

void TestCanBus::ReserveSent(std::size_t count)
{
    std::lock_guard lock(m_Mutex);
    m_Sent.reserve(count);
}

void TestCanBus::ClearSent()
{
    std::lock_guard lock(m_Mutex);
    m_Sent.clear();
}

void TestCanBus::SetSendHook(SendHook hook)
{
    auto shared = std::make_shared<const SendHook>(std::move(hook));
    std::unique_lock lock(m_Mutex);
    m_SendHook = std::move(shared);
    // A frame written on another thread (a seam peer's reader) may still be
    // in the old hook: an emulator going away must not be called after.
    m_HookDone.wait(lock, [this] { return m_HooksRunning <= t_HooksRunning; });
}

} // namespace ZorvanTest
