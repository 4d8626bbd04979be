/*
 * Holds the one process-wide Modbus binding behind a mutex, so that Install can swap or clear it
 * while Get hands out shared copies that keep the object alive.
 */
#include "cri/CRIModbusControl.h"

#include <mutex>

namespace Zorvan {

namespace {

std::mutex& ControlMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<CRIModbusControl>& Control()
{
    static std::shared_ptr<CRIModbusControl> control;
    return control;
}

} // namespace

void CRIModbusControl::Install(std::shared_ptr<CRIModbusControl> control)
{
    std::lock_guard lock(ControlMutex());
    Control() = std::move(control);
}

std::shared_ptr<CRIModbusControl> CRIModbusControl::Get()
{
    std::lock_guard lock(ControlMutex());
    return Control();
}

} // namespace Zorvan
