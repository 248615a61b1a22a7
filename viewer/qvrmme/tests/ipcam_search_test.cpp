// Camera discovery against an in-test SSDP responder on loopback addresses
// (127.0.0.x): the request, the answers kept once each and those dropped,
// the end after the silent rounds, a stop, and the list through the engine
// interface.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "SL_IPCAM_Search.h"
#include "engine_client.h"

namespace {

// Search target of the discovery. Answer puts it into the ST line and behind the "::" of the USN,
// and the expected request text is built from it as well.
const std::string kType = "urn:dorqa-com:device:Camera:1";

// With the defaults this is an acceptable answer; the trailing parameters let a case spoil one
// part of it. The type behind "::" stays kType even when st differs, so the "other type" case is
// wrong in its ST line alone.
std::string Answer(const std::string& id, const std::string& name, const char* status = "200 OK",
                   const std::string& st = kType, const std::string& usnPrefix = "uuid:UPnP-HVXDevice-1_0-")
{
    return std::string("HTTP/1.1 ") + status + "\r\nST: " + st + "\r\nUSN: " + usnPrefix + id + "::" + kType +
           "\r\nModel: QC-1\r\nName: " + name + "\r\nGuest: 1\r\n\r\n";
}

// Binds to port 0, so the system picks a free port and sockets of different loopback addresses do
// not collide. The caller owns the descriptor; -1 means the bind failed and the socket is already
// closed.
int UdpSocket(const char* address)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Answers each request with its datagrams, each from its own loopback address.
class Responder {
public:
    struct Datagram {
        std::string from;
        std::string bytes;
    };
    // The port is read back with getsockname before the thread starts, so a test can use it as
    // soon as the constructor returns.
    explicit Responder(std::vector<Datagram> answers) : answers_(std::move(answers))
    {
        sock_ = UdpSocket("127.0.0.1");
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    // Run polls for at most 50 ms at a time, so it notices stop_ soon. The join has to come before
    // the close because Run still uses the socket.
    ~Responder()
    {
        stop_ = true;
        thread_.join();
        close(sock_);
    }
    int Requests() const { return requests_; }
    std::string LastRequest()
    {
        // Run writes last_ on its own thread; the copy is made under the same mutex.
        std::lock_guard<std::mutex> lock(m_);
        return last_;
    }
    uint16_t port = 0;

private:
    std::vector<Datagram> answers_;
    int sock_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex m_;
    std::string last_;

    void Run()
    {
        pollfd p{sock_, POLLIN, 0};
        while (!stop_) {
            if (poll(&p, 1, 50) != 1) continue;
            char buffer[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(sock_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            {
                std::lock_guard<std::mutex> lock(m_);
                last_.assign(buffer, size_t(n));
            }
            // The old value is tested, so the first request passes with 0 and later ones are
            // counted but get no reply. That makes the rounds after the first silent ones, which
            // is what lets the search end.
            if (requests_++ > 0) continue;  // the answers go out once
            for (const Datagram& d : answers_) {
                // The answer text holds no address, so the listed one has to come from the
                // datagram's sender. Hence a new socket bound to the wanted loopback address for
                // each answer.
                const int s = UdpSocket(d.from.c_str());
                sendto(s, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                close(s);
            }
        }
    }
};

// The search settings are given without an engine, so they outlast a test's client; TearDown puts
// the defaults back for the next test.
class Discovery : public ::testing::Test {
protected:
    // Sends the search to the responder by plain unicast instead of the multicast group. Call it
    // before the search opens. The short round keeps the silent rounds from taking long.
    void Point(uint16_t port, uint32_t roundMs = 400)
    {
        SL_IPCAM_SEARCH_SETTINGS s;
        s.group = "127.0.0.1";
        s.port = port;
        s.roundMs = roundMs;
        SL_IPCAM_SetSearchSettings(s);
    }
    void TearDown() override { SL_IPCAM_SetSearchSettings({}); }
};

TEST_F(Discovery, ListsEachCameraOnceAndDropsWhatIsNotOne)
{
    Responder responder({
        {"127.0.0.2", Answer("000011112222", "front")},
        {"127.0.0.2", Answer("000011112222", "front again")},  // the same address
        {"127.0.0.3", Answer("333344445555", std::string(150, 'n'))},
        {"127.0.0.4", Answer("666677778888", "other type", "200 OK", "urn:other:device:Camera:1")},
        {"127.0.0.5", Answer("999900001111", "not found", "404 Not Found")},
        {"127.0.0.6", Answer("121212121212", "no prefix", "200 OK", kType, "uuid:")},
        {"127.0.0.7", ""},                                               // empty: not an end
        {"127.0.0.8", Answer("131313131313", std::string(1200, 'x'))},  // larger than a datagram is read
    });
    Point(responder.port);
    engine_test::Client client;
    ASSERT_EQ(QVRMME_IPCamSearchOpen(client.engine), QM_ERR_OK);
    EXPECT_EQ(QVRMME_IPCamSearchOpen(client.engine), QM_ERR_INVALID_STATE);
    engine_test::Ack a;
    ASSERT_TRUE(client.Wait(QM_CMD_ACK_IPCAMSEARCH_END, &a));
    EXPECT_EQ(a.result, QM_ERR_OK);
    // The one answered request and four that brought nothing.
    EXPECT_EQ(responder.Requests(), 5);  // sent again after each silent round
    // The Host line names the SSDP group although the datagram itself went to the loopback address
    // set by Point.
    EXPECT_EQ(responder.LastRequest(), "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\n"
                                       "ST: " + kType + "\r\nMX: 3\r\n\r\n");
    std::vector<QVRMME_IPCAM_INFO> cameras;
    QVRMME_IPCAM_INFO info{};
    for (uint32_t rc = QVRMME_IPCamSearchGetFirst(client.engine, &info); rc == QM_ERR_OK;
         rc = QVRMME_IPCamSearchGetNext(client.engine, &info))
        cameras.push_back(info);
    // The loop ends on whatever result is not OK; asking once more proves that it ended because
    // the list was exhausted.
    EXPECT_EQ(QVRMME_IPCamSearchGetNext(client.engine, &info), QM_ERR_NO_MORE);
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_STREQ(cameras[0].address, "127.0.0.2");
    EXPECT_STREQ(cameras[0].cameraId, "000011112222");
    EXPECT_STREQ(cameras[0].name, "front");
    EXPECT_STREQ(cameras[0].model, "QC-1");
    EXPECT_EQ(cameras[0].guest, 1);
    EXPECT_STREQ(cameras[1].address, "127.0.0.3");
    // The 150 characters sent are cut to 99 and the field is still a terminated string.
    EXPECT_EQ(std::string(cameras[1].name), std::string(99, 'n'));
    EXPECT_EQ(QVRMME_IPCamSearchClose(client.engine), QM_ERR_OK);
    // Closing drops the list, unlike stopping, after which it can still be read.
    EXPECT_EQ(QVRMME_IPCamSearchGetFirst(client.engine, &info), QM_ERR_INVALID_STATE);
}

TEST_F(Discovery, StopEndsTheSearchAndKeepsTheList)
{
    Responder responder({{"127.0.0.2", Answer("000011112222", "front")}});
    // With rounds of a minute the search cannot run out during the test, so the end seen below
    // comes from the stop.
    Point(responder.port, 60000);
    engine_test::Client client;
    ASSERT_EQ(QVRMME_IPCamSearchOpen(client.engine), QM_ERR_OK);
    // Polls until the camera is listed, because a stop before its answer arrived would leave
    // nothing to check afterwards.
    QVRMME_IPCAM_INFO info{};
    while (QVRMME_IPCamSearchGetFirst(client.engine, &info) != QM_ERR_OK) std::this_thread::yield();
    EXPECT_EQ(QVRMME_IPCamSearchStop(client.engine), QM_ERR_OK);
    engine_test::Ack a;
    ASSERT_TRUE(client.Wait(QM_CMD_ACK_IPCAMSEARCH_END, &a));
    // A stopped search also reports its end, but with another result than one that ran out, which
    // gives QM_ERR_OK.
    EXPECT_EQ(a.result, QM_ERR_SYSTEM);
    EXPECT_EQ(QVRMME_IPCamSearchGetFirst(client.engine, &info), QM_ERR_OK);
    EXPECT_STREQ(info.address, "127.0.0.2");
    // Deleting the engine closes the search record too.
}

// A camera joined to the SSDP group answers the real multicast search, in a
// network namespace of this test's own: nothing leaves the machine.
int SearchInOwnNetwork()
{
    // Exit codes for the parent: 77 when the namespace or its network cannot be set up, 3 when the
    // camera socket cannot join the group, 4 when the search did not find the camera, 0 when it
    // did.
    if (unshare(CLONE_NEWNET) != 0) return 77;
    // A new network namespace starts with its loopback interface down and no routes, so multicast
    // needs both steps before it can be delivered.
    if (std::system("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo") != 0) return 77;
    const int camera = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(camera, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1900);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq join{};
    inet_pton(AF_INET, "239.255.255.250", &join.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
    if (bind(camera, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        setsockopt(camera, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
        return 3;
    // Answers a single request. The poll gives up after 30 s, so the join below returns even if no
    // search arrives.
    std::thread answer([camera] {
        pollfd p{camera, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return;
        char buffer[1500];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (recvfrom(camera, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0) return;
        const std::string reply = Answer("0A0B0C0D0E0F", "multicast");
        sendto(camera, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    });
    SL_IPCAM_SEARCH_SETTINGS s;  // the SSDP group and port
    s.interfaceAddress = "127.0.0.1";
    s.roundMs = 400;
    SL_IPCAM_SetSearchSettings(s);
    int status = 4;
    {
        engine_test::Client client;
        engine_test::Ack ack;
        QVRMME_IPCAM_INFO info{};
        if (QVRMME_IPCamSearchOpen(client.engine) == QM_ERR_OK && client.Wait(QM_CMD_ACK_IPCAMSEARCH_END, &ack) &&
            ack.result == QM_ERR_OK && QVRMME_IPCamSearchGetFirst(client.engine, &info) == QM_ERR_OK &&
            std::string(info.cameraId) == "0A0B0C0D0E0F")
            status = 0;
    }
    answer.join();
    close(camera);
    return status;
}

TEST_F(Discovery, MulticastGroupInsideANetworkNamespace)
{
    // The namespace change and the search settings stay in the child process. It leaves with _exit
    // so that it does not run the exit handlers inherited from the test program.
    const pid_t child = fork();
    if (child == 0) _exit(SearchInOwnNetwork());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read, so that case fails here first.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "network namespaces are not permitted here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Missing Name and Guest lines give an empty name and 0, and a Name line behind the blank line
// that ends the header is not read. An identifier of 3 characters is refused where 12 are
// accepted, and so is a text that does not start as a response.
TEST(DiscoveryAnswer, Fields)
{
    QVRMME_IPCAM_INFO info{};
    const std::string noGuest = "HTTP/1.1 200 OK\r\nST: " + kType + "\r\nUSN: uuid:UPnP-HVXDevice-1_0-ABCDEFGHIJKL::" +
                                kType + "\r\n\r\nName: after the header\r\n";
    ASSERT_TRUE(SL_IPCAM_ParseAnswer(noGuest.data(), uint32_t(noGuest.size()), "10.1.2.3", kType, &info));
    EXPECT_STREQ(info.cameraId, "ABCDEFGHIJKL");
    EXPECT_STREQ(info.name, "");
    EXPECT_EQ(info.guest, 0);
    const std::string wrongId = "HTTP/1.1 200 OK\r\nST: " + kType + "\r\nUSN: uuid:UPnP-HVXDevice-1_0-ABC::" + kType +
                                "\r\n\r\n";
    EXPECT_FALSE(SL_IPCAM_ParseAnswer(wrongId.data(), uint32_t(wrongId.size()), "10.1.2.3", kType, &info));
    EXPECT_FALSE(SL_IPCAM_ParseAnswer("NOTIFY * HTTP/1.1\r\n\r\n", 21, "10.1.2.3", kType, &info));
}

}  // namespace
