#pragma once
// The cloud client's peers, started and stopped by each test: TLS
// certificates made with openssl (a CA, a server certificate for
// "localhost" and one for "other.example"), a password file made with
// mosquitto_passwd, Debian's mosquitto on a free loopback port, a python3
// paho-mqtt subscriber printing "topic|payload|qos|retain" per message, and
// a python3 TCP relay between client and broker that a test cuts or stalls
// through its standard input.

#include "config/StateSingleton.h"
#include "core/Process.h"

#include "support/LogCapture.h"
#include "support/PythonScenario.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace ZorvanTest {

using namespace std::chrono_literals;

inline void RunTool(const std::vector<std::string>& args, const std::filesystem::path& folder)
{
    System::Process process;
    System::ProcessOptions options;
    options.pipeStderr = true;
    options.workingDirectory = folder.string();
    process.Start(args[0], args, options);
    std::string out, err;
    ASSERT_TRUE(process.Wait(60s, &out, &err)) << args[0];
    ASSERT_EQ(process.ExitCode(), 0) << args[0] << ": " << err;
}

// True when process pid has a socket listening on 127.0.0.1:port: a port
// that another program took in the meantime is not taken for ours.
inline bool ListensOn(pid_t pid, int port)
{
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::vector<std::string> sockets;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (address == local && state == "0A") // listening
            sockets.push_back("socket:[" + inode + "]");
    }
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), error);
        if (!error && std::find(sockets.begin(), sockets.end(), target.string()) != sockets.end())
            return true;
    }
    return false;
}

// Certificates, password file and the broker.
class MqttBroker {
public:
    static constexpr const char* User = "robotuser";
    static constexpr const char* Password = "s3cret-Pa55";

    explicit MqttBroker(const TempDir& folder) : m_Folder(folder.Path() / "broker")
    {
        std::filesystem::create_directories(m_Folder);
        const std::string sanLocalhost = "subjectAltName=DNS:localhost";
        RunTool({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                 "/CN=Test CA", "-keyout", "ca.key", "-out", "ca.pem"},
                m_Folder);
        for (const std::string name : {"localhost", "other.example"}) {
            RunTool({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout",
                     name + ".key", "-out", name + ".csr"},
                    m_Folder);
            std::ofstream(m_Folder / (name + ".ext")) << "subjectAltName=DNS:" << name << "\n";
            RunTool({"/usr/bin/openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem"},
                    m_Folder);
        }
        RunTool({"/usr/bin/mosquitto_passwd", "-b", "-c", "passwd", User, Password}, m_Folder);
        std::filesystem::permissions(m_Folder / "passwd",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        m_Port = FreeLoopbackPort();
    }
    ~MqttBroker() { Stop(); }

    int Port() const { return m_Port; }
    std::filesystem::path CA() const { return m_Folder / "ca.pem"; }

    // Starts mosquitto with the certificate of the given name. The port is
    // free when chosen, but another test program may bind or connect from
    // it before mosquitto listens: the first start then goes on to a new
    // port (later ones keep theirs, which relays and clients know).
    void Start(const std::string& certificate = "localhost")
    {
        for (int attempt = 1;; ++attempt) {
            const auto conf = m_Folder / "mosquitto.conf";
            const auto log = m_Folder / "mosquitto.log";
            std::ofstream out(conf);
            out << "listener " << m_Port << " 127.0.0.1\n"
                << "cafile " << (m_Folder / "ca.pem").string() << "\n"
                << "certfile " << (m_Folder / (certificate + ".pem")).string() << "\n"
                << "keyfile " << (m_Folder / (certificate + ".key")).string() << "\n"
                << "allow_anonymous false\n"
                << "password_file " << (m_Folder / "passwd").string() << "\n"
                << "persistence false\n"
                << "log_dest file " << log.string() << "\n";
            if (::geteuid() == 0)
                out << "user root\n";
            out.close();
            System::ProcessOptions options;
            options.pipeStdout = false;
            m_Process.Start("/usr/sbin/mosquitto", {"mosquitto", "-c", conf.string()}, options);
            // Until it listens or has ended.
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            bool listening = false;
            while (!(listening = ListensOn(m_Process.Pid(), m_Port)) && m_Process.IsRunning() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            if (listening) {
                m_Started = true;
                return;
            }
            m_Process.Terminate();
            if (m_Started || attempt == 5) {
                std::ifstream text(log);
                FAIL() << "mosquitto did not start on port " << m_Port << ":\n" << text.rdbuf();
            }
            m_Port = FreeLoopbackPort();
        }
    }
    void Stop() { m_Process.Terminate(); }

private:
    std::filesystem::path m_Folder;
    int m_Port = 0;
    bool m_Started = false;
    System::Process m_Process;
};

// Prints "topic|payload|qos|retain" for every message below the pattern,
// after "subscribed".
class MqttSubscriber {
public:
    MqttSubscriber(const MqttBroker& broker, const std::string& pattern)
        : m_Scenario("",
                     "import ssl, sys\n"
                     "import paho.mqtt.client as mqtt\n"
                     "def on_connect(c, u, f, rc):\n"
                     "    c.subscribe('" +
                         pattern +
                         "', qos=1)\n"
                         "def on_subscribe(c, u, m, q):\n"
                         "    print('subscribed', flush=True)\n"
                         "def on_message(c, u, m):\n"
                         "    print('%s|%s|%d|%d' % (m.topic, m.payload.decode('utf-8', 'replace'), m.qos, "
                         "m.retain), flush=True)\n"
                         "c = mqtt.Client(client_id='')\n"
                         "c.username_pw_set('" +
                         MqttBroker::User + "', '" + MqttBroker::Password +
                         "')\n"
                         "c.tls_set(ca_certs='" +
                         broker.CA().string() +
                         "')\n"
                         "c.on_connect = on_connect\n"
                         "c.on_subscribe = on_subscribe\n"
                         "c.on_message = on_message\n"
                         "c.connect('localhost', " +
                         std::to_string(broker.Port()) +
                         ")\n"
                         "c.loop_forever()\n")
    {
        EXPECT_EQ(m_Scenario.ReadLine(), "subscribed");
    }
    ~MqttSubscriber() { m_Scenario.Process().Terminate(); }

    // The next message line, "<no line>" when none came in time.
    std::string Next(std::chrono::milliseconds timeout = 20000ms) { return m_Scenario.ReadLine(timeout); }
    // Lines until one equals the wanted one (true) or time runs out.
    bool WaitFor(const std::string& wanted, std::vector<std::string>* before = nullptr,
                 std::chrono::milliseconds timeout = 30000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string line = Next(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (line == wanted)
                return true;
            if (line == "<no line>")
                return false;
            if (before)
                before->push_back(line);
        }
        return false;
    }

private:
    PythonScenario m_Scenario;
};

// A TCP relay from a free loopback port to the broker. Commands on its
// input: "cut" closes every relayed connection (new ones are relayed
// again), "stall" keeps them open but forwards nothing, "hold" forwards
// only from client to broker (the broker's acknowledgements wait), "flow"
// forwards again.
class MqttRelay {
public:
    // Like the broker, it goes on to a new port when its own was taken before
    // it could listen.
    explicit MqttRelay(int target)
    {
        for (int attempt = 1;; ++attempt) {
            m_Port = FreeLoopbackPort();
            System::ProcessOptions options;
            options.pipeStdin = true;
            options.pipeStderr = true;
            m_Process.Start("/usr/bin/python3", {"python3", "-c", Script(target, m_Port)}, options);
            if (ReadLine() == "listening")
                return;
            m_Process.Terminate();
            m_Buffer.clear();
            if (attempt == 5) {
                ADD_FAILURE() << "the relay did not start";
                return;
            }
        }
    }
    ~MqttRelay() { m_Process.Terminate(); }

    int Port() const { return m_Port; }
    void Command(const std::string& command)
    {
        ASSERT_TRUE(m_Process.WriteStdin(command + "\n", 5s));
        EXPECT_EQ(ReadLine(), "done " + command);
    }

private:
    static std::string Script(int target, int port)
    {
        return "import socket, select, sys, threading\n"
               "target = " +
            std::to_string(target) + "\nport = " + std::to_string(port) +
            "\n"
            "lock = threading.Lock()\n"
            "pairs = []\n"
            "state = {'stall': False, 'hold': False}\n"
            "def pump(a, b, held):\n"
            "    try:\n"
            "        while True:\n"
            "            data = a.recv(65536)\n"
            "            if not data:\n"
            "                break\n"
            "            while state['stall'] or (held and state['hold']):\n"
            "                threading.Event().wait(0.05)\n"
            "            b.sendall(data)\n"
            "    except OSError:\n"
            "        pass\n"
            "    for s in (a, b):\n"
            "        try:\n"
            "            s.shutdown(socket.SHUT_RDWR)\n"
            "        except OSError:\n"
            "            pass\n"
            "def accept(server):\n"
            "    while True:\n"
            "        client, _ = server.accept()\n"
            "        try:\n"
            "            upstream = socket.create_connection(('127.0.0.1', target))\n"
            "        except OSError:\n"
            "            client.close()\n"
            "            continue\n"
            "        with lock:\n"
            "            pairs.append((client, upstream))\n"
            "        threading.Thread(target=pump, args=(client, upstream, False), daemon=True).start()\n"
            "        threading.Thread(target=pump, args=(upstream, client, True), daemon=True).start()\n"
            "server = socket.socket()\n"
            "server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "server.bind(('127.0.0.1', port))\n"
            "server.listen(16)\n"
            "threading.Thread(target=accept, args=(server,), daemon=True).start()\n"
            "print('listening', flush=True)\n"
            "for line in sys.stdin:\n"
            "    command = line.strip()\n"
            "    if command == 'cut':\n"
            "        with lock:\n"
            "            for a, b in pairs:\n"
            "                for s in (a, b):\n"
            "                    try:\n"
            "                        s.shutdown(socket.SHUT_RDWR)\n"
            "                        s.close()\n"
            "                    except OSError:\n"
            "                        pass\n"
            "            pairs.clear()\n"
            "    elif command == 'stall':\n"
            "        state['stall'] = True\n"
            "    elif command == 'hold':\n"
            "        state['hold'] = True\n"
            "    elif command == 'flow':\n"
            "        state['stall'] = False\n"
            "        state['hold'] = False\n"
            "    print('done ' + command, flush=True)\n";
    }
    std::string ReadLine()
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            if (const std::size_t end = m_Buffer.find('\n'); end != std::string::npos) {
                std::string line = m_Buffer.substr(0, end);
                m_Buffer.erase(0, end + 1);
                return line;
            }
            if (!m_Process.ReadStdout(m_Buffer) || std::chrono::steady_clock::now() > deadline)
                return "<no line>";
            std::this_thread::sleep_for(1ms);
        }
    }

    int m_Port = 0;
    System::Process m_Process;
    std::string m_Buffer;
};

} // namespace ZorvanTest
