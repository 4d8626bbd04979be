#pragma once
// The bus interface between a hardware protocol and its bus driver.
// IHardwareInterface is the protocol-independent view that the main loop
// and the CRI server use (connect state, message dump); THardwareInterface
// adds the message dump: a ring of the last sent and received messages
// that an operator can have written to the log.

#include "core/Clock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace Zorvan::Hardware {

class IHardwareInterface {
public:
    virtual ~IHardwareInterface();

    // [setup, main loop] opens the bus; true when connected. Finishes a
    // disconnect that RequestDisconnect began (waits for the old reader).
    virtual bool Connect() = 0;
    // [setup, main loop; also the destructor] closes the bus; waits for the bus
    // driver's reader.
    virtual void Disconnect() = 0;
    // [any, tick included] marks the bus lost without waiting for
    // anything: it counts as disconnected at once (nothing is sent or
    // reported any more), a driver's reader ends by itself, and the next
    // Connect or Disconnect on the main loop finishes the job. The default
    // is Disconnect, for drivers whose Disconnect never waits.
    virtual void RequestDisconnect() { Disconnect(); }
    // [any, tick included]
    virtual bool IsConnected() const = 0;
    // [front end] writes the stored dump entries to the log.
    virtual void WriteMessageDump() = 0;
    virtual unsigned GetMessageDumpSize() const = 0;
    // [setup, front end] 0 switches the dump off.
    virtual void SetMessageDumpSize(unsigned size) = 0;
};

template <typename T>
class THardwareInterface : public IHardwareInterface {
public:
    using Clock = SteadyClock;

    struct MessageDumpEntry {
        T m_Message;
        int m_Error = 0; // error number, 0 for none
        bool m_Incoming = false; // received (true) or sent (false)
    };

    // Oldest first, one INFO line per entry; the entries are consumed.
    void WriteMessageDump() override;
    // The dump capacity; 0 = dump off.
    unsigned GetMessageDumpSize() const override;
    // Resizes the ring and empties it; logs when the size changes.
    void SetMessageDumpSize(unsigned size) override;

    // [front end] Text of an error number in a dump line.
    virtual std::string TranslateErrorCode(int code) const = 0;

    // Dump times are shown relative to this (construction time).
    Clock::time_point GetStartTime() const { return m_StartTime; }

protected:
    THardwareInterface();

    // Adds an entry when the dump is on. Bounded and allocation-free (the
    // ring is sized by SetMessageDumpSize), so the bus reader and the tick
    // may call it; it takes the dump lock for one copy.
    void AddMessageToDump(const T& message, int error, bool incoming);

private:
    mutable std::mutex m_MessageDumpMutex;
    std::vector<MessageDumpEntry> m_MessageDump; // the ring; its size is the capacity
    unsigned m_MessageDumpIndex = 0; // slot of the next entry
    unsigned m_MessageDumpCount = 0; // entries since the last write-out
    // Capacity as a lock-free read for the "dump off" test on every frame.
    std::atomic<unsigned> m_MessageDumpCapacity{0};
    const Clock::time_point m_StartTime;
};

} // namespace Zorvan::Hardware
