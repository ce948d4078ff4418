#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/SuiteContext.h"
#include "http/IRequest.h"
#include "http/IResponse.h"
#include "peer/http/PeerServices.h"
#include "result/SeedData.h"
#include "result/SeededPayload.h"
#include "support/HttpClientFixture.h"
#include "support/HttpTestSupport.h"

namespace Tavro::Peer::Http {
namespace {

const std::vector<ServerEndpoint> kEndpoints{{"127.0.0.1", 40001}, {"::1", 40002}};

// The peer's services on a free port, reached through the client's own HTTP stack with the
// services' certificate as its CA bundle.
class PeerServicesTest : public ::Linkgauge::Test::HttpClientTest {
protected:
    void start(ServiceSettings settings)
    {
        settings.listen = "127.0.0.1:0";
        settings.certificateFile = m_certificate.path();
        std::string error;
        m_services = PeerServices::start(settings, kEndpoints, error);
        ASSERT_NE(m_services, nullptr) << error;
        config().setCaCertificatePath(m_certificate.path());
    }

    std::shared_ptr<Tavro::Http::IResponse> post(const std::string& body, const std::string& contentType,
                                                 const std::string& cacheId = "")
    {
        auto request = makeRequest(m_services->url(PeerServices::kResultPath));
        request->setMethod(Tavro::Http::Method::Post);
        request->setPostBody(body, contentType);
        if (!cacheId.empty()) {
            request->addHeader("X-Cache-Id", cacheId);
        }
        return run(request);
    }

    ::Linkgauge::Test::TemporaryFile m_certificate{"", "services.pem"};
    std::unique_ptr<PeerServices> m_services;
};

TEST_F(PeerServicesTest, DocumentNamesThePeerAndReadsAsAConfiguration)
{
    ServiceSettings settings;
    settings.transferSeconds = 3;
    settings.resultFormat = "json";
    settings.consentDays = 30;
    start(settings);
    auto response = get(m_services->url(PeerServices::kConfigPath));
    ASSERT_TRUE(response->isSuccess());
    EXPECT_EQ(response->statusCode(), 200);
    EXPECT_EQ(response->body(), m_services->configurationDocument());

    const nlohmann::json document = nlohmann::json::parse(response->body());
    EXPECT_EQ(document["app"]["saveTestResultUrl"], m_services->url(PeerServices::kResultPath));
    EXPECT_EQ(document["app"]["resultFormat"], "json");
    EXPECT_EQ(document["app"]["gdpr"]["acceptTimeout"], 30);
    ASSERT_EQ(document["servers"].size(), 2u);
    EXPECT_EQ(document["servers"][1]["id"], 2);
    EXPECT_EQ(document["servers"][0]["host"], "127.0.0.1:40001");

    // The engine reads it: both servers, each at its own host and port (an IPv6 address's
    // colons are not taken for the port's), the short transfers.
    Tavro::SuiteContext context(nullptr, response->body());
    ASSERT_TRUE(context.isEngineConfigLoaded());
    ASSERT_EQ(context.servers().size(), kEndpoints.size());
    for (std::size_t i = 0; i < kEndpoints.size(); ++i) {
        EXPECT_EQ(context.servers()[i].host, kEndpoints[i].host);
        EXPECT_EQ(context.servers()[i].port, kEndpoints[i].port);
    }
    for (const auto& stage : context.m_config.stages()) {
        if (stage.type == Tavro::StageType::Download || stage.type == Tavro::StageType::Upload) {
            EXPECT_EQ(stage.testDurationSeconds, 3);
        }
    }

    start(ServiceSettings{});
    EXPECT_FALSE(nlohmann::json::parse(m_services->configurationDocument())["app"].contains("gdpr"));
}

TEST_F(PeerServicesTest, UploadsInEitherFormGetAResultIdAndShareUrl)
{
    start(ServiceSettings{});
    auto response = post("&customer=x&uuid=RUN-FORM-1&upload=1", "application/x-www-form-urlencoded");
    ASSERT_EQ(response->statusCode(), 200);
    nlohmann::json reply = nlohmann::json::parse(response->body());
    EXPECT_EQ(reply["resultid"], "1");
    EXPECT_EQ(reply["guid"], "RUN-FORM-1");
    EXPECT_EQ(reply["save"]["shareUrl"], m_services->url("/results/1"));

    const std::string document = "{\"guid\":\"RUN-JSON-2\",\"hash\":\"x\"}\n";
    const std::vector<std::uint8_t> bytes(document.begin(), document.end());
    const Tavro::Result::CalculatedSeedData seed(bytes, "version", "device");
    const Tavro::Result::SeededPayload payload(bytes, seed, false);
    response = post(payload.text(), "application/octet-stream", payload.keyHex());
    ASSERT_EQ(response->statusCode(), 200);
    reply = nlohmann::json::parse(response->body());
    EXPECT_EQ(reply["resultid"], "2");
    EXPECT_EQ(reply["guid"], "RUN-JSON-2");

    // Bodies that do not read are refused; the wrong key does not decode.
    EXPECT_EQ(post("&customer=x", "application/x-www-form-urlencoded")->statusCode(), 400);
    EXPECT_EQ(post(payload.text(), "application/octet-stream", std::string(64, '0'))->statusCode(), 400);
    EXPECT_EQ(m_services->results().size(), 2u);
}

TEST_F(PeerServicesTest, FaultSwitchesBreakTheUploadAnswer)
{
    ServiceSettings failing;
    failing.resultStatus = 500;
    start(failing);
    auto response = post("&uuid=A", "application/x-www-form-urlencoded");
    EXPECT_EQ(response->statusCode(), 500);
    EXPECT_TRUE(nlohmann::json::accept(response->body())) << response->body();

    ServiceSettings garbage;
    garbage.resultGarbage = true;
    start(garbage);
    response = post("&uuid=A", "application/x-www-form-urlencoded");
    EXPECT_EQ(response->statusCode(), 200);
    EXPECT_EQ(response->contentType(), "application/json");
    EXPECT_FALSE(nlohmann::json::accept(response->body()));
    EXPECT_TRUE(m_services->results().empty());
}

TEST(PeerServices, RefusesAnAddressItCannotUse)
{
    ServiceSettings settings;
    std::string error;
    for (const char* listen : {"127.0.0.1", "127.0.0.1:70000", "localhost:0"}) {
        settings.listen = listen;
        EXPECT_EQ(PeerServices::start(settings, kEndpoints, error), nullptr) << listen;
        EXPECT_FALSE(error.empty()) << listen;
    }
}

}  // namespace
}  // namespace Tavro::Peer::Http
