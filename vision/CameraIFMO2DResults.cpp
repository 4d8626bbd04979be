// The IFM O2D camera's results and geometry: image points mapped into the
// robot frame, the results the controller reads, the model and the status.

#include "vision/CameraIFMO2D.h"

#include "core/Log.h"

namespace Zorvan::Camera {

using Logging::LogLevel;

DataTypes::Vector3 CameraIFMO2D::MapImagePoint(int x, int y) const
{
    const long long cx = m_model == MODEL_O2D500 ? 640 : 320;
    const long long cy = m_model == MODEL_O2D500 ? 480 : 240;
    const DataTypes::Vector3 local{static_cast<float>(static_cast<double>(x - cx) * m_scaleX),
                                   static_cast<float>(static_cast<double>(y - cy) * m_scaleY),
                                   static_cast<float>(m_zDistance)};
    return m_transferMatrix * local;
}

void CameraIFMO2D::StoreImagePoint(int x, int y)
{
    m_resultPosition = MapImagePoint(x, y);
    m_resultPixel = {x, y};
}

void CameraIFMO2D::AdoptTriggersLocked()
{
    if (NetworkCamera::AdoptTriggersLocked())
        m_resultPixel.reset();
}

int CameraIFMO2D::SetImageCoordinate(int x, int y, double angle)
{
    std::lock_guard lock(m_stateMutex);
    AdoptTriggersLocked();
    StoreImagePoint(x, y);
    m_resultAngle = angle;
    m_resultValid = true;
    PublishResultLocked();
    return 0;
}

int CameraIFMO2D::SetRobotCoordinate(const DataTypes::Vector3& p, double angle)
{
    std::lock_guard lock(m_stateMutex);
    AdoptTriggersLocked();
    m_resultPosition = p;
    m_resultPixel.reset();
    m_resultAngle = angle;
    m_resultValid = true;
    PublishResultLocked();
    return 0;
}

void CameraIFMO2D::StoreResult(const DataTypes::Vector3& position, double angle, int id, bool valid)
{
    {
        std::lock_guard lock(m_stateMutex);
        AdoptTriggersLocked();
        m_resultPosition = position;
        m_resultPixel.reset();
        m_resultAngle = angle;
        m_resultId = id;
        m_resultValid = valid;
        PublishResultLocked();
    }
    m_newResult = true;
}

void CameraIFMO2D::SetCameraResultPass(int x, int y, double angle, int resultId)
{
    {
        std::lock_guard lock(m_stateMutex);
        AdoptTriggersLocked();
        if (m_coordinateType == 1) {
            m_resultPosition = DataTypes::Vector3{static_cast<float>(x), static_cast<float>(y), 0};
            m_resultPixel.reset();
        } else {
            StoreImagePoint(x, y);
        }
        m_resultAngle = angle;
        m_resultValid = true;
        m_resultId = resultId;
        PublishResultLocked();
    }
    m_newResult = true;
}

void CameraIFMO2D::SetCameraResultPass(const DataTypes::Vector3& p, double angle, int resultId)
{
    {
        std::lock_guard lock(m_stateMutex);
        AdoptTriggersLocked();
        if (m_coordinateType == 1) {
            m_resultPosition = p;
            m_resultPixel.reset();
        } else {
            StoreImagePoint(static_cast<int>(p.x), static_cast<int>(p.y));
        }
        m_resultAngle = angle;
        m_resultValid = true;
        m_resultId = resultId;
        PublishResultLocked();
    }
    m_newResult = true;
}

void CameraIFMO2D::SetCameraResultFail() { StoreResult({}, 0, -1, true); }

void CameraIFMO2D::SetCameraResultError()
{
    StoreResult({}, 0, -1, false);
    m_imageReceived = 0;
    m_imageLength = 0;
    SetImage(nullptr);
}

void CameraIFMO2D::SetModel(CameraModel model)
{
    // The camera may send a result before it answers the question for its
    // model: that result stays. One taken from the image moves with the
    // image centre of the recognised series. Under the lock, so a result
    // being mapped meanwhile sees either model, and this sees its pixel.
    // A trigger since the result is not taken in here: the result is the
    // old one moved, not a new one.
    std::lock_guard lock(m_stateMutex);
    if (m_model.exchange(model) != model && m_resultPixel) {
        m_resultPosition = MapImagePoint(m_resultPixel->first, m_resultPixel->second);
        PublishResultLocked();
    }
}

void CameraIFMO2D::SetProtocolVersion(CameraModel format)
{
    if (m_messageFormat.exchange(format) != format)
        Log::instance()->addInternal(LogLevel::INFO, "Camera IFM O2D '%s': Recognized message format of %s",
                                     m_name.c_str(), format == MODEL_O2D500 ? "O2D500" : "O2D200");
}

DataTypes::Matrix44 CameraIFMO2D::GetTransferMatrix() const
{
    std::lock_guard lock(m_stateMutex);
    return m_transferMatrix;
}

int CameraIFMO2D::GetStatus() const
{
    if (!m_active)
        return INACTIVE;
    const SteadyTime lastReceive{SteadyTime::duration(m_lastReceive.load())};
    if (!m_connected || Now() - lastReceive > m_connectionTimeout)
        return NOTCONNECTED;
    return CONNECTED;
}

} // namespace Zorvan::Camera
