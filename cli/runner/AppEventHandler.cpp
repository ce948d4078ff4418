/*
 * Bridges the options and the engine. The constructor captures the bind choice and a real clock,
 * and configureHttp applies the bind and CA path to the HTTP client. onConfiguration either lists
 * servers and ends, or pushes the bind choice, duration, shortened transfer stages and update rate
 * into the suite, and copies thread counts, ISP, key and retrieval time into the result.
 * nowSeconds reads the replaceable clock, so stamps can be fixed.
 */
#include "cli/runner/AppEventHandler.h"

#include <cstdio>
#include <cstdlib>

#include "cli/options/Options.h"
#include "cli/output/ConsoleOutput.h"
#include "cli/output/IEventListener.h"
#include "cli/service/ConfigurationRecord.h"
#include "config/StageType.h"
#include "config/SuiteContext.h"
#include "http/CurlConfig.h"
#include "platform/process/ProcessEnd.h"
#include "platform/time/PosixSystemClock.h"
#include "result/TestResult.h"

namespace Tavro::Linkgauge {

namespace {

// "--shorten-transfers" keeps a tenth of each transfer.
constexpr std::uint16_t kShortenDivisor = 10;

}  // namespace

AppEventHandler::AppEventHandler(const Options& options)
    : m_options(&options), m_bindSpec(options.bindSpec()), m_clock(std::make_shared<Posix::SystemClock>())
{
}

AppEventHandler::~AppEventHandler() = default;

void AppEventHandler::setClock(std::shared_ptr<ISystemClock> clock)
{
    m_clock = std::move(clock);
}

std::int64_t AppEventHandler::nowSeconds() const
{
    // Integer division drops the fraction: 2,999,999 microseconds gives 2 seconds.
    return m_clock->wallClockMicros() / 1'000'000;
}

void AppEventHandler::configureHttp(Http::CurlConfig& curlConfig)
{
    curlConfig.setInterface(m_bindSpec);
    curlConfig.setCaCertificatePath(m_options->caCertificate());
}

void AppEventHandler::onConfiguration(SuiteContext& context, ConfigurationRecord& configuration,
                                      const std::shared_ptr<IEventListener>& outputter,
                                      Result::TestResult& result)
{
    if (m_options->listServers()) {
        // With no outputter the list is not printed, yet the process still ends with status 0.
        if (outputter) {
            outputter->onServerList(context.servers());
        }
        endProcess(0);
    }

    Config::Suite& suite = context.config();
    suite.setBindSpec(m_bindSpec);
    if (outputter) {
        // Taken from the engine-wide duration, not from the individual stages shortened below.
        outputter->setTestDuration(suite.engine().testDurationSeconds);
    }

    result.configLoad.downloadStartConns = suite.engine().threadCount;
    result.configLoad.uploadStartConns = suite.engine().threadCount;
    result.configLoad.isp = configuration.ispName;
    result.configLoad.configurationKey = configuration.customerName;
    result.configLoad.retrievedAt = nowSeconds();
    result.uploadMeasureMethod = suite.clientPrimaryMeasureMethod(StageType::Upload);

    if (m_options->shortenTransfers()) {
        // The stages are copied, edited and written back with setStages, since the loop changes a
        // copy. Integer division: 15 seconds becomes 1, and 9 seconds becomes 0.
        std::vector<Config::Stage> stages = suite.stages();
        for (Config::Stage& stage : stages) {
            if (stage.type == StageType::Download || stage.type == StageType::Upload) {
                stage.testDurationSeconds =
                    static_cast<std::uint16_t>(stage.testDurationSeconds / kShortenDivisor);
            }
        }
        suite.setStages(stages);
    }
    // The narrowing cast keeps only the low 8 bits, so 300 becomes 44.
    suite.setUpdatesPerSecond(static_cast<std::uint8_t>(m_options->progressUpdatesPerSecond()));
}

}  // namespace Tavro::Linkgauge
