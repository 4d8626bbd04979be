#include "vision/CameraManager.h"

namespace Zorvan::Camera {

CameraManager& CameraManager::Instance()
{
    static CameraManager instance;
    return instance;
}

} // namespace Zorvan::Camera
