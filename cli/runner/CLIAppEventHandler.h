#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "cli/runner/AppEventHandler.h"

namespace Tavro::CLI {

class SettingsStorage;

// Exit status when the privacy message is not accepted (refused, no terminal to ask, or the input
// ended at the question).
inline constexpr int kConsentRefusedStatus = 1;
inline constexpr const char* kConsentTimeStampKey = "Settings.GDPRTimeStamp";
inline constexpr std::int64_t kSecondsPerDay = 86'400;

// The command line's handler: the generic configuration step, then the privacy consent. When the
// configuration carries a consent message and an interval, the user accepts the message once per
// interval, at a terminal or with "--accept-gdpr"; the acceptance time goes into the settings file.
class CLIAppEventHandler : public Linkgauge::AppEventHandler {
public:
    explicit CLIAppEventHandler(const Linkgauge::Options& options);
    ~CLIAppEventHandler() override;

    void onConfiguration(SuiteContext& context, Linkgauge::ConfigurationRecord& configuration,
                         const std::shared_ptr<Linkgauge::IEventListener>& outputter,
                         Result::TestResult& result) override;

    // Asks (and records) when the consent is due in the process's settings store.
    void checkPrivacyConsent(const std::string& message, std::int32_t days);
    // Shows the framed message and returns once it is accepted; otherwise ends the process with
    // status 1. The question is asked only when the process is interactive and standard output is
    // a terminal; the answer is read from standard input, a terminal or not. The flag answers it
    // without asking.
    void promptForAcceptance(const std::string& message, const std::string& flagText, bool flagGiven);
    // Due when days is 0, or when the stored stamp plus days (in 64 bits) lies in the past.
    bool isPrivacyConsentDue(SettingsStorage& store, std::int32_t days);
    void recordPrivacyConsent(SettingsStorage& store);

    // Where the answers come from (standard input by default).
    void setInput(std::istream& input) { m_input = &input; }
    // The settings store consent is kept in (the process's by default, taken when first needed).
    void setSettingsStorage(std::shared_ptr<SettingsStorage> store) { m_store = std::move(store); }

private:
    [[noreturn]] static void refuse();

    std::istream* m_input;
    std::shared_ptr<SettingsStorage> m_store;
};

}  // namespace Tavro::CLI
