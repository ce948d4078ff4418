/*
 * Drives one run of the command-line tool, from configuration to uploaded result. The constructor
 * builds the configuration URL, fetches and validates the configuration, creates the outputter and
 * hands all of it to the event handler, so a constructed Runner holds at least one server and a
 * non-null outputter. run() then picks a server, either from the id, host or url given in the
 * options or by latency through ServerSelection, which reports back through
 * ServerSelectionListener. The chosen server's url decides between the TCP suite and the HTTP
 * flows. Results gather in m_testResult, which is uploaded and printed only when the suite returns
 * 0.
 */
#include "cli/runner/Runner.h"

#include <cctype>

#include "cli/options/Options.h"
#include "cli/output/ConsoleOutput.h"
#include "cli/output/IEventListener.h"
#include "cli/output/OutputterFactory.h"
#include "cli/runner/AppEventHandler.h"
#include "cli/runner/TCPTest.h"
#include "cli/service/ConfigurationRequest.h"
#include "cli/service/ResultUploader.h"
#include "config/LatencyMethod.h"
#include "engine/selection/ServerSelection.h"
#include "http/CurlRequestFactory.h"
#include "platform/host/Identity.h"
#include "platform/log/FatalError.h"
#include "platform/log/Logger.h"
#include "stages/legacy/LegacyHttpFlows.h"

namespace Tavro::Linkgauge {

namespace {

// run() prints the banner only when the program name equals kProgramFlavour and the output format
// equals kBannerFormat.
constexpr const char* kProgramFlavour = "linkgauge";
constexpr const char* kBannerFormat = "human-readable";

}  // namespace

Http::CurlConfig& processCurlConfig()
{
    // The function-local static is initialised once, on the first call, and the language makes
    // that initialisation thread-safe; every Runner shares the same heap object.
    static Http::CurlConfig& config = *new Http::CurlConfig();
    return config;
}

// Members initialise in the header's declaration order, not in this list's order, so
// m_requestFactory must stay declared after m_curlConfig and before m_configurationFetcher and
// m_suiteContext, which take it. m_configuration holds the defaults of an empty tree until
// retrieval fills it.
Runner::Runner(const std::string& configLocation, Options& options,
               std::shared_ptr<AppEventHandler> appEventHandler, const std::string& defaultFormat,
               const std::string& webHost)
    : m_configuration(readConfigurationKeys(boost::property_tree::ptree())),
      m_curlConfig(processCurlConfig()),
      m_requestFactory(std::make_shared<Http::CurlRequestFactory>(m_curlConfig)),
      m_appEventHandler(std::move(appEventHandler)),
      m_configurationFetcher(m_requestFactory),
      m_configUrl(configLocation),
      m_serverCriteria(options.serverSelectionCriteria()),
      m_options(&options),
      m_outputFormat(options.outputFormat(defaultFormat)),
      m_suiteContext(m_requestFactory, ""),
      m_webHost(webHost)
{
    buildConfigurationUrl();
    loadConfiguration();
}

Runner::~Runner() = default;

void Runner::buildConfigurationUrl()
{
    m_configUrl = Linkgauge::buildConfigurationUrl(m_configUrl, m_serverCriteria, m_options->overrides(),
                                                   HostDescription::collect(m_webHost));
}

bool Runner::retrieveConfiguration()
{
    return Linkgauge::retrieveConfiguration(m_configurationFetcher, m_configUrl, m_suiteContext,
                                            m_configuration, m_options->programName());
}

void Runner::loadConfiguration()
{
    // Without an event handler the fatal report ends the process here, before the dereference that
    // follows.
    if (!m_appEventHandler) {
        reportFatalError("ConfigurationError", "Could not retrieve or read configuration", "Configuration");
    }
    // The HTTP set-up is applied before the configuration request so that it already governs that
    // request.
    m_appEventHandler->configureHttp(m_curlConfig);
    const bool retrieved = retrieveConfiguration();
    m_outputter = makeOutputter(m_options, m_outputFormat, &m_configuration);
    // Once this returns, the context has at least one server and m_outputter is non-null;
    // selectServer and run rely on both without checking again.
    validateConfiguration(retrieved && m_outputter != nullptr);
    m_appEventHandler->onConfiguration(m_suiteContext, m_configuration, m_outputter, m_testResult);
}

void Runner::validateConfiguration(bool retrieved)
{
    if (!retrieved) {
        reportFatalError("ConfigurationError", "Could not retrieve or read configuration", "Configuration");
    }
    if (m_suiteContext.servers().empty()) {
        reportFatalError("NoServersException", "No servers defined", "Configuration");
    }
}

bool Runner::serverMatchesHost(const std::string& wanted, const std::string& candidate)
{
    // Unequal lengths fail at once, so "example.com." never matches "example.com". Equal lengths
    // compare per character after toupper, so "Example.COM" matches. The unsigned char cast keeps
    // toupper defined for bytes above 127.
    if (wanted.size() != candidate.size()) {
        return false;
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(wanted[i])) !=
            std::toupper(static_cast<unsigned char>(candidate[i]))) {
            return false;
        }
    }
    return true;
}

void Runner::selectServer()
{
    const std::vector<Server>& servers = m_suiteContext.servers();
    // front() is safe here because validateConfiguration already ended the process on an empty
    // list. This value remains the fallback when latency selection gives no server.
    Server chosen = servers.front();
    const bool byId = m_serverCriteria.id > 0;
    const bool byHost = !m_serverCriteria.host.empty();
    const bool byUrl = !m_serverCriteria.url.empty();

    if (byId || byHost || byUrl) {
        const Server* match = nullptr;
        for (const Server& server : servers) {
            // Only the strongest criterion given is tested: an id above 0 first, then the host,
            // then the url only when neither is set. With id 0 and both host and url set, the url
            // is ignored. The first server that matches is taken.
            if ((byId && m_serverCriteria.id == server.id) ||
                (!byId && byHost && serverMatchesHost(m_serverCriteria.host, server.host)) ||
                (!byId && !byHost && byUrl && serverMatchesHost(m_serverCriteria.url, server.url))) {
                match = &server;
                break;
            }
        }
        if (match == nullptr) {
            // Each fatal report ends the process, so the message names the criterion the loop
            // tested.
            if (byId) {
                reportFatalError("NoSpecifiedServerId", "Cannot find serverid in configuration",
                                 "Configuration");
            }
            if (byHost) {
                reportFatalError("NoSpecifiedHost", "Cannot find host in configuration", "Configuration");
            }
            reportFatalError("NoSpecifiedUrl", "Cannot find url in configuration", "Configuration");
        }
        chosen = *match;
        ServerSelectionResult selection;
        selection.servers.push_back(chosen);
        if (m_outputter) {
            // No ping was made for a named server, so the outputter is told latency 0.
            m_outputter->onSelectionHostEnd(chosen, 0);
            m_outputter->onSelectionEnd(chosen, 0);
        }
        m_suiteContext.setServerSelectionResult(selection);
        m_testResult.selection = selection;
        m_testResult.configLoad.selectionMethod = "ArgPref";
    } else {
        selectByLatency();
        m_testResult.selection = m_suiteContext.serverSelectionResult();
        m_testResult.configLoad.selectionMethod =
            latencyMethodName(m_suiteContext.config().serverSelection().latencyMethod, false);
        // An empty selection leaves the first configured server here; run() then ends the process
        // with "NoServers".
        if (!m_testResult.selection.servers.empty()) {
            chosen = m_testResult.selection.servers.front();
        }
    }

    m_suiteKind = chosen.url.empty() ? SuiteKind::Tcp : SuiteKind::Http;
    m_testResult.configLoad.serverId = chosen.id;
    m_testResult.configLoad.testMethod = m_suiteKind == SuiteKind::Http ? "http" : "tcp";
}

void Runner::selectByLatency()
{
    ServerSelection selection(&m_suiteContext, std::make_shared<ServerSelectionListener>(m_outputter));
    selection.run();
}

int Runner::run()
{
    if (std::string(m_options->programName()) == kProgramFlavour && m_outputFormat == kBannerFormat) {
        CLI::writeOutput("\n");
        CLI::writeOutput("   Linkgauge by Tavro\n");
        CLI::writeOutput("\n");
    }
    m_outputter->setResultId(m_configuration.resultGuid);
    TAVRO_LOG(LogLevel::Info, "Server count: %d", static_cast<int>(m_suiteContext.servers().size()));
    TAVRO_LOG(LogLevel::Info, "app.version: %s", CLI::versionLine().c_str());

    selectServer();

    const ServerSelectionResult& selection = m_suiteContext.serverSelectionResult();
    if (selection.servers.empty()) {
        reportFatalError("NoServers", "Failed to find a working test server.", "Server Selection");
    }
    const Server& server = selection.servers.front();
    TAVRO_LOG(LogLevel::Info, "server selected: %d", server.id);
    TAVRO_LOG(LogLevel::Info, "Server id: %d", server.id);
    TAVRO_LOG(LogLevel::Info, "Name: %s", server.name.c_str());
    TAVRO_LOG(LogLevel::Info, "Country: %s", server.country.c_str());
    TAVRO_LOG(LogLevel::Info, "Sponsor: %s", server.sponsor.c_str());
    // The first ping is passed when latency selection made one. A server named in the options has
    // none, so the outputter gets nullptr.
    m_outputter->onServerSelected(server, selection.pings.empty() ? nullptr : &selection.pings.front(),
                                  m_configuration.ispName);

    // A failing suite returns its status at once, with no upload and no final output.
    const int status = runSuite();
    if (status != 0) {
        return status;
    }
    ResultUploader uploader(&m_configuration, m_requestFactory, m_outputter);
    uploader.setWebHost(m_webHost);
    uploader.uploadResult(m_testResult);
    m_outputter->onTestCompleted(m_testResult);
    return 0;
}

int Runner::runSuite()
{
    m_testResult.supplementalData = m_options->supplementalData();
    return m_suiteKind == SuiteKind::Tcp ? runTCPTests() : runHTTPTests();
}

int Runner::runTCPTests()
{
    TAVRO_LOG(LogLevel::Info, "Running TCP test suite");
    if (TCPTest::run(m_outputter, m_suiteContext, &m_testResult, m_configuration.resultGuid, m_options) < 0) {
        TAVRO_LOG(LogLevel::Error, "runTCPTests(): failed");
        return 1;
    }
    return 0;
}

int Runner::runHTTPTests()
{
    TAVRO_LOG(LogLevel::Info, "Running HTTP test suite");
    // The threads flow runs only after the latency flow succeeds; either failure gives status 1.
    if (Http::CreateHTTPLatencyTestFlow(m_suiteContext, m_requestFactory, m_testResult) < 0) {
        TAVRO_LOG(LogLevel::Error, "CreateHTTPLatencyTestFlow(): failed");
        return 1;
    }
    if (Http::CreateHTTPThreadsFlow(m_suiteContext, m_requestFactory, m_testResult) < 0) {
        TAVRO_LOG(LogLevel::Error, "CreateHTTPThreadsFlow(): failed");
        return 1;
    }
    return 0;
}

ServerSelectionListener::ServerSelectionListener(std::shared_ptr<IEventListener> outputter)
    : m_outputter(std::move(outputter))
{
}

ServerSelectionListener::~ServerSelectionListener() = default;

void ServerSelectionListener::onHostEnd(const Server& server, std::int64_t latencyMicros)
{
    if (m_outputter) {
        m_outputter->onSelectionHostEnd(server, latencyMicros);
    }
}

void ServerSelectionListener::onHostFail(const Server& server, const Error& error)
{
    if (m_outputter) {
        m_outputter->onSelectionHostFail(server, error);
    }
}

void ServerSelectionListener::onSelectionStart(unsigned candidates)
{
    if (m_outputter) {
        m_outputter->onSelectionStart(candidates);
    }
}

void ServerSelectionListener::onSelectionEnd(SuiteContext& context)
{
    if (!m_outputter) {
        return;
    }
    const ServerSelectionResult& result = context.serverSelectionResult();
    if (result.servers.empty()) {
        return;
    }
    // The first ping's latency is multiplied by 1000, so 12.5 becomes 12500 microseconds; without
    // pings 0 is sent. Nothing is reported when the result holds no server.
    const std::int64_t latencyMicros =
        result.pings.empty() ? 0 : static_cast<std::int64_t>(result.pings.front().latency * 1000.0);
    m_outputter->onSelectionEnd(result.servers.front(), latencyMicros);
}

void ServerSelectionListener::onFailure(const ServerSelectionResult& /*result*/)
{
    reportFatalError("NoServers", "Failed to find a working test server.", "Server Selection");
}

}  // namespace Tavro::Linkgauge
