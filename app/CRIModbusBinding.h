#pragma once
// Binds the CRI server's Modbus keywords to the one Modbus server.
//
// Threads: as CRIModbusControl ([front end], CRI reader threads).

#include "cri/CRIModbusControl.h"

namespace Zorvan {

class CRIModbusBinding : public CRIModbusControl {
public:
    int GetPort() const override;
    unsigned GetMaxConnections() const override;
    bool IsLoggingEnabled() const override;
    void SetPort(int port) override;
    void SetMaxConnections(unsigned count) override;
    void SetLoggingEnabled(bool enabled) override;
    void Restart() override;
    void Stop() override;
};

} // namespace Zorvan
