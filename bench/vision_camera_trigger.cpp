// What the control cycle's CameraTrigger and Camera commands cost on a
// smart camera whose loop is busy receiving pictures (a loopback peer
// answers every picture request with a 640 x 480 bitmap, and the camera
// asks on every pass): one trigger and one result read through the
// programs' camera link, as the commands make them, beside the same calls
// on the same kind of camera that is not running, in the same run
// (PairedTiming.h). "ours_worst_us" is the longest the cycle was held.

#include "PairedTiming.h"
#include "ReplyPeer.h"

#include "programs/commands/CameraLink.h"
#include "vision/CameraIFMO2D.h"
#include "vision/CameraManager.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Zorvan::Camera::CameraIFMO2D;
using Zorvan::Camera::CameraManager;

CameraIFMO2D* MakeCamera(const std::string& name, int port)
{
    auto* camera = new CameraIFMO2D(name);
    camera->m_active = port != 0;
    camera->m_ip = "127.0.0.1";
    camera->m_port = port;
    camera->m_up = {1, 0, 0};
    camera->m_look = {0, 0, -1};
    camera->m_imageEnabled = true;
    camera->m_pictureInterval = 0ms;
    camera->SetModel(CameraIFMO2D::MODEL_O2D200);
    return camera;
}

void BM_TriggerWhilePicturesArrive(benchmark::State& state)
{
    const std::string bitmap = ZorvanBench::Bitmap640x480();
    char header[32];
    std::snprintf(header, sizeof header, "1002%09zu", bitmap.size());
    ZorvanBench::ReplyPeer peer(header + bitmap, "I");

    CameraManager& cameras = CameraManager::Instance();
    cameras.StopUpdater();
    cameras.Add(MakeCamera("busy", peer.Port()));
    cameras.Add(MakeCamera("idle", 0));
    cameras.ApplyPending();
    const auto busy = cameras.Get("busy");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (busy->GetImage() == nullptr && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (busy->GetImage() == nullptr) {
        state.SkipWithError("no picture arrived");
        return;
    }

    const std::shared_ptr<Zorvan::Programs::CameraLink> link = Zorvan::Programs::GetCameraLink();
    DataTypes::Vector3 position{};
    DataTypes::Vector3 orientation{};
    int result = 0;
    auto commands = [&](const std::string& name) {
        link->TriggerImageRecognition(name);
        link->GetTargetPos(name, position, orientation, result);
    };
    ZorvanBench::Paired(
        state, [&] { commands("busy"); }, [&] { commands("idle"); });
    benchmark::DoNotOptimize(result);
    cameras.Clear();
    cameras.ApplyPending();
}
BENCHMARK(BM_TriggerWhilePicturesArrive)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace
