/*
 * Starts and joins a camera's loop thread, builds its transfer matrix on demand and hands out
 * results matched to triggers. Each published value carries the trigger count it belongs to, and
 * readers compare that count with the requested one to tell a current result from an outdated one.
 */
#include "vision/NetworkCamera.h"

#include <stdexcept>
#include <thread>

namespace Zorvan::Camera {

bool NetworkCamera::StartLoop()
{
    if (m_running || !m_active)
        return false;
    // A loop that has ended leaves its thread joinable, and assigning over a joinable std::thread
    // terminates the process.
    if (m_thread.joinable())
        m_thread.join();
    m_pause.Reset();
    m_running = true;
    m_thread = std::thread(&NetworkCamera::ThreadMainLoop, this);
    return true;
}

void NetworkCamera::Stop()
{
    // Cleared before the wake, so a woken loop does not find it still set. Stop must not run on
    // the loop thread, which cannot join itself.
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
    // Set last: if the construction throws, the matrix stays marked as it was.
    m_transferMatrixValid = true;
}

void NetworkCamera::RequestTrigger()
{
    m_triggersRequested.fetch_add(1, std::memory_order_acq_rel);
    m_newResult = true;
}

bool NetworkCamera::AdoptTriggersLocked()
{
    // Several triggers are adopted together: going from 3 to 5 resets the result once.
    const std::uint64_t requested = TriggersRequested();
    if (requested == m_publishedTriggers)
        return false;
    m_publishedTriggers = requested;
    m_resultPosition = {};
    m_resultAngle = 0;
    m_resultId = -1;
    m_resultValid = true;
    return true;
}

void NetworkCamera::PublishResultLocked()
{
    const Published value{m_resultPosition, m_resultAngle, m_resultId, m_resultValid, m_publishedTriggers};
    // Every spare slot held by a reader at once: they let go within a copy.
    while (!m_published.Publish(value))
        std::this_thread::yield();
}

NetworkCamera::Result NetworkCamera::PublishedResult() const
{
    Published value;
    m_published.Read(value);
    // With 5 triggers requested and a value published for 4, the reader gets a valid result with
    // id -1 instead of the old one.
    if (value.triggers != TriggersRequested())
        return {{}, 0, -1, true};
    return {value.position, value.angle, value.id, value.valid};
}

NetworkCamera::Result NetworkCamera::GetResult() const { return PublishedResult(); }

bool NetworkCamera::GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& result) const
{
    const Result latest = PublishedResult();
    // Right after a trigger this still returns true while connected, with result -1, so callers
    // must check result too.
    if (latest.valid && m_connected) {
        position = latest.position;
        orientation = {WrapHalfTurn(static_cast<float>(latest.angle)), 0, 0};
        result = latest.id;
        return true;
    }
    position = {};
    orientation = {};
    result = -1;
    return false;
}

} // namespace Zorvan::Camera
