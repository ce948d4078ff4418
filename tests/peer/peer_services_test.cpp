/*
 * Tests the peer's HTTPS services: the configuration document, result uploads in form and
 * seed-encoded shape, how many results are kept, fault switches, the connection limit, and refusal
 * of unusable listen addresses. The fixture starts PeerServices on a system-chosen port with a
 * temporary certificate file. It points the client's CA path at that same file and sends requests
 * through the HttpClientTest fixture's own HTTP stack. start may be called again within one test;
 * the new services object replaces the previous one in m_services.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PeerTestClient.h"
#include "config/SuiteContext.h"
#include "http/EventHandler.h"
#include "http/IRequest.h"
#include "http/IResponse.h"
#include "peer/http/AsioServer.h"
#include "peer/http/PeerServices.h"
#include "result/SeedData.h"
#include "result/SeededPayload.h"
#include "support/HttpClientFixture.h"
#include "support/HttpTestSupport.h"

namespace Tavro::Peer::Http {
namespace {

// These are only advertised in the configuration document as servers; nothing listens on them. One
// is IPv4 and one is IPv6, so the host:port split is tested on both.
const std::vector<ServerEndpoint> kEndpoints{{"127.0.0.1", 40001}, {"::1", 40002}};

// The peer's services on a free port, reached through the client's own HTTP stack with the
// services' certificate as its CA bundle.
class PeerServicesTest : public ::Linkgauge::Test::HttpClientTest {
protected:
    // Overrides listen and certificateFile in whatever the caller passes, so a test sets only the
    // settings it checks. The same certificate path then becomes the client's CA bundle.
    void start(ServiceSettings settings)
    {
        settings.listen = "127.0.0.1:0";
        settings.certificateFile = m_certificate.path();
        std::string error;
        m_services = PeerServices::start(settings, kEndpoints, error);
        ASSERT_NE(m_services, nullptr) << error;
        config().setCaCertificatePath(m_certificate.path());
    }

    // The X-Cache-Id header is added only for a non-empty cacheId; postDocument sends the
    // payload's key there.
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

    // A result document carrying `guid`, seed-encoded as the client uploads it.
    std::shared_ptr<Tavro::Http::IResponse> postDocument(const std::string& guid)
    {
        // The guid is pasted in without escaping, so callers pass ids without quotes or
        // backslashes.
        const std::string document = "{\"guid\":\"" + guid + "\",\"hash\":\"x\"}\n";
        const std::vector<std::uint8_t> bytes(document.begin(), document.end());
        const Tavro::Result::CalculatedSeedData seed(bytes, "version", "device");
        // text() becomes the body and keyHex() the X-Cache-Id header; the service needs both to
        // decode the document.
        const Tavro::Result::SeededPayload payload(bytes, seed, false);
        return post(payload.text(), "application/octet-stream", payload.keyHex());
    }

    ::Linkgauge::Test::TemporaryFile m_certificate{"", "services.pem"};
    std::unique_ptr<PeerServices> m_services;
};

TEST_F(PeerServicesTest, DocumentNamesThePeerAndReadsAsAConfiguration)
{
    ServiceSettings settings;
    // transferSeconds should reach the download and upload stage durations, and consentDays should
    // become app.gdpr.acceptTimeout; both are checked below.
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
    // Server ids count from 1 in list order, and host carries "address:port" as one string.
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

    // With default settings the document has no gdpr section.
    start(ServiceSettings{});
    EXPECT_FALSE(nlohmann::json::parse(m_services->configurationDocument())["app"].contains("gdpr"));
}

TEST_F(PeerServicesTest, UploadsInEitherFormGetAResultIdAndShareUrl)
{
    start(ServiceSettings{});
    // The leading '&' leaves an empty first field, which the form parser must tolerate.
    auto response = post("&customer=x&uuid=RUN-FORM-1&upload=1", "application/x-www-form-urlencoded");
    ASSERT_EQ(response->statusCode(), 200);
    nlohmann::json reply = nlohmann::json::parse(response->body());
    // Result ids are decimal strings counted per services instance from "1". The second upload
    // below gets "2", so both body forms share one counter.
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

TEST_F(PeerServicesTest, ARunIdLongerThanAnIdCanBeIsRefusedAndNotKept)
{
    start(ServiceSettings{});
    // Numbers, not the constant, so that a change of the bound shows: a run id of up to 64 bytes is
    // kept.
    const std::string longest(64, 'B');
    const std::string tooLong(65, 'C');
    // One million bytes, so the whole body is the id, to check the refusal does not depend on
    // where the body ends.
    const std::string wholeBody(1'000'000, 'D');
    struct Case {
        const char* name;
        bool document;  // the seed-encoded document, else the form
        std::string runId;
        int status;
    };
    const Case cases[] = {
        {"client's id", false, "0F0E8C1A-2B3C-4D5E-8F60-718293A4B5C6", 200},
        {"longest id", false, longest, 200},
        {"one byte over", false, tooLong, 400},
        {"one byte over in a document", true, tooLong, 400},
        {"an id the size of the body", false, wholeBody, 400},
    };
    std::vector<std::string> kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto response =
            c.document ? postDocument(c.runId) : post("uuid=" + c.runId, "application/x-www-form-urlencoded");
        ASSERT_EQ(response->statusCode(), c.status);
        const nlohmann::json reply = nlohmann::json::parse(response->body());
        if (c.status == 200) {
            EXPECT_EQ(reply["guid"], c.runId);
            EXPECT_EQ(reply["save"]["shareUrl"],
                      m_services->url("/results/" + reply["resultid"].get<std::string>()));
            kept.push_back(c.runId);
        } else {
            EXPECT_TRUE(reply.contains("error")) << response->body();
            // Refusals must not echo the id back, so a million-byte id does not come back in the
            // answer.
            EXPECT_EQ(response->body().find(c.runId), std::string::npos) << "the refused id is not echoed";
        }
    }
    std::vector<std::string> saved;
    for (const SavedResult& result : m_services->results()) {
        saved.push_back(result.guid);
    }
    // results() lists the kept uploads in the order they were accepted, and refused ones leave no
    // gap or entry.
    EXPECT_EQ(saved, kept);
}

TEST_F(PeerServicesTest, OnlyTheLatestResultsAreKeptAndIdsGoOnCounting)
{
    start(ServiceSettings{});
    // Two first, so that they are the ones dropped; then the rest in batches that run at once:
    // one after another, each answer waits out a delayed acknowledgement and the test would take
    // half a minute.
    const std::size_t posts = PeerServices::kMaxKeptResults + 2;
    for (const char* runId : {"RUN-1", "RUN-2"}) {
        ASSERT_EQ(post(std::string("uuid=") + runId, "application/x-www-form-urlencoded")->statusCode(), 200);
    }
    std::set<std::string> resultIds;
    constexpr std::size_t kBatch = 25;
    // Batches cover ids 3–27, 28–52 and so on; the inner bound i <= posts cuts the last batch
    // short.
    for (std::size_t first = 3; first <= posts; first += kBatch) {
        std::vector<std::shared_ptr<Tavro::Http::EventHandler>> handlers;
        for (std::size_t i = first; i < first + kBatch && i <= posts; ++i) {
            handlers.push_back(std::make_shared<Tavro::Http::EventHandler>());
            // The cast is needed because setUrl and execute are called on CurlHttpRequest. Each
            // request gets its own EventHandler so its answer can be awaited separately. The 10000
            // passed to createRequest applies to each request.
            auto request = std::dynamic_pointer_cast<Tavro::Http::CurlHttpRequest>(
                factory()->createRequest(handlers.back(), 10000));
            ASSERT_TRUE(request);
            request->setUrl(m_services->url(PeerServices::kResultPath));
            request->setMethod(Tavro::Http::Method::Post);
            request->setPostBody("uuid=RUN-" + std::to_string(i), "application/x-www-form-urlencoded");
            request->execute();
        }
        for (const auto& handler : handlers) {
            auto response = handler->waitForResponse();
            ASSERT_TRUE(response);
            ASSERT_EQ(response->statusCode(), 200);
            const nlohmann::json reply = nlohmann::json::parse(response->body());
            resultIds.insert(reply["resultid"].get<std::string>());
            EXPECT_EQ(reply["save"]["shareUrl"],
                      m_services->url("/results/" + reply["resultid"].get<std::string>()));
        }
    }
    // Every concurrent upload must get a distinct id, and the highest must equal posts. Dropped
    // results do not free ids for reuse.
    EXPECT_EQ(resultIds.size(), posts - 2);
    EXPECT_TRUE(resultIds.count(std::to_string(posts))) << "ids go on past the kept number";

    const std::vector<SavedResult> results = m_services->results();
    ASSERT_EQ(results.size(), PeerServices::kMaxKeptResults);
    std::set<std::string> keptRunIds;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Kept results are ids 3 through kMaxKeptResults + 2, oldest first.
        EXPECT_EQ(results[i].resultId, std::to_string(i + 3)) << "the latest, oldest first";
        keptRunIds.insert(results[i].guid);
    }
    EXPECT_EQ(keptRunIds.size(), results.size());
    EXPECT_FALSE(keptRunIds.count("RUN-1") || keptRunIds.count("RUN-2"));
}

TEST_F(PeerServicesTest, FaultSwitchesBreakTheUploadAnswer)
{
    ServiceSettings failing;
    // resultStatus forces the upload answer's status; the body must still be valid JSON.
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
    // resultGarbage keeps status 200 and the JSON content type but sends a body that does not
    // parse. Such an answer stores no result.
    EXPECT_FALSE(nlohmann::json::accept(response->body()));
    EXPECT_TRUE(m_services->results().empty());
}

TEST_F(PeerServicesTest, AQuietCrowdFromOneAddressGivesWayToAClientOfAnother)
{
    start(ServiceSettings{});
    // Connected and silent, short of a TLS greeting: each is in the server's table once connect
    // returns, since the server takes connections in the order they came.
    std::vector<std::unique_ptr<PeerTest::TestClient>> crowd;
    for (std::size_t i = 0; i < AsioServerLimits{}.maxConnections; ++i) {
        crowd.push_back(std::make_unique<PeerTest::TestClient>(m_services->port(), false, 7, "127.0.0.2"));
    }
    auto response = get(m_services->url(PeerServices::kConfigPath));
    ASSERT_TRUE(response->isSuccess());
    EXPECT_EQ(response->body(), m_services->configurationDocument());
    // Serving the newcomer closed the oldest quiet connection of the crowd.
    EXPECT_TRUE(crowd.front()->closedByPeer()) << "the one quiet the longest made room";
}

TEST(PeerServices, RefusesAnAddressItCannotUse)
{
    ServiceSettings settings;
    std::string error;
    // The three refused forms are no port, a port above 65535, and a host name where a numeric
    // address is expected. Each must return null and set the error text.
    for (const char* listen : {"127.0.0.1", "127.0.0.1:70000", "localhost:0"}) {
        settings.listen = listen;
        EXPECT_EQ(PeerServices::start(settings, kEndpoints, error), nullptr) << listen;
        EXPECT_FALSE(error.empty()) << listen;
    }
}

}  // namespace
}  // namespace Tavro::Peer::Http
