/*
 * Checks TcpInfoStats against a real loopback TCP connection: each sample reads the kernel's TCP
 * record of the socket, and toJson writes the samples as an array of 31-key records. The fixture
 * connects a plain socket to a test listener and keeps the accepted end open, so the connection
 * stays established. Further tests show that a connection record carries its TCP samples in a
 * tcpInfo member and leaves that member out when nothing was sampled.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/net/Socket.h"
#include "platform/net/SocketApi.h"
#include "platform/threads/PosixThreadFactory.h"
#include "stats/AggregateConnectionStats.h"
#include "stats/ConnectionStats.h"
#include "stats/TcpInfoStats.h"
#include "support/JsonNode.h"
#include "support/LoopbackListener.h"

namespace Tavro::EngineStats {
namespace {

// A connected pair on 127.0.0.1: the client end wrapped as an engine socket.
class LoopbackConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(client, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_listener.port());
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Keeping the accepted descriptor in the fixture holds the server end open for the whole
        // test.
        m_accepted = m_listener.accept();
        ASSERT_GE(m_accepted.get(), 0);
        // The client descriptor is handed to the engine socket, through which the tests later
        // close it.
        m_socket = std::make_shared<Posix::Socket>(std::make_shared<Posix::SocketApi>(), client);
    }

    Testing::Listener m_listener{"127.0.0.1", 1};
    Testing::Fd m_accepted;
    std::shared_ptr<ISocket> m_socket;
};

TEST_F(LoopbackConnection, SamplesTheKernelRecordOfAConnectedSocket)
{
    auto tcpInfo = std::make_shared<TcpInfoStats>(m_socket);
    tcpInfo->sample();
    ASSERT_EQ(tcpInfo->sampleCount(), 1u);
    const boost::property_tree::ptree array = tcpInfo->toJson();
    ASSERT_EQ(array.size(), 1u);
    const boost::property_tree::ptree& record = array.front().second;
    // Array entries have empty keys, which is how a property tree holds a JSON array.
    EXPECT_EQ(array.front().first, "");
    EXPECT_EQ(record.get<int>("state"), 1) << "an established connection";
    EXPECT_GT(record.get<unsigned>("snd_mss"), 0u);
    EXPECT_EQ(record.size(), 31u);

    // A closed socket and a socket that is gone add nothing, silently.
    m_socket->close();
    tcpInfo->sample();
    EXPECT_EQ(tcpInfo->sampleCount(), 1u);
    m_socket.reset();
    tcpInfo->sample();
    EXPECT_EQ(tcpInfo->sampleCount(), 1u);
}

TEST_F(LoopbackConnection, ConnectionSamplesCarryTheirTcpInfo)
{
    auto aggregate = std::make_shared<AggregateConnectionStats>(std::make_shared<Posix::ThreadFactory>());
    auto connection = aggregate->createConnection();
    connection->setTcpInfoStats(std::make_shared<TcpInfoStats>(m_socket));
    connection->addBytes(500000, 10, false);
    connection->addBytes(600000, 10, false);  // no sample, no record
    connection->addBytes(700000, 10, true);
    connection->setClosedAt(800000);

    const std::string text = Testing::fixedJsonText(connection->toJson());
    const nlohmann::json j = nlohmann::json::parse(text);
    ASSERT_TRUE(j.contains("tcpInfo"));
    // Of the three addBytes calls, two took a sample, the first call and the final one flagged
    // true, which gives the two records.
    ASSERT_EQ(j.at("tcpInfo").size(), 2u);
    EXPECT_TRUE(j.at("tcpInfo")[0].at("rtt").is_number());
    EXPECT_EQ(j.at("tcpInfo")[1].at("state"), 1);
    // The member order: ... "bytes", "tcpInfo", "samples".
    EXPECT_LT(text.find("\"bytes\""), text.find("\"tcpInfo\""));
    EXPECT_LT(text.find("\"tcpInfo\""), text.find("\"samples\""));
}

TEST(TcpInfoStatsTest, NothingSampledWritesNoTcpInfoMember)
{
    auto aggregate = std::make_shared<AggregateConnectionStats>(std::make_shared<Posix::ThreadFactory>());
    auto connection = aggregate->createConnection();
    // An empty weak pointer gives the stats object no socket, so no sample is ever taken.
    connection->setTcpInfoStats(std::make_shared<TcpInfoStats>(std::weak_ptr<ISocket>()));
    connection->addBytes(1, 10, true);
    EXPECT_EQ(connection->toJson().count("tcpInfo"), 0u);
}

}  // namespace
}  // namespace Tavro::EngineStats
