#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/output/ControlCharacters.h"
#include "cli/output/NanoOutputter.h"
#include "cli/output/OutputterFactory.h"
#include "cli/output/OutputterTestSupport.h"
#include "cli/output/PersistingOutputter.h"
#include "cli/service/ConfigurationRecord.h"
#include "platform/errors/Error.h"
#include "result/TestResult.h"

// Texts from servers, the configuration and the result service never act on the terminal that
// shows them, nor on the program that reads a CSV or TSV file.
namespace Tavro::Linkgauge {
namespace {

using namespace ::Linkgauge::CliTest;

TEST(ControlCharacters, EachControlBecomesAQuestionMarkAndOtherTextStays)
{
    struct Case {
        std::string text;
        std::string keep;
        std::string expected;
    };
    const Case cases[] = {
        {"\x1b]0;owned\x07Name", "", "?]0;owned?Name"},          // retitles the terminal
        {"\x1b[2JName", "", "?[2JName"},                         // clears it
        {"\x1b]52;c;SGVsbG8=\x1b\\", "", "?]52;c;SGVsbG8=?\\"},  // writes the clipboard
        {std::string("a\0b\x7f"
                     "c",
                     5),
         "", "a?b?c"},  // NUL and DEL
        {"\xc2\x9b"
         "2J \xc2\x80\xc2\x9f",
         "", "?2J ??"},  // C1 in UTF-8: CSI and the range ends
        {"\xc2\xa0 Z\xc3\xbcrich \xe2\x82\xac \xc2", "",
         "\xc2\xa0 Z\xc3\xbcrich \xe2\x82\xac \xc2"},  // UTF-8 stays
        {"a\tb\nc\rd", "", "a?b?c?d"},
        {"a\tb\nc\rd", "\t\n", "a\tb\nc?d"},  // what the caller's format carries
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CLI::replaceControlCharacters(c.text, c.keep), c.expected)
            << ::testing::PrintToString(c.text);
    }
}

class HostileTextTest : public OutputterTest {
protected:
    // Everything an outputter prints that came from outside, each text carrying escape sequences.
    Console run(const std::string& format)
    {
        std::shared_ptr<IEventListener> outputter =
            makeOutputter(parse({"--format=" + format, "--selection-details"}), "human-readable", &m_config);
        if (auto persisting = std::dynamic_pointer_cast<PersistingOutputter>(outputter)) {
            persisting->setClock(m_clock);
        } else if (auto legacy = std::dynamic_pointer_cast<NanoOutputter>(outputter)) {
            legacy->setClock(m_clock);
        }
        m_config.shareUrlEnabled = true;
        const Server hostile = server(7, "Sponsor\x1b]0;owned\x07\tname",
                                      "Name\x1b[2J\xc2\x9b"
                                      "2J",
                                      "C\x1b[1m");
        return capture([&] {
            outputter->onServerList({hostile});
            outputter->onSelectionStart(1);
            outputter->onSelectionHostEnd(hostile, 12'000);
            outputter->onSelectionHostFail(hostile, Error());
            outputter->onServerSelected(hostile, nullptr, "ISP\x1b]52;c;SGVsbG8=\x07");
            TAVRO_LOG(LogLevel::Error, "%s", "server says \x1b]0;owned\x07");
            outputter->onStageCompleted(latencyReading(12'000, 1'500, latencyStats(12, 1.5, 10, 20)));
            outputter->onResultSaved("id", "https://share.test/r/1\x1b[2J");
            outputter->onTestCompleted(Result::TestResult());
        });
    }

    ConfigurationRecord m_config;
};

TEST_F(HostileTextTest, NoFormatForTheConsoleOrForTablesPassesAControlSequenceOn)
{
    for (const char* format : {"human-readable", "legacy", "csv", "tsv"}) {
        SCOPED_TRACE(format);
        const Console console = run(format);
        for (const std::string& stream : {console.out, console.err}) {
            EXPECT_EQ(stream.find('\x1b'), std::string::npos) << stream;
            EXPECT_EQ(stream.find('\x07'), std::string::npos) << stream;
            EXPECT_EQ(stream.find("\xc2\x9b"), std::string::npos) << stream;
        }
        // The texts are still there, only their controls replaced.
        EXPECT_NE(console.out.find("Name?[2J?2J"), std::string::npos) << console.out;
        EXPECT_NE(console.err.find("server says ?]0;owned?"), std::string::npos) << console.err;
    }
    // A quoted CSV field carries a tab as it is.
    EXPECT_NE(run("csv").out.find("\"Sponsor?]0;owned?\tname\""), std::string::npos);
}

}  // namespace
}  // namespace Tavro::Linkgauge
