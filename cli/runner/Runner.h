#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "BuildSettings.h"
#include "cli/service/ConfigurationFetcher.h"
#include "cli/service/ConfigurationRecord.h"
#include "config/Server.h"
#include "config/SuiteContext.h"
#include "engine/IServerSelectionListener.h"
#include "http/CurlConfig.h"
#include "result/TestResult.h"

namespace Tavro::Http {
class IFactory;
}  // namespace Tavro::Http

namespace Tavro::Linkgauge {

class AppEventHandler;
class IEventListener;
class Options;

enum class SuiteKind : std::int32_t {
    Tcp = 0,
    Http = 1,
};

// The application's conductor. The constructor does everything before the test: HTTP client,
// configuration request and download, outputter, and the event handler's configuration step
// (the "--servers" listing and the privacy consent included). run() prints the banner, chooses the
// server, runs the TCP suite or the legacy HTTP test, uploads the result and prints it.
//
// Every failure that changes the exit status ends the process where it is met (fatal reports: 2);
// the Runner itself is then never destroyed. Main thread only.
class Runner {
public:
    // `webHost` is the host whose route names the device (the maker's by default).
    Runner(const std::string& configLocation, Options& options,
           std::shared_ptr<AppEventHandler> appEventHandler, const std::string& defaultFormat,
           const std::string& webHost = BuildSettings::kWebHost);
    virtual ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // 0 after a test with upload and final output; the suite's non-zero status otherwise.
    int run();

    // Same length and equal ignoring case.
    static bool serverMatchesHost(const std::string& wanted, const std::string& candidate);

    const Result::TestResult& testResult() const { return m_testResult; }
    SuiteKind suiteKind() const { return m_suiteKind; }

private:
    void buildConfigurationUrl();
    bool retrieveConfiguration();
    void loadConfiguration();
    void validateConfiguration(bool retrieved);
    void selectServer();
    void selectByLatency();
    int runSuite();
    int runTCPTests();
    int runHTTPTests();

    SuiteKind m_suiteKind = SuiteKind::Tcp;
    ConfigurationRecord m_configuration;
    // The process's libcurl set-up: never destroyed, because a request's thread may still be
    // cleaning up its connection after its response was delivered, and global clean-up under it
    // would pull the TLS state away.
    Http::CurlConfig& m_curlConfig;
    std::shared_ptr<Http::IFactory> m_requestFactory;
    std::shared_ptr<AppEventHandler> m_appEventHandler;
    ConfigurationFetcher m_configurationFetcher;
    std::string m_configUrl;
    Server m_serverCriteria;
    std::shared_ptr<IEventListener> m_outputter;
    Result::TestResult m_testResult;
    Options* m_options;
    std::string m_outputFormat;
    SuiteContext m_suiteContext;
    std::string m_webHost;
};

// The one libcurl set-up of the process, made on first use and never destroyed.
Http::CurlConfig& processCurlConfig();

// Carries the engine's server-selection events to the outputter. Called on the thread that runs
// the selection (the main thread); no lock of its own.
class ServerSelectionListener : public IServerSelectionListener {
public:
    explicit ServerSelectionListener(std::shared_ptr<IEventListener> outputter);
    ~ServerSelectionListener() override;

    void onHostEnd(const Server& server, std::int64_t latencyMicros) override;
    void onHostFail(const Server& server, const Error& error) override;
    void onSelectionStart(unsigned candidates) override;
    // The best server and its latency in microseconds.
    void onSelectionEnd(SuiteContext& context) override;
    // No candidate answered: fatal report "NoServers" (status 2).
    void onFailure(const ServerSelectionResult& result) override;

private:
    std::shared_ptr<IEventListener> m_outputter;
};

}  // namespace Tavro::Linkgauge
