#include "cli/runner/CLIAppEventHandler.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <istream>
#include <limits>

#include "cli/options/Options.h"
#include "cli/output/ConsoleOutput.h"
#include "cli/output/ControlCharacters.h"
#include "cli/service/ConfigurationRecord.h"
#include "cli/service/SettingsStorage.h"
#include "platform/host/Terminal.h"
#include "platform/process/ProcessEnd.h"

namespace Tavro::CLI {

namespace {

constexpr std::size_t kFrameWidth = 78;

constexpr const char* kQuestion = "Do you accept the message above? Type yes or no: ";
constexpr const char* kAccepted = "Thank you. Your acceptance has been recorded and the test continues.";
constexpr const char* kRefused = "The message was not accepted. linkgauge stops without testing.";

void writeError(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Enough for any answer; what someone pastes or pipes by mistake is not read on without end.
constexpr std::size_t kMaxAnswerBytes = 4096;

enum class AnswerLine { Read, TooLong, Ended };

// One line of at most kMaxAnswerBytes without its line end; a last line without one counts. Of a
// longer line no more than the bound is read.
AnswerLine readAnswerLine(std::istream& input, std::string& answer)
{
    answer.clear();
    for (;;) {
        const std::istream::int_type c = input.get();
        if (c == std::istream::traits_type::eof()) {
            return answer.empty() ? AnswerLine::Ended : AnswerLine::Read;
        }
        if (c == '\n') {
            return AnswerLine::Read;
        }
        if (answer.size() == kMaxAnswerBytes) {
            return AnswerLine::TooLong;
        }
        answer.push_back(static_cast<char>(c));
    }
}

bool isYes(const std::string& answer)
{
    std::string lower;
    for (char c : answer) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower == "yes" || lower == "y";
}

}  // namespace

CLIAppEventHandler::CLIAppEventHandler(const Linkgauge::Options& options)
    : AppEventHandler(options), m_input(&std::cin)
{
}

CLIAppEventHandler::~CLIAppEventHandler() = default;

void CLIAppEventHandler::onConfiguration(SuiteContext& context, Linkgauge::ConfigurationRecord& configuration,
                                         const std::shared_ptr<Linkgauge::IEventListener>& outputter,
                                         Result::TestResult& result)
{
    AppEventHandler::onConfiguration(context, configuration, outputter, result);
    if (!configuration.gdprMessage.empty() && configuration.gdprAcceptTimeoutDays > 0) {
        checkPrivacyConsent(configuration.gdprMessage, configuration.gdprAcceptTimeoutDays);
    }
}

void CLIAppEventHandler::checkPrivacyConsent(const std::string& message, std::int32_t days)
{
    // The process's store is taken only here and only when no other was set, so that a handler
    // given its own store never reads the user's home.
    SettingsStorage& store = m_store ? *m_store : *globalSettingsStorage();
    if (isPrivacyConsentDue(store, days)) {
        promptForAcceptance(message, "--accept-gdpr", m_options->acceptGdpr());
        recordPrivacyConsent(store);
    }
}

bool CLIAppEventHandler::isPrivacyConsentDue(SettingsStorage& store, std::int32_t days)
{
    if (days == 0) {
        return true;
    }
    const std::int64_t stamp = store.getInt64(kConsentTimeStampKey, 0);
    // In 64 bits: days * 86,400 overflows 32 bits past 24,855 days. A stamp so large that the sum
    // overflows lies beyond any "now".
    std::int64_t validUntil = 0;
    if (__builtin_add_overflow(stamp, static_cast<std::int64_t>(days) * kSecondsPerDay, &validUntil)) {
        return stamp < 0;
    }
    return nowSeconds() > validUntil;
}

void CLIAppEventHandler::recordPrivacyConsent(SettingsStorage& store)
{
    store.setInt64(kConsentTimeStampKey, nowSeconds());
}

void CLIAppEventHandler::refuse()
{
    writeError(std::string(kRefused) + "\n");
    endProcess(kConsentRefusedStatus);
}

void CLIAppEventHandler::promptForAcceptance(const std::string& message, const std::string& flagText,
                                             bool flagGiven)
{
    const std::string rule(kFrameWidth, '=');
    // The message comes from the configuration: its lines stay, nothing else may act on the terminal.
    writeError(rule + "\n\n" + replaceControlCharacters(message, "\t\n") + "\n\n" + rule + "\n\n");

    if (flagGiven) {
        writeError(std::string(kAccepted) + "\n\n");
        return;
    }
    // Asked only where someone sees it: an interactive process whose question goes to a terminal.
    // The answer comes from standard input, which may be a pipe ("echo yes | linkgauge").
    if (isInteractive() && stdoutIsTerminal()) {
        std::string answer;
        while (answer.empty()) {
            writeOutput(kQuestion);
            // An overlong line is no answer, and the end of the input leaves none to come.
            if (readAnswerLine(*m_input, answer) != AnswerLine::Read) {
                refuse();
            }
        }
        if (!isYes(answer)) {
            refuse();
        }
        writeError(std::string(kAccepted) + "\n\n");
        return;
    }

    writeError("To accept the message please run linkgauge interactively or use the following: \n\n    ");
    writeError(std::string(m_options->programName()) + " " + flagText + "\n");
    endProcess(kConsentRefusedStatus);
}

}  // namespace Tavro::CLI
