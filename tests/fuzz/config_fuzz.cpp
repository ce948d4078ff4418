// Loading a configuration document into the engine context: any text ends in true or false
// without a crash or an escaping exception; a failed load leaves the configuration and the server
// list as they were; a successful one keeps the servers already known, and the same document
// always gives the same configuration.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "config/SuiteContext.h"
#include "support/SuiteDump.h"

using Linkgauge::Fuzz::check;
using Tavro::Config::Testing::dumpServer;
using Tavro::Config::Testing::dumpSuite;

namespace {

// Compared as texts: a NaN from the document is never equal to itself as a number, and texts from
// the document need not be UTF-8 (the dump replaces what is not).
std::string text(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string serversText(const Tavro::SuiteContext& context, std::size_t count)
{
    nlohmann::json servers = nlohmann::json::array();
    for (std::size_t i = 0; i < count && i < context.servers().size(); ++i) {
        servers.push_back(dumpServer(context.servers()[i]));
    }
    return text(servers);
}

const char* const kPrevious =
    R"({"suite": {"global": {"engine": {"threadCount": 4}}, "testStage": {"latency": {"pingCount": 9}}},
        "servers": [{"id": 1, "host": "192.0.2.1:8080", "name": "first"}]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Linkgauge::Fuzz::silenceEngineLog();
    const std::string document(reinterpret_cast<const char*>(data), size);

    Tavro::SuiteContext context(nullptr, kPrevious);
    check(context.isEngineConfigLoaded(), "the previous document does not load");
    // The same before every input: taken once.
    static const std::string configBefore = text(dumpSuite(context.m_config));
    static const std::size_t serverCount = context.servers().size();
    static const std::string serversBefore = serversText(context, serverCount);

    const bool loaded = context.loadEngineConfig(document);
    check(loaded == context.isEngineConfigLoaded(), "the loaded flag differs from the result");
    check(serversText(context, serverCount) == serversBefore, "a load changed the servers already known");
    if (!loaded) {
        check(text(dumpSuite(context.m_config)) == configBefore, "a failed load changed the configuration");
        check(context.servers().size() == serverCount, "a failed load added servers");
        return 0;
    }

    Tavro::SuiteContext again(nullptr, "");
    check(again.loadEngineConfig(document), "the same document loads once and fails once");
    check(text(dumpSuite(again.m_config)) == text(dumpSuite(context.m_config)),
          "the same document gives two configurations");
    return 0;
}
