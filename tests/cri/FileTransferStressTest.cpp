// File transfers under the server manager: the cyclic STATUS keeps flowing
// while a download runs, and clients that upload, download, write
// variables, switch roles and leave mid-transfer are reaped with their
// transfers ended, no temporary file left and every target either as it
// was or replaced whole. Short in the normal suite; the ThreadSanitizer
// build runs it longer (ZORVAN_CRI_STRESS_SECONDS=30).

#include "ManagerTestSupport.h"
#include "support/StressDuration.h"

#include <sys/socket.h>

#include <cstdlib>
#include <random>
#include <string_view>

namespace ZorvanTest {
namespace {

namespace fs = std::filesystem;
using Zorvan::CRIServerManager;

// Sends framed text commands over socket connections to a running server manager and judges the
// replies and the files left on disk. The first test reads a single download as one client and
// stamps the STATUS frames that arrive between its chunks. The second starts one thread per
// client, each opening, using and closing connections in a loop until the stop flag is set. Files
// are checked only after those threads are joined and no connection is registered. FrameOf returns
// a complete envelope, so several frames can be joined and sent in one call.
std::string FrameOf(int id, const std::string& body)
{
    return "CRISTART " + std::to_string(id) + " " + body + " CRIEND";
}

TEST_F(ManagerTest, StatusKeepsItsPeriodWhileADownloadRuns)
{
    // Forty blocks of 10240 bytes, matching the 40 chunks expected below. The pattern repeats
    // every 251 bytes (0, 131, 11, ...) and includes zero bytes and bytes above 127.
    std::string bytes(40 * 10240, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131 % 251);
    m_Root.WriteFile("Data/Programs/forty.bin", bytes);
    StartManager();
    RunMainLoop(false);
    Client& client = Connect();
    ASSERT_FALSE(ReadBurst(client).empty());

    client.SendFrame(5, "CMD DownloadFile 1 Programs/forty.bin");
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> status;
    int chunks = 0;
    bool started = false;
    bool finished = false;
    // A read that times out just loops, so a stalled download ends here and fails on the finished
    // check instead of hanging the test.
    const auto deadline = Clock::now() + 20s;
    while (!finished && Clock::now() < deadline) {
        const std::optional<Frame> frame = client.Read(500ms);
        if (!frame)
            continue;
        if (StartsWith(frame->payload, "CMD DownloadFileChunk ")) {
            started = true;
            ++chunks;
        } else if (StartsWith(frame->payload, "CMD DownloadFileFinished ")) {
            finished = true;
            // STATUS frames before the first chunk are not stamped, so idle time ahead of the
            // download cannot count as a gap.
            EXPECT_EQ(frame->payload, "CMD DownloadFileFinished 40");
        } else if (started && StartsWith(frame->payload, "STATUS ")) {
            status.push_back(Clock::now());
        }
    }
    ASSERT_TRUE(finished);
    EXPECT_EQ(chunks, 40);
    // About a second of download at one STATUS per 25 ms. The bound is
    // sized for a fault (a download that holds the cyclic messages back
    // for its whole length), not for the period, so a loaded machine
    // passes; the benchmark measures the gaps.
    ASSERT_GE(status.size(), 10u);
    // Ten stamps give at least nine gaps. The count matters too: if STATUS were held back
    // throughout, there would be hardly any stamps to compare.
    Clock::duration longest{};
    for (std::size_t i = 1; i < status.size(); ++i)
        longest = std::max(longest, status[i] - status[i - 1]);
    EXPECT_LT(longest, 400ms);
}

TEST_F(ManagerTest, TransfersWhileClientsSwitchRolesLeaveAndAreReaped)
{
    m_OwnFactory = true;
    // Installed before StartManager, so the connections the sessions open are built here with the
    // short chunk pause.
    Manager().SetConnectionFactory([this](unsigned number, std::shared_ptr<Zorvan::RobotMaster> robot,
                                          std::weak_ptr<Zorvan::ProjectManager> project,
                                          std::weak_ptr<Zorvan::Cloud::MqttClient> mqtt, int socket) {
        auto connection =
            MakeConnection(number, std::move(robot), std::move(project), std::move(mqtt), socket, RoleRequestRows());
        connection->SetDownloadChunkPause(1ms);
        return connection;
    });
    // Eight full chunks and a last one of 7 bytes, so the download also ends on a partial chunk.
    m_Root.WriteFile("Data/Down/bin.bin", std::string(8 * 10240 + 7, 'b'));
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "text line " + std::to_string(i) + "\n";
    m_Root.WriteFile("Data/Down/text.txt", text);
    constexpr int Clients = 4;
    constexpr int Lines = 30;
    auto fullContent = [](int c) {
        std::string content;
        for (int i = 0; i < Lines; ++i)
            content += "client " + std::to_string(c) + " line " + std::to_string(i) + "\n";
        return content;
    };
    // Known old content tells an untouched target from one that was partly written.
    for (int c = 0; c < Clients; ++c)
        m_Root.WriteFile("Data/Up/c" + std::to_string(c) + ".txt", "old\n");
    const int port = StartManager();
    RunMainLoop(false);

    std::atomic<bool> stop{false};
    std::atomic<int> sessions{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < Clients; ++c)
        threads.emplace_back([&, c] {
            // A fixed seed per client (1, 104730, ...) gives each thread its own repeatable
            // sequence of choices; only the timing varies between runs.
            std::mt19937 random(static_cast<unsigned>(c) * 104729u + 1u);
            const std::string name = "Up/c" + std::to_string(c) + ".txt";
            while (!stop) {
                const int fd = ConnectTo(port);
                if (fd < 0)
                    continue;
                Client client(fd);
                bool open = client.TrySend(FrameOf(1, "CMD SetActive true"));
                const int steps = 1 + static_cast<int>(random() % 4);
                for (int step = 0; step < steps && open && !stop; ++step) {
                    switch (random() % 4) {
                    case 0:
                        // Both requests go out in one send, so the second can arrive while the
                        // first download is still running.
                        open = client.TrySend(FrameOf(2, "CMD DownloadFile 1 Down/bin.bin") +
                                              FrameOf(3, "CMD DownloadFile 0 Down/text.txt"));
                        break;
                    case 1: {
                        // Text chunks carry their index: a role lost midway
                        // leaves a gap, and the finish refuses the file.
                        std::string frames =
                            FrameOf(4, "CMD UploadFileInit " + name + " " + std::to_string(Lines) + " 0");
                        // About one upload in three stops after 15 of the 30 chunks and sends no
                        // finish, leaving it open when the session moves on or closes.
                        const int sent = random() % 3 == 0 ? Lines / 2 : Lines;
                        for (int i = 0; i < sent; ++i)
                            frames += FrameOf(5,
                                              "CMD UploadFileChunk " + std::to_string(i) + " client " +
                                                  std::to_string(c) + " line " + std::to_string(i));
                        if (sent == Lines)
                            frames += FrameOf(6, "CMD UploadFileFinish");
                        open = client.TrySend(frames);
                        // Either answer is accepted, because another client may have taken the
                        // active role during the upload.
                        if (open && sent == Lines)
                            ReadUntil(
                                client,
                                [](const std::string& p) {
                                    return StartsWith(p, "CMDACK 6") || StartsWith(p, "CMDERROR 6");
                                },
                                1000ms);
                        break;
                    }
                    case 2:
                        open = client.TrySend(FrameOf(7, "VAR SetVariableSingle stress 3") +
                                              FrameOf(8, "CMD ListFiles Up"));
                        break;
                    default:
                        open = client.TrySend(FrameOf(9, random() % 2 ? "CMD SetActive true" : "CMD SetActive false"));
                        break;
                    }
                    // Reading for 0 to 149 ms lets some sessions close with a download still under
                    // way.
                    if (open)
                        ReadFor(client, std::chrono::milliseconds(random() % 150), true);
                }
                client.Close();
                ++sessions;
            }
        });
    // At least the duration, and until what is asserted below has happened.
    StressUntil(StressDuration("ZORVAN_CRI_STRESS_SECONDS", 1500ms), [&] { return sessions.load() > 3; });
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    m_MainLoop.reset();

    EXPECT_GT(sessions.load(), 3);
    // The server side ends a connection some time after the client closes it. Waiting for zero
    // keeps the file checks from seeing a transfer still being wound up.
    ASSERT_TRUE(WaitForRegistered(0, 10000ms));
    for (int c = 0; c < Clients; ++c) {
        const std::string content = ReadWholeFile(m_Root / "Data" / "Up" / ("c" + std::to_string(c) + ".txt"));
        EXPECT_TRUE(content == "old\n" || content == fullContent(c)) << c << ": " << content;
    }
    // Temporary files are recognised by a leading dot; the iterator itself skips "." and "..".
    for (const auto& entry : fs::directory_iterator(m_Root / "Data" / "Up"))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();

    // The manager still serves transfers.
    Client& client = Connect();
    ASSERT_TRUE(WaitForRegistered(1));
    ASSERT_FALSE(ReadBurst(client).empty());
    client.SendFrame(10, "CMD DownloadFile 0 Down/text.txt");
    // A text download reports lines, not 10240-byte blocks, hence 3000.
    EXPECT_EQ(ReadUntil(
                  client, [](const std::string& p) { return StartsWith(p, "CMD DownloadFileFinished"); }, 10000ms),
              "CMD DownloadFileFinished 3000");
}

} // namespace
} // namespace ZorvanTest
