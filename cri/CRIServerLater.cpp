// Connection messages whose keywords and formats come with later work: the
// relays and the publication pass already call them, so that each only
// has to be filled in. Until then they send nothing (with SLAM off, no
// range sensor and no camera there is nothing to send anyway).

#include "cri/CRIServer.h"

#include "core/Pose.h"

namespace Zorvan {

// Navigation data and events (navigation messages).
void CRIServer::PublishNavData() {}
void CRIServer::SendMarkerPositions(std::vector<DataTypes::Pose>&) {}
void CRIServer::NotifyFoundInitPose(bool) {}
void CRIServer::NotifyCoordinateChange(DataTypes::Pose) {}
void CRIServer::SendIntermediateMoveToGoals(std::deque<DataTypes::Pose>, int) {}

} // namespace Zorvan
