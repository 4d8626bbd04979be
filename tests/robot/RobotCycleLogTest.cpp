// The cycle's two logs: the position log read back by Python's csv module
// (the format spreadsheet users open), and the serial-message log that
// follows the protocol's log flag.

#include "RobotCycleTestSupport.h"

#include "core/Process.h"
#include "core/StringUtils.h"
#include "support/RobotMasterTestAccess.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ZorvanTest {
namespace {

using Zorvan::MotionType;
using Zorvan::Logging::LogLevel;

// Checks a position log with the csv module and prints the facts the test
// compares: the header, the row count and every violated property.
const char* const PositionLogCheck = R"(
import csv, math, sys
expected = ['time (s)', 'X (mm)', 'Y (mm)', 'Z (mm)', 'VX (mm/s)', 'VY (mm/s)', 'VZ (mm/s)', 'Vonpath (mm/s)',
            'A (degrees)', 'B (degrees)', 'C (degrees)']
for j in range(1, 7):
    expected += ['A%d target' % j, 'A%d actual' % j]
for kind in ('Vel', 'Acc', 'Pos'):
    expected += ['A%d %s-Setpoint' % (j, kind) for j in range(1, 7)]
cycle_ms = float(sys.argv[2])
with open(sys.argv[1], newline='') as f:
    rows = list(csv.reader(f, delimiter=';'))
print('header ok' if rows[0] == expected else 'header differs: %r' % rows[0])
values = []
for row in rows[1:]:
    if len(row) != 41:
        print('row of %d columns' % len(row))
        continue
    values.append([float(v.replace(',', '.')) for v in row])
print('rows %d' % len(values))
first = values[0]
if first[4:8] != [0.0, 0.0, 0.0, 0.0]:
    print('first row moves: %r' % first[4:8])
if first[0] != 0.0:
    print('first time %r' % first[0])
for previous, row in zip(values, values[1:]):
    if not row[0] > previous[0]:
        print('time not increasing at %r' % row[0])
    d = [row[k] - previous[k] for k in (1, 2, 3)]
    for k in range(3):
        if abs(row[4 + k] - d[k] * 1000 / cycle_ms) > 0.01:
            print('velocity %d: %r for %r' % (k, row[4 + k], d[k]))
    onpath = math.sqrt(sum(x * x for x in d)) * 1000 / cycle_ms
    if abs(row[7] - onpath) > 0.01:
        print('Vonpath %r for %r' % (row[7], onpath))
if max(row[7] for row in values) < 10:
    print('no motion logged')
)";

std::vector<std::string> CheckPositionLog(const std::filesystem::path& file)
{
    using namespace std::chrono_literals;
    const std::string output =
        System::Exec(0, 20s, "/usr/bin/python3", "python3", "-c", PositionLogCheck, file.string().c_str(), "4");
    return SplitLines(output);
}

class RobotCycleLogTest : public ArmTest {
protected:
    // The logs are written beside the cycle: what it queued, on disk.
    void Written() { Zorvan::RobotMasterTestAccess::WaitForLogs(*robot); }
};

// 41 columns under the named headers, decimal commas, time rising from 0,
// velocities from the TCP's change per cycle and zero in each file's first
// row; starting again begins a new file.
TEST_F(RobotCycleLogTest, PositionLogReadsBackWithPythonsCsvModule)
{
    Build();
    Enable();
    robot->SetMotionMode(MotionType::CartBase);
    robot->StartPositionLogging();
    for (int i = 0; i < 60; ++i) {
        robot->SetJogValues({60, -30, 20, 0, 0, 0, 0, 0, 0});
        Tick();
    }
    const std::filesystem::path file = std::filesystem::current_path() / "positionLog.csv";
    Written();
    EXPECT_EQ(CheckPositionLog(file), (std::vector<std::string>{"header ok", "rows 60"}));
    const std::string firstFile = ReadWholeFile(file);
    EXPECT_NE(firstFile.find("0,000000;"), std::string::npos); // decimal comma

    // Again while logging: a new file under the same name.
    robot->StartPositionLogging();
    for (int i = 0; i < 25; ++i) {
        robot->SetJogValues({60, -30, 20, 0, 0, 0, 0, 0, 0});
        Tick();
    }
    Written();
    EXPECT_EQ(CheckPositionLog(file), (std::vector<std::string>{"header ok", "rows 25"}));

    // Stopped: the file is closed and no longer grows.
    robot->StopPositionLogging();
    Tick(5);
    Written();
    const std::uintmax_t size = std::filesystem::file_size(file);
    Tick(5);
    Written();
    EXPECT_EQ(std::filesystem::file_size(file), size);
}

// The position log's file stops taking data (a pipe whose reader does not
// read, as a disk that hangs): the cycle never waits for it. Rows that find
// the queue full are dropped, counted and reported; the others arrive in
// order once the file takes data again, and the file closes.
TEST_F(RobotCycleLogTest, AStalledPositionLogFileNeverStallsTheCycle)
{
    Build();
    Enable();
    robot->SetMotionMode(MotionType::CartBase);
    ASSERT_EQ(mkfifo("positionLog.csv", 0600), 0);
    // Opened for reading, so the writer's open succeeds, and not read yet.
    std::atomic<int> fifo{-1};
    std::thread opener([&] { fifo = open("positionLog.csv", O_RDONLY); });
    robot->StartPositionLogging();
    constexpr int kCycles = 3000; // 1.5 MB of rows against a pipe of 64 kB
    std::atomic<int> cycles{0};
    std::thread cycle([&] {
        for (int i = 0; i < kCycles; ++i) {
            robot->SetJogValues({60, -30, 20, 0, 0, 0, 0, 0, 0});
            Tick();
            ++cycles;
        }
    });
    opener.join();
    ASSERT_GE(fifo.load(), 0);
    // The cycles take well under a second; a cycle that waits for the file
    // never finishes them.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (cycles.load() < kCycles && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const bool ran = cycles.load() == kCycles;
    EXPECT_TRUE(ran) << "the cycle waited for the file after " << cycles.load() << " cycles";
    robot->StopPositionLogging();
    // The file takes data again: everything queued arrives, then its end.
    std::string rows;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = read(fifo.load(), buffer, sizeof buffer)) > 0;)
            rows.append(buffer, static_cast<std::size_t>(n));
    });
    cycle.join();
    Tick();
    Written();
    reader.join();
    close(fifo.load());
    const auto lines = SplitLines(rows);
    ASSERT_GT(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("time (s);X (mm)", 0), 0u);
    const auto dropped = static_cast<std::size_t>(kCycles) + 1 - lines.size();
    EXPECT_GT(dropped, 0u);
    EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::WARN),
                         "CSVLogger: The writer fell behind: " + std::to_string(dropped) + " lines dropped so far"));
    // The rows kept are whole and in the order of their cycles.
    double previous = -1.0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_EQ(std::count(lines[i].begin(), lines[i].end(), ';'), 40) << i;
        std::string time = lines[i].substr(0, lines[i].find(';'));
        std::replace(time.begin(), time.end(), ',', '.');
        const double seconds = std::stod(time);
        EXPECT_GT(seconds, previous) << i;
        previous = seconds;
    }
}

// The serial-message log is open exactly while the protocol's log flag is
// set; its file lies one folder up ("../SerialMessages.csv") and a start of
// the position log begins it anew.
TEST_F(RobotCycleLogTest, SerialMessageLogFollowsTheProtocolsFlag)
{
    const std::filesystem::path base = std::filesystem::current_path();
    std::filesystem::create_directory(base / "run");
    ASSERT_EQ(chdir((base / "run").c_str()), 0);
    Build();
    const std::filesystem::path file = base / "SerialMessages.csv";
    std::filesystem::remove(file);
    Tick(2);
    Written();
    EXPECT_FALSE(std::filesystem::exists(file));

    sim->logActive = true;
    Tick();
    EXPECT_EQ(sim->m_LogStartTime, clock.Now()); // the cycle's start
    Tick(2);
    Written();
    EXPECT_EQ(FileLines(file), (std::vector<std::string>{"time(s);SerialMessage", "0.5;ping", "0.5;ping", "0.5;ping"}));

    sim->logActive = false;
    Tick(3); // closed: no more rows
    Written();
    EXPECT_EQ(FileLines(file).size(), 4u);

    sim->logActive = true;
    Tick();
    Written();
    EXPECT_EQ(FileLines(file), (std::vector<std::string>{"time(s);SerialMessage", "0.5;ping"}));
    robot->StartPositionLogging();
    Tick();
    Written();
    EXPECT_EQ(FileLines(file), (std::vector<std::string>{"time(s);SerialMessage", "0.5;ping"}));
    EXPECT_TRUE(std::filesystem::exists("positionLog.csv"));
    ASSERT_EQ(chdir(base.c_str()), 0);
}

// A console stream that stops taking data (a terminal nobody reads, a
// paused pipe) until the test lets it go on; what it took is kept.
class StalledStream : public std::streambuf {
public:
    void Release()
    {
        std::lock_guard lock(m_Mutex);
        m_Released = true;
        m_Changed.notify_all();
    }
    // Whether a writer waits in it now.
    bool Waiting()
    {
        std::lock_guard lock(m_Mutex);
        return m_Waiting > 0;
    }
    std::string Text()
    {
        std::lock_guard lock(m_Mutex);
        return m_Text;
    }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        std::unique_lock lock(m_Mutex);
        ++m_Waiting;
        m_Changed.wait(lock, [this] { return m_Released; });
        --m_Waiting;
        m_Text.append(data, static_cast<std::size_t>(count));
        return count;
    }
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        xsputn(&byte, 1);
        return c;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Released = false;
    int m_Waiting = 0;
    std::string m_Text;
};

// What the cycle logs (here the loop exception of a throwing protocol) no
// longer waits for the log's writers: with the console stalled and a
// front end's line waiting in it, cycles still complete; the lines arrive,
// written by another thread, once the console takes data again, and
// "Error in Main Loop" still reaches standard output.
TEST_F(RobotCycleLogTest, AStalledConsoleNeverStallsTheCycle)
{
    Build();
    Enable();
    StalledStream stalled;
    std::streambuf* const console = std::cerr.rdbuf(&stalled);
    std::thread frontEnd([] { Zorvan::Log::addError("front end: a line for the console"); });
    while (!stalled.Waiting())
        std::this_thread::yield();
    sim->throwIn = "SendSync";
    std::atomic<int> cycles{0};
    std::atomic<std::thread::id> cycleThread{};
    testing::internal::CaptureStdout();
    std::thread cycle([&] {
        cycleThread = std::this_thread::get_id();
        for (int i = 0; i < 3; ++i) {
            Tick();
            ++cycles;
        }
    });
    // The cycles take far less; a cycle that waits for the console never
    // ends while it is stalled (a ceiling, not a pace).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (cycles.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(cycles.load(), 3) << "the cycle waited for the console";
    stalled.Release();
    cycle.join();
    frontEnd.join();
    sim->throwIn.clear();
    const std::vector<RelayedEntry> entries = DrainRelay();
    std::cerr.rdbuf(console);
    std::fflush(stdout);
    const std::string output = testing::internal::GetCapturedStdout();
    int exceptions = 0;
    for (const RelayedEntry& entry : entries)
        if (entry.level == LogLevel::ERROR && entry.text.rfind("ROBOTMASTER LOOP EXCEPTION: ", 0) == 0) {
            ++exceptions;
            EXPECT_NE(entry.thread, cycleThread.load()) << "written on the cycle's thread";
        }
    EXPECT_EQ(exceptions, 3);
    EXPECT_NE(stalled.Text().find("ROBOTMASTER LOOP EXCEPTION: "), std::string::npos);
    EXPECT_NE(output.find("Error in Main Loop: "), std::string::npos);
}

} // namespace
} // namespace ZorvanTest
