#pragma once
// What CONFIG SetModbus and GetModbus need of the Modbus server, which lies
// above the CRI server: its port, client limit and logging switch, and
// starting and stopping it. The application installs the binding to the
// real server at start-up; without one the two keywords log that the
// server is not available.
//
// Threads: Install at [setup] (or by tests); Get and the operations from
// CRI reader threads [front end].

#include <memory>

namespace Zorvan {

class CRIModbusControl {
public:
    virtual ~CRIModbusControl() = default;
    // [front end] The server's settings, a restart with them, a stop.
    virtual int GetPort() const = 0;
    virtual unsigned GetMaxConnections() const = 0;
    virtual bool IsLoggingEnabled() const = 0;
    virtual void SetPort(int port) = 0;
    virtual void SetMaxConnections(unsigned count) = 0;
    virtual void SetLoggingEnabled(bool enabled) = 0;
    virtual void Restart() = 0;
    virtual void Stop() = 0;

    // The installed binding (empty: none); null uninstalls.
    static void Install(std::shared_ptr<CRIModbusControl> control);
    static std::shared_ptr<CRIModbusControl> Get();
};

} // namespace Zorvan
