#include "vision/NetworkCamera.h"

#include <stdexcept>

namespace Zorvan::Camera {

bool NetworkCamera::StartLoop()
{
    if (m_running || !m_active)
        return false;
    if (m_thread.joinable())
        m_thread.join();
    m_pause.Reset();
    m_running = true;
    m_thread = std::thread(&NetworkCamera::ThreadMainLoop, this);
    return true;
}

void NetworkCamera::Stop()
{
    m_running = false;
    m_pause.Wake();
    if (m_thread.joinable())
        m_thread.join();
}

void NetworkCamera::ThreadMainLoop(void* camera) { static_cast<NetworkCamera*>(camera)->MainLoop(); }

std::string NetworkCamera::PrepareTransferMatrix()
{
    try {
        std::lock_guard lock(m_stateMutex);
        if (!m_transferMatrixValid)
            CreateTransferMatrixLocked();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return {};
}

void NetworkCamera::CreateTransferMatrix()
{
    std::lock_guard lock(m_stateMutex);
    CreateTransferMatrixLocked();
}

void NetworkCamera::CreateTransferMatrixLocked()
{
    DataTypes::Vector3 third{};
    DataTypes::Vector3::CreateCoordSystem(m_up, m_look, third);
    m_transferMatrix = DataTypes::Matrix44(m_up, third, m_look, m_origin);
    m_transferMatrixValid = true;
}

NetworkCamera::Result NetworkCamera::GetResult() const
{
    std::lock_guard lock(m_stateMutex);
    return {m_resultPosition, m_resultAngle, m_resultId, m_resultValid};
}

bool NetworkCamera::GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& result) const
{
    std::lock_guard lock(m_stateMutex);
    if (m_resultValid && m_connected) {
        position = m_resultPosition;
        orientation = {WrapHalfTurn(static_cast<float>(m_resultAngle)), 0, 0};
        result = m_resultId;
        return true;
    }
    position = {};
    orientation = {};
    result = -1;
    return false;
}

} // namespace Zorvan::Camera
