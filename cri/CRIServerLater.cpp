// Connection messages whose keywords and formats come with later work: the
// relays and the publication pass already call them, so that each only
// has to be filled in. Until then they send nothing (with no camera and no
// app there is nothing to send anyway).

#include "cri/CRIServer.h"

#include "core/Pose.h"

namespace Zorvan {

// App list and app UI elements (app messages).
void CRIServer::PublishApps() {}
void CRIServer::PublishAppUIElements() {}
void CRIServer::RegisterApp(const std::string&) {}
void CRIServer::UnregisterApp(const std::string&) {}
void CRIServer::RequestShowDialog(const std::string&, const std::string&, int, const std::string&) {}

} // namespace Zorvan
