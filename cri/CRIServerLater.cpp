// Connection messages whose keywords and formats come with later work: the
// relays and the publication pass already call them, so that each only
// has to be filled in. Until then they send nothing (with SLAM off, no
// range sensor, no camera and no app there is nothing to send anyway).

#include "cri/CRIServer.h"

#include "core/Pose.h"

namespace Zorvan {

// The zero-torque flags (operator commands).
void CRIServer::SendZeroTorqueState() {}
// App list and app UI elements (app messages).
void CRIServer::PublishApps() {}
void CRIServer::PublishAppUIElements() {}
void CRIServer::RegisterApp(const std::string&) {}
void CRIServer::UnregisterApp(const std::string&) {}
void CRIServer::RequestShowDialog(const std::string&, const std::string&, int, const std::string&) {}
// Navigation data and events (navigation messages).
void CRIServer::PublishNavData() {}
void CRIServer::SendMarkerPositions(std::vector<DataTypes::Pose>&) {}
void CRIServer::NotifyFoundInitPose(bool) {}
void CRIServer::NotifyCoordinateChange(DataTypes::Pose) {}
void CRIServer::SendIntermediateMoveToGoals(std::deque<DataTypes::Pose>, int) {}
// Camera and cloud configuration lines (project configuration).
void CRIServer::SendCameraConfig() {}
void CRIServer::PublishCloudInfo() {}

} // namespace Zorvan
