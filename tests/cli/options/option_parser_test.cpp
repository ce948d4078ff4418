/*
 * Tests the option parser's C-style interface directly. It covers a table of records with kind,
 * names, target and help; a parse that reports each matched option through a callback and each
 * failure through an error hook; the leftover arguments; reset; and the help printer. ParserRun
 * builds a small table that resembles the program's and drives one parse per instance. It records
 * each callback as name or name=argument, and it captures error text by sending the parser's
 * messages to a memory stream.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options/OptionParser.h"

namespace Tavro::CLI {
namespace {

// Runs the parser over a small table; records every callback and captures the error messages.
class ParserRun {
public:
    ParserRun()
    {
        // The records for "serverid" and "dryRun" have no help text, and the help test shows they
        // are left out of the listing. "serverid" stores into the same target as "server-id". The
        // record with short name -1 ends the table.
        m_table = {
            {0, OptionKind::Integer, "serverid", &m_serverId, nullptr, 1},
            {0, OptionKind::Flag, "servers", nullptr, "List nearest servers", 2},
            {'s', OptionKind::Integer, "server-id", &m_serverId, "Server id", 3},
            {'p', OptionKind::YesNo, "progress", &m_progress, "Progress bar", 4},
            {'P', OptionKind::Integer, "precision", &m_precision, "Decimals", 5},
            {'f', OptionKind::String, "format", &m_format, "Output format", 6},
            {0, OptionKind::Integer, "progress-update-interval", &m_interval, "Interval", 7},
            {'u', OptionKind::String | OptionKindFlag::OptionalArgument, "unit", &m_unit, "Unit", 8},
            {0, OptionKind::Flag, "selection-details", nullptr, "Details", 9},
            {'v', OptionKind::Flag, nullptr, nullptr, "Verbosity", 10},
            {0, OptionKind::Flag, "dryRun", nullptr, nullptr, 11},
            {-1, 0, nullptr, nullptr, nullptr, 57005},
        };
    }

    // Answer of the callback: store when the record has a target, as the program's options do.
    static constexpr int kStoreWhenTargeted = 100;

    // Parses "prog" followed by the arguments; the callback answers `answer` for every option.
    int parse(std::vector<std::string> arguments, int answer = kStoreWhenTargeted, std::int32_t flags = 0)
    {
        // The callbacks are plain function pointers without user data, so they reach the current
        // run through this static. Only one run can parse at a time.
        s_current = this;
        m_answer = answer;
        m_arguments = std::move(arguments);
        // The program name goes first, and the parser keeps it as the first leftover argument.
        m_arguments.insert(m_arguments.begin(), "prog");
        m_argv.clear();
        for (auto& argument : m_arguments) {
            m_argv.push_back(argument.data());
        }
        m_argv.push_back(nullptr);

        OptionParser* parser = nullptr;
        // m_argv and m_table are members, so they live as long as m_parser, which only the
        // destructor frees.
        EXPECT_EQ(optionParserCreate(&parser, flags, static_cast<int>(m_arguments.size()), m_argv.data(),
                                     m_table.data(), &ParserRun::onOption, &ParserRun::onError),
                  0);
        int restCount = 0;
        char** rest = nullptr;
        const int result = optionParserParse(parser, &restCount, &rest);
        m_rest.assign(rest, rest + restCount);
        // The leftover list is null-terminated like argv.
        EXPECT_EQ(rest[restCount], nullptr);
        m_parser = parser;
        return result;
    }

    ~ParserRun()
    {
        if (m_parser != nullptr) {
            optionParserFree(m_parser);
        }
    }

    std::vector<std::string> m_calls;
    std::string m_errors;
    std::vector<std::string> m_rest;
    std::int32_t m_serverId = -1;
    std::int32_t m_progress = -1;
    std::int32_t m_precision = 2;
    std::int32_t m_interval = 0;
    const char* m_format = nullptr;
    const char* m_unit = nullptr;
    std::vector<OptionRecord> m_table;
    OptionParser* m_parser = nullptr;

private:
    static int onOption(OptionParser*, const OptionRecord* record, const char* argument)
    {
        // Options without a long name, such as -v, are recorded by their letter.
        std::string call =
            record->longName != nullptr ? record->longName : std::string(1, char(record->shortName));
        call += argument != nullptr ? "=" + std::string(argument) : "";
        s_current->m_calls.push_back(call);
        // Answer 1 makes the parser store the argument in the target, and 0 leaves the target
        // alone. A record without a target gets 0, because answering 1 there is an internal error.
        if (s_current->m_answer == kStoreWhenTargeted) {
            return record->target != nullptr ? 1 : 0;
        }
        // A negative answer is a failure. -1 stops parsing without a message, and any other code
        // is reported with its number.
        return s_current->m_answer;
    }

    static int onError(OptionParser* parser, const OptionRecord* record, int code, std::FILE* stream)
    {
        // The parser hands over stderr. Printing into a memory stream instead keeps the message
        // for comparison.
        EXPECT_EQ(stream, stderr);
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* memory = open_memstream(&text, &size);
        // The printer's result goes back to the parser unchanged.
        const int result = optionParserPrintError(parser, record, code, memory);
        std::fclose(memory);
        s_current->m_errors += text;
        std::free(text);
        return result;
    }

    static inline ParserRun* s_current = nullptr;
    int m_answer = kStoreWhenTargeted;
    std::vector<std::string> m_arguments;
    std::vector<char*> m_argv;
};

struct ParseCase {
    std::vector<std::string> arguments;
    std::vector<std::string> calls;  // option name, "=" and the argument when there is one
    int result;
    std::string errors;
};

TEST(OptionParser, MatchesArgumentsAndReportsEachFailureWithTheOptionAsWritten)
{
    // Each row lists the callbacks in order and the parse result. A result of -1 comes with one
    // message that names the option as typed. A String option takes the next word even if it
    // starts with '-', as "-f -" shows, while an Integer option takes it only when it is a number,
    // so "abc" and "-1" count as missing. A YesNo callback runs before its value is checked, which
    // is why "maybe" is both recorded and refused.
    const std::vector<ParseCase> cases = {
        // Long names ignore case; an exact name wins over names it abbreviates.
        {{"--SERVER-ID", "5"}, {"server-id=5"}, 0, ""},
        {{"--servers"}, {"servers"}, 0, ""},
        {{"--server", "5"}, {}, -1, "prog: Ambiguous option: --server\n"},
        // Abbreviations: a unique prefix, word by word, or the capitals of a name.
        {{"--sel"}, {"selection-details"}, 0, ""},
        {{"--pro-upd=200"}, {"progress-update-interval=200"}, 0, ""},
        {{"--pro"}, {}, -1, "prog: Ambiguous option: --pro\n"},
        {{"--r"}, {"dryRun"}, 0, ""},
        {{"--nothing"}, {}, -1, "prog: Unrecognized option: --nothing\n"},
        // Arguments of long options: inline, or the next argument when the kind takes it.
        {{"--format", "json"}, {"format=json"}, 0, ""},
        {{"--precision", "12"}, {"precision=12"}, 0, ""},
        {{"--precision", "abc"}, {}, -1, "prog: Missing argument for option: --precision\n"},
        {{"--precision"}, {}, -1, "prog: Missing argument for option: --precision\n"},
        {{"--precision", "-1"}, {}, -1, "prog: Missing argument for option: --precision\n"},
        {{"--unit"}, {"unit"}, 0, ""},
        {{"--progress", "no"}, {"progress=no"}, 0, ""},
        {{"--progress=maybe"},
         {"progress=maybe"},
         -1,
         "prog: Invalid argument for option: --progress=maybe\n"},
        {{"--selection-details=x"}, {"selection-details"}, 0, ""},
        // Prefixes.
        {{"--disable-progress"}, {"progress=false"}, 0, ""},
        {{"--enable-progress"}, {"progress=true"}, 0, ""},
        {{"--enable-format"}, {}, -1, "prog: Invalid argument for option: --enable-format\n"},
        {{"--with-format"}, {"format=yes"}, 0, ""},
        {{"--without-progress"}, {"progress=no"}, 0, ""},
        {{"--without-progress=1"}, {}, -1, "prog: Invalid argument for option: --without-progress=1\n"},
        // Short options and clusters.
        {{"-vvv"}, {"v", "v", "v"}, 0, ""},
        {{"-P3"}, {"precision=3"}, 0, ""},
        {{"-vP", "4"}, {"v", "precision=4"}, 0, ""},
        {{"-P", "-1"}, {}, -1, "prog: Missing argument for option: -P\n"},
        {{"-Pabc"}, {}, -1, "prog: Missing argument for option: -P\n"},
        {{"-f", "-"}, {"format=-"}, 0, ""},
        {{"-u"}, {"unit"}, 0, ""},
        {{"-pno"}, {"progress=no"}, 0, ""},
        {{"-vx"}, {"v"}, -1, "prog: Unrecognized option: -x\n"},
        // Plain arguments are collected and parsing goes on.
        {{"a", "-v", "-", "b"}, {"v"}, 0, ""},
        {{"--", "-v", "--format"}, {}, 0, ""},
    };
    // Each row gets a fresh ParserRun, so targets, calls and errors start from their initial
    // values.
    for (const ParseCase& c : cases) {
        std::string line;
        for (const auto& argument : c.arguments) {
            line += argument + " ";
        }
        SCOPED_TRACE(line);
        ParserRun run;
        EXPECT_EQ(run.parse(c.arguments), c.result);
        EXPECT_EQ(run.m_calls, c.calls);
        EXPECT_EQ(run.m_errors, c.errors);
    }
}

TEST(OptionParser, CollectsTheProgramNameAndEveryNonOptionArgument)
{
    ParserRun run;
    // Options and "--" are consumed. Everything after "--" counts as plain, even "-P" and "--zzz".
    EXPECT_EQ(run.parse({"a", "-v", "-", "--format=x", "b", "--", "-P", "--zzz"}), 0);
    EXPECT_EQ(run.m_rest, (std::vector<std::string>{"prog", "a", "-", "b", "-P", "--zzz"}));

    // Reset returns to just past the program name, with only the program name left in rest.
    optionParserReset(run.m_parser);
    EXPECT_EQ(run.m_parser->index, 1);
    EXPECT_EQ(run.m_parser->restCount, 1);
    EXPECT_EQ(run.m_parser->rest, (std::vector<char*>{run.m_parser->rest[0], nullptr}));
}

TEST(OptionParser, StoresArgumentsOnlyWhenTheCallbackAsks)
{
    {
        ParserRun run;
        // A bare --progress stores 1, just like a yes.
        EXPECT_EQ(run.parse({"-P7", "-s", "12", "--format", "csv", "--progress"}), 0);
        EXPECT_EQ(run.m_precision, 7);
        EXPECT_EQ(run.m_serverId, 12);
        EXPECT_STREQ(run.m_format, "csv");
        EXPECT_EQ(run.m_progress, 1);
    }
    {
        ParserRun run;
        // With answer 0, every target keeps the value it was given in ParserRun.
        EXPECT_EQ(run.parse({"-P7", "--format", "csv", "--progress"}, 0), 0);
        EXPECT_EQ(run.m_precision, 2);
        EXPECT_EQ(run.m_format, nullptr);
        EXPECT_EQ(run.m_progress, -1);
    }
    struct YesNoCase {
        const char* argument;
        std::int32_t stored;
    };
    // An empty value counts as yes, like the bare flag. Matching ignores case.
    for (const YesNoCase& c :
         {YesNoCase{"YES", 1}, {"On", 1}, {"true", 1}, {"", 1}, {"No", 0}, {"off", 0}, {"FALSE", 0}}) {
        SCOPED_TRACE(c.argument);
        ParserRun run;
        EXPECT_EQ(run.parse({std::string("--progress=") + c.argument}), 0);
        EXPECT_EQ(run.m_progress, c.stored);
    }
}

TEST(OptionParser, IntegerWithoutArgumentCountsAndOutOfRangeNumbersAreClamped)
{
    ParserRun run;
    // Row 3 becomes -c, an Integer with an optional argument that stores into m_precision like -P.
    // The three counts are then overwritten by 99999999999, which does not fit in 32 bits and is
    // clamped to INT32_MAX.
    run.m_table[3] = {
        'c', OptionKind::Integer | OptionKindFlag::OptionalArgument, "count", &run.m_precision, "", 4};
    EXPECT_EQ(run.parse({"-ccc", "--precision=99999999999"}), 0);
    EXPECT_EQ(run.m_precision, INT32_MAX);

    ParserRun counter;
    // Each occurrence without an argument adds one to the target: the initial 2 plus three
    // occurrences gives 5.
    counter.m_table[3] = {
        'c', OptionKind::Integer | OptionKindFlag::OptionalArgument, "count", &counter.m_precision, "", 4};
    EXPECT_EQ(counter.parse({"-c", "-c", "--count"}), 0);
    EXPECT_EQ(counter.m_precision, 5);
}

TEST(OptionParser, CopyStringKeepsItsOwnTextAndMissingTargetIsAnInternalError)
{
    ParserRun run;
    // With CopyString, the parser keeps its own copy of the text in copies, and the target points
    // at that copy.
    run.m_table[5].kind |= OptionKindFlag::CopyString;
    EXPECT_EQ(run.parse({"--format=csv"}), 0);
    ASSERT_NE(run.m_format, nullptr);
    EXPECT_STREQ(run.m_format, "csv");
    EXPECT_EQ(run.m_parser->copies.size(), 1u);
    EXPECT_EQ(run.m_format, run.m_parser->copies[0]);

    ParserRun noTarget;
    // Answer 1 for a Flag with no target leaves nothing to store into, and the parser reports this
    // as an internal error.
    EXPECT_EQ(noTarget.parse({"--servers"}, 1), -1);
    EXPECT_EQ(noTarget.m_errors, "prog: Internal error parsing option: --servers\n");
}

TEST(OptionParser, NegativeCallbackResultIsReportedWithItsCode)
{
    ParserRun run;
    EXPECT_EQ(run.parse({"-v"}, -9), -1);
    EXPECT_EQ(run.m_errors, "prog: Internal options parsing error: #-9\n");

    ParserRun quiet;
    EXPECT_EQ(quiet.parse({"-v", "-v"}, -1), 0);  // code -1 prints nothing, and parsing stops
    EXPECT_EQ(quiet.m_calls.size(), 1u);
    EXPECT_EQ(quiet.m_errors, "");
}

TEST(OptionParser, HelpListsEntriesWithHelpFromColumn36)
{
    ParserRun run;
    run.m_table[2].help = "Server id\nsecond line";
    run.m_table[6].longName = "a-very-long-option-name-beyond-the-column";
    // With ShowDefaults, the help adds a target's value when it prints. format shows "csv" because
    // this parse just stored it, while progress and unit show none.
    run.parse({"--format=csv"}, ParserRun::kStoreWhenTargeted, OptionParserFlag::ShowDefaults);
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* memory = open_memstream(&text, &size);
    EXPECT_EQ(optionParserPrintHelp(run.m_parser, memory), 0);
    std::fclose(memory);
    const std::string help(text, size);
    std::free(text);

    // Help starts at column 36. A name that reaches past the column is followed directly by its
    // help, with no space. Later lines of a help text are indented to the column, and the default
    // goes after the last line.
    const std::string column36(36, ' ');
    EXPECT_EQ(help,
              "      --servers                     List nearest servers\n"
              "  -s, --server-id=#                 Server id\n" +
                  column36 + "second line (Default: -1)\n" +
                  "  -p, --progress=yes|no             Progress bar\n"
                  "  -P, --precision=#                 Decimals (Default: 2)\n"
                  "  -f, --format=ARG                  Output format (Default: \"csv\")\n"
                  "      --a-very-long-option-name-beyond-the-column=#Interval\n"
                  "  -u, --unit[=ARG]                  Unit\n"
                  "      --selection-details           Details\n"
                  "  -v                                Verbosity\n");
}

}  // namespace
}  // namespace Tavro::CLI
