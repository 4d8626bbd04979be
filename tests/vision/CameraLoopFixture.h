#pragma once
// The fixture of the network cameras' loop tests: a free loopback port, the
// camera pointed at it on a fake clock with counted reconnect pauses, its
// peer (a python module of this folder: the smart camera emulator or the
// bin-picking server) started by the test, and the log lines seen so far.

#include "SourcePaths.h"
#include "VisionTestSupport.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/PythonScenario.h"
#include "support/StepSleep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace ZorvanTest {

template <typename Camera>
class CameraLoopFixture : public ::testing::Test {
protected:
    // module and peerClass: the peer's python module and class.
    CameraLoopFixture(const std::string& cameraName, std::string module, std::string peerClass)
        : camera(std::make_unique<Camera>(cameraName)), m_Module(std::move(module)), m_PeerClass(std::move(peerClass))
    {
    }
    void SetUp() override
    {
        port = FreeLoopbackPort();
        camera->m_ip = "127.0.0.1";
        camera->m_port = port;
        camera->SetClock(clock.Function());
        camera->SetReconnectSleep(reconnect.Function());
        DrainRelay();
    }
    void TearDown() override
    {
        reconnect.ReleaseAll();
        camera->Stop();
    }
    // Starts the peer with the given constructor arguments (and serve()
    // arguments) and waits until it listens.
    // A peer that ended without listening lost its port to another test
    // between the pick and its bind: it gets another one.
    void StartPeer(const std::string& arguments, const std::string& serve = "")
    {
        std::string line;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0) {
                port = FreeLoopbackPort();
                camera->m_port = port;
            }
            peer = std::make_unique<PythonScenario>("import sys\nsys.path.insert(0, '" ZORVAN_SOURCE_DIR
                                                    "/tests/vision')\nfrom " +
                                                        m_Module + " import " + m_PeerClass + "\n",
                                                    m_PeerClass + "(" + std::to_string(port) +
                                                        (arguments.empty() ? "" : ", " + arguments) + ").serve(" +
                                                        serve + ")\n");
            line = peer->ReadLine();
            std::string rest;
            if (line == "LISTENING" || peer->Process().ReadStdout(rest))
                break;
        }
        ASSERT_EQ(line, "LISTENING");
    }
    // Whether a line of that level and text was logged since the test began.
    bool HasLine(Zorvan::Logging::LogLevel level, const std::string& text)
    {
        const auto texts = TextsOf(DrainRelay(), level);
        seen.insert(seen.end(), texts.begin(), texts.end());
        return std::find(seen.begin(), seen.end(), text) != seen.end();
    }

    int port = 0;
    FakeClock clock;
    StepSleep reconnect;
    std::unique_ptr<Camera> camera;
    std::unique_ptr<PythonScenario> peer;
    std::vector<std::string> seen;

private:
    std::string m_Module;
    std::string m_PeerClass;
};

} // namespace ZorvanTest
