/*
 * Parses argv against a caller-owned table of OptionRecord entries that ends with a shortName of
 * -1. optionParserParse walks the arguments using index and clusterPos. It sends "--" words to
 * parseLong, sends "-" words letter by letter to parseShort, and collects all other words into
 * rest. Both parsers find a record, pick its argument and hand it to deliver, which calls the
 * option callback and, on a positive result, lets store write the target. Every failure goes
 * through reportError, whose result is held in a Stop and ends the loop; the parser owns the
 * strings in rest and copies until optionParserFree.
 */
#include "cli/options/OptionParser.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace Tavro::CLI {

namespace {

// optionParserPrintHelp starts each help text at this column; an option column already this wide
// gets no padding at all.
constexpr std::size_t kHelpColumn = 36;

// The result that ends a parse; empty while parsing goes on.
using Stop = std::optional<int>;

// The table carries no length, so every walk over it stops only at the record whose shortName is
// -1, and each table must end with one.
bool endOfTable(const OptionRecord* record)
{
    return record->shortName == -1;
}

// Masks off the OptionKindFlag bits and any other bit above 0xff, so only the kind value itself is
// compared.
std::uint32_t kindOf(const OptionRecord* record)
{
    return record->kind & OptionKindFlag::KindMask;
}

bool takesOptionalArgument(const OptionRecord* record)
{
    return (record->kind & OptionKindFlag::OptionalArgument) != 0;
}

// Both helpers cast to unsigned char first, since the <cctype> functions accept only unsigned char
// values or EOF, and a plain char above 127 would be negative.
char lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool isDigit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// A strdup failure becomes std::bad_alloc, which optionParserCreate turns into ENOMEM and
// optionParserParse turns into an Internal error.
char* copyText(const char* text)
{
    char* copy = ::strdup(text);
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    return copy;
}

// Word by word: at each "-" of the given name the entry skips to its own next "-".
bool matchesWordWise(std::string_view given, std::string_view entry)
{
    // j walks the entry while each given character is compared without regard to case. For
    // example, with "pro-upd" against "progress-update-interval", p, r and o match entry[0..2]. At
    // the '-', j jumps from 3 to the '-' at 8, which matches. Then u, p and d match entry[9..11],
    // so the call returns true. A given name longer than the entry fails once j runs out.
    std::size_t j = 0;
    for (char c : given) {
        if (c == '-') {
            while (j < entry.size() && entry[j] != '-') {
                ++j;
            }
        }
        if (j >= entry.size() || lower(c) != lower(entry[j])) {
            return false;
        }
        ++j;
    }
    return true;
}

// By initials: the given characters are compared with the entry's capitals and digits in turn.
bool matchesInitials(std::string_view given, std::string_view entry)
{
    // Each step skips the entry's lowercase letters and dashes and compares with its next other
    // character, so an entry made only of lowercase words matches no non-empty name here.
    std::size_t j = 0;
    for (char c : given) {
        while (j < entry.size() && (std::islower(static_cast<unsigned char>(entry[j])) || entry[j] == '-')) {
            ++j;
        }
        if (j >= entry.size() || lower(c) != lower(entry[j])) {
            return false;
        }
        ++j;
    }
    return true;
}

// atoi without its undefined behaviour: out-of-range values are clamped to int32.
std::int32_t toInt32(const char* text)
{
    // Without an end pointer, leading non-numeric text gives 0 ("abc" gives 0) and trailing text
    // is ignored ("12x" gives 12); strtol's LONG_MAX or LONG_MIN on overflow is clamped like any
    // other value.
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<std::int32_t>(value);
}

bool equalsIgnoringCase(const char* a, const char* b)
{
    return ::strcasecmp(a, b) == 0;
}

// rest always ends with a null: the new copy takes that slot and a fresh null is appended, so
// rest.data() stays a null-terminated array and restCount counts the entries before the null.
void addRest(OptionParser* parser, const char* argument)
{
    parser->rest.back() = copyText(argument);  // the slot of the terminating null
    parser->rest.push_back(nullptr);
    ++parser->restCount;
}

// NoErrorStream only withholds the stream; the callback still runs, and the default one then
// prints nothing and returns -1. The callback's value is wrapped in a Stop, so even 0 ends the
// parse.
int reportError(OptionParser* parser, const OptionRecord* record, int code)
{
    std::FILE* stream = (parser->flags & OptionParserFlag::NoErrorStream) != 0 ? nullptr : stderr;
    OptionErrorCallback callback =
        parser->errorCallback != nullptr ? parser->errorCallback : optionParserPrintError;
    return callback(parser, record, code, stream);
}

Stop store(OptionParser* parser, const OptionRecord* record, const char* argument)
{
    // Reached only after the callback returned a positive value and the record has a target; what
    // gets written depends on the masked kind.
    switch (kindOf(record)) {
        case OptionKind::Integer: {
            auto* target = static_cast<std::int32_t*>(record->target);
            if (argument != nullptr && *argument != '\0') {
                *target = toInt32(argument);
            } else {
                // An Integer given no argument or an empty one counts up instead, so each
                // repetition of the option raises the target by one.
                ++*target;  // a counter
            }
            return std::nullopt;
        }
        case OptionKind::String: {
            auto* target = static_cast<const char**>(record->target);
            // Without CopyString the target keeps the pointer as given, which usually points into
            // argv; with it, the copy lives in copies until optionParserFree.
            if (argument != nullptr && (record->kind & OptionKindFlag::CopyString) != 0) {
                parser->copies.push_back(copyText(argument));
                *target = parser->copies.back();
            } else {
                *target = argument;
            }
            return std::nullopt;
        }
        case OptionKind::YesNo: {
            auto* target = static_cast<std::int32_t*>(record->target);
            // A missing or empty argument means yes, which a bare YesNo option or an enable-
            // prefix relies on. The words are compared without regard to case, so "YES" and "Off"
            // are accepted and "maybe" is an InvalidArgument error.
            if (argument == nullptr || *argument == '\0' || equalsIgnoringCase(argument, "true") ||
                equalsIgnoringCase(argument, "yes") || equalsIgnoringCase(argument, "on")) {
                *target = 1;
            } else if (equalsIgnoringCase(argument, "false") || equalsIgnoringCase(argument, "no") ||
                       equalsIgnoringCase(argument, "off")) {
                *target = 0;
            } else {
                return reportError(parser, record, OptionParserError::InvalidArgument);
            }
            return std::nullopt;
        }
        // A Flag has no value to store; the callback call was its whole effect.
        case OptionKind::Flag:
            return std::nullopt;
        // A kind outside 0 to 3 after masking is reported as Unrecognized.
        default:
            return reportError(parser, record, OptionParserError::Unrecognized);
    }
}

Stop deliver(OptionParser* parser, const OptionRecord* record, const char* argument)
{
    // Without an option callback, a recognised option has no effect at all, not even on its
    // target.
    if (parser->optionCallback == nullptr) {
        return std::nullopt;
    }
    const int result = parser->optionCallback(parser, record, argument);
    // A negative result is reported with that very code. Under the default error callback, -1
    // therefore ends the parse silently with 0.
    if (result < 0) {
        return reportError(parser, record, result);
    }
    if (result == 0) {
        return std::nullopt;
    }
    // A positive result for a record with no target cannot be stored and becomes an Internal
    // error.
    if (record->target == nullptr) {
        return reportError(parser, record, OptionParserError::Internal);
    }
    return store(parser, record, argument);
}

// Exact names (letter case aside) win wherever they stand; otherwise one abbreviation must match.
const OptionRecord* findLongOption(const OptionParser* parser, std::string_view name, bool& ambiguous)
{
    // Records without a long name are skipped. A full-length match is exact and returns at once,
    // even after abbreviations were counted; otherwise only the first abbreviation is kept. For
    // example, with "serverid" and "servers" in the table, "server" abbreviates both, so ambiguous
    // becomes true and nothing is returned.
    ambiguous = false;
    const OptionRecord* candidate = nullptr;
    int abbreviations = 0;
    for (const OptionRecord* record = parser->table; !endOfTable(record); ++record) {
        if (record->longName == nullptr) {
            continue;
        }
        const std::string_view entry(record->longName);
        if (!matchesWordWise(name, entry) && !matchesInitials(name, entry)) {
            continue;
        }
        if (name.size() == entry.size()) {
            return record;
        }
        if (abbreviations++ == 0) {
            candidate = record;
        }
    }
    ambiguous = abbreviations > 1;
    return ambiguous ? nullptr : candidate;
}

enum class Prefix { None, Enable, Disable, With, Without };

Stop parseLong(OptionParser* parser)
{
    // optionPos 0 marks a long option, for which optionParserPrintError prints the whole argument
    // at optionStart.
    parser->optionStart = parser->index;
    parser->optionPos = 0;
    std::string_view name(parser->argv[parser->index] + 2);

    // At most one prefix is stripped, before the split at '='; "without-" is never taken for
    // "with-" because their fifth characters differ.
    Prefix prefix = Prefix::None;
    for (auto [text, kind] : {std::pair{"enable-", Prefix::Enable}, std::pair{"disable-", Prefix::Disable},
                              std::pair{"with-", Prefix::With}, std::pair{"without-", Prefix::Without}}) {
        if (name.starts_with(text)) {
            prefix = kind;
            name.remove_prefix(std::strlen(text));
            break;
        }
    }
    const char* inlineValue = nullptr;
    // The value after the first '=' points into argv itself, so "--format=json" hands over "json".
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
        inlineValue = name.data() + equals + 1;
        name = name.substr(0, equals);
    }

    bool ambiguous = false;
    const OptionRecord* record = findLongOption(parser, name, ambiguous);
    if (record == nullptr) {
        return reportError(parser, nullptr,
                           ambiguous ? OptionParserError::Ambiguous : OptionParserError::Unrecognized);
    }
    // Until here index still marks the option's own argument; from here it points past it, and a
    // separate value word moves it once more.
    parser->index = parser->optionStart + 1;

    const std::uint32_t kind = kindOf(record);
    const char* argument = nullptr;
    // A Flag takes no argument, so any prefix or "=value" on it is ignored.
    if (kind != OptionKind::Flag) {
        switch (prefix) {
            case Prefix::Enable:
            case Prefix::Disable:
                // enable- and disable- fit only YesNo records and accept no "=value"; store then
                // sees them as "true" and "false".
                if (inlineValue != nullptr || kind != OptionKind::YesNo) {
                    return reportError(parser, record, OptionParserError::InvalidArgument);
                }
                argument = prefix == Prefix::Enable ? "true" : "false";
                break;
            case Prefix::With:
                // with- passes its own value or "yes", and without- always passes "no", for a
                // record of any kind.
                argument = inlineValue != nullptr ? inlineValue : "yes";
                break;
            case Prefix::Without:
                if (inlineValue != nullptr) {
                    return reportError(parser, record, OptionParserError::InvalidArgument);
                }
                argument = "no";
                break;
            case Prefix::None:
                argument = inlineValue;
                // A following word becomes the value only if it does not begin with '-' and suits
                // the kind: any word for String and YesNo, and a word starting with a digit for
                // Integer. So "--precision 3" takes "3", while "--precision x" reports
                // MissingArgument.
                if (argument == nullptr && parser->index < parser->argc) {
                    const char* next = parser->argv[parser->index];
                    if (next[0] != '-' &&
                        (kind == OptionKind::String || kind == OptionKind::YesNo || isDigit(next[0]))) {
                        argument = next;
                        ++parser->index;
                    }
                }
                // A YesNo or OptionalArgument record may go without a value; store then counts an
                // Integer up, sets a String target to null and sets a YesNo to 1.
                if (argument == nullptr && !takesOptionalArgument(record) && kind != OptionKind::YesNo) {
                    return reportError(parser, record, OptionParserError::MissingArgument);
                }
                break;
        }
    }
    return deliver(parser, record, argument);
}

Stop parseShort(OptionParser* parser)
{
    // clusterPos indexes the letter being handled inside argv[index]; it is 1 for the first letter
    // after the '-'.
    const char* text = parser->argv[parser->index];
    parser->optionStart = parser->index;
    parser->optionPos = parser->clusterPos;
    const char letter = text[parser->clusterPos];

    const OptionRecord* record = parser->table;
    // The letter is compared as unsigned char, so bytes above 127 can match shortNames 128 to 255;
    // the first record with the letter wins.
    while (!endOfTable(record) && record->shortName != static_cast<unsigned char>(letter)) {
        ++record;
    }
    // No record is passed for Unrecognized; optionPos is already set, so the message names "-"
    // plus this letter.
    if (endOfTable(record)) {
        return reportError(parser, nullptr, OptionParserError::Unrecognized);
    }
    ++parser->clusterPos;
    // When this letter was the argument's last character, index moves on and clusterPos 0 closes
    // the cluster; otherwise the remaining letters stay open in the same argument.
    if (text[parser->clusterPos] == '\0') {
        ++parser->index;
        parser->clusterPos = 0;
    }

    const std::uint32_t kind = kindOf(record);
    const char* argument = nullptr;
    if (kind != OptionKind::Flag) {
        const char* candidate = nullptr;
        // Letters left in the cluster are the candidate value ("-P3" offers "3"). Otherwise the
        // next argument is the candidate, unless it is an option word; a lone "-" still counts as
        // a value.
        const bool restOfCluster = parser->clusterPos != 0;
        if (restOfCluster) {
            candidate = text + parser->clusterPos;
        } else if (parser->index < parser->argc) {
            const char* next = parser->argv[parser->index];
            if (!(next[0] == '-' && next[1] != '\0')) {
                candidate = next;
            }
        }
        // A candidate starting with '-' can only come from the rest of a cluster, as in "-P-1".
        // Taking a value moves index past the argument holding it and closes the cluster. A YesNo
        // letter takes any rest of its cluster, so "v" after it reaches store and is rejected
        // there, while an Integer letter followed by "v" takes nothing.
        if (candidate != nullptr && (kind == OptionKind::String || kind == OptionKind::YesNo ||
                                     isDigit(candidate[0]) || candidate[0] == '-')) {
            argument = candidate;
            ++parser->index;
            parser->clusterPos = 0;
        }
        // A missing value is an error only for records that are neither OptionalArgument nor
        // YesNo.
        if (argument == nullptr && !takesOptionalArgument(record) && kind != OptionKind::YesNo) {
            return reportError(parser, record, OptionParserError::MissingArgument);
        }
    }
    return deliver(parser, record, argument);
}

// Null entries, such as rest's terminator, are fine for std::free.
void freeAll(std::vector<char*>& texts)
{
    for (char* text : texts) {
        std::free(text);
    }
    texts.clear();
}

}  // namespace

int optionParserCreate(OptionParser** out, std::int32_t flags, int argc, char** argv,
                       const OptionRecord* table, OptionCallback optionCallback,
                       OptionErrorCallback errorCallback)
{
    OptionParser* parser = nullptr;
    try {
        parser = new OptionParser;
        parser->flags = flags;
        parser->argc = argc;
        parser->argv = argv;
        parser->table = table;
        parser->optionCallback = optionCallback;
        parser->errorCallback = errorCallback;
        // Room for the program name, up to argc - 1 collected words and the null, so one parse
        // starting from index 1 never reallocates rest.
        parser->rest.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0) + 1);
        parser->rest.push_back(nullptr);
        // rest[0] is a copy of argv[0], or of "" when argc is 0, and restCount starts at 1.
        addRest(parser, argc > 0 ? argv[0] : "");
    } catch (const std::bad_alloc&) {
        if (parser != nullptr) {
            optionParserFree(parser);
        }
        return ENOMEM;
    }
    *out = parser;
    return 0;
}

int optionParserParse(OptionParser* parser, int* restCount, char*** rest)
{
    Stop stop;
    try {
        while (!stop && parser->index < parser->argc) {
            // clusterPos 0 means a new argument starts here; otherwise parseShort goes on inside
            // the open cluster.
            if (parser->clusterPos == 0) {
                const char* argument = parser->argv[parser->index];
                // Words not starting with '-', and a lone "-", are collected and parsing goes on,
                // so options and other words may mix in any order.
                if (argument[0] != '-' || argument[1] == '\0') {
                    addRest(parser, argument);
                    ++parser->index;
                    continue;
                }
                // Everything after "--" is collected unparsed, even words that look like options.
                if (std::strcmp(argument, "--") == 0) {
                    for (int i = parser->index + 1; i < parser->argc; ++i) {
                        addRest(parser, parser->argv[i]);
                    }
                    parser->index = parser->argc;
                    break;
                }
                if (argument[1] == '-') {
                    stop = parseLong(parser);
                    continue;
                }
                // A word with a single leading '-' is a cluster of short options, and handling
                // starts at its first letter.
                parser->clusterPos = 1;
            }
            stop = parseShort(parser);
        }
    } catch (const std::bad_alloc&) {
        // A failed allocation during parsing is reported as Internal with no record, and its
        // result ends the parse like any other error.
        stop = reportError(parser, nullptr, OptionParserError::Internal);
    }
    // The outs are filled whether or not the parse failed, and they point at the parser's own
    // rest.
    if (restCount != nullptr) {
        *restCount = parser->restCount;
    }
    if (rest != nullptr) {
        *rest = parser->rest.data();
    }
    return stop.value_or(0);
}

int optionParserPrintHelp(OptionParser* parser, std::FILE* stream)
{
    for (const OptionRecord* record = parser->table; !endOfTable(record); ++record) {
        if (record->help == nullptr) {
            continue;
        }
        std::string line;
        // A shortName from 33 to 126, a visible ASCII character, is shown as "-x,"; otherwise six
        // spaces keep the long names aligned.
        if (record->shortName >= 33 && record->shortName <= 126) {
            line += "  -";
            line += static_cast<char>(record->shortName);
            line += record->longName != nullptr ? ',' : ' ';
            line += ' ';
        } else {
            line += "      ";
        }
        const std::uint32_t kind = kindOf(record);
        if (record->longName != nullptr) {
            line += "--";
            line += record->longName;
            if (kind != OptionKind::Flag) {
                // For example, "  -u, --unit[=ARG]" is 18 characters long and is padded to column
                // 36.
                const char* placeholder = kind == OptionKind::Integer ? "#"
                                          : kind == OptionKind::YesNo ? "yes|no"
                                                                      : "ARG";
                line += takesOptionalArgument(record) ? "[=" : "=";
                line += placeholder;
                if (takesOptionalArgument(record)) {
                    line += ']';
                }
            }
        }
        // A line already 36 or more characters long gets no padding, so its help text follows
        // directly after it.
        const std::size_t indent = line.size() < kHelpColumn ? kHelpColumn : line.size();
        line.resize(indent, ' ');
        for (const char* c = record->help; *c != '\0'; ++c) {
            line += *c;
            // Each newline in the help is followed by the same indent, so continuation lines also
            // start in the help column.
            if (*c == '\n') {
                line.append(indent, ' ');
            }
        }
        // Only non-zero Integers and non-null Strings have their current target value appended;
        // YesNo and Flag values are never shown.
        if ((parser->flags & OptionParserFlag::ShowDefaults) != 0 && record->target != nullptr) {
            if (kind == OptionKind::Integer && *static_cast<const std::int32_t*>(record->target) != 0) {
                line +=
                    " (Default: " + std::to_string(*static_cast<const std::int32_t*>(record->target)) + ")";
            } else if (kind == OptionKind::String &&
                       *static_cast<const char* const*>(record->target) != nullptr) {
                line += " (Default: \"";
                line += *static_cast<const char* const*>(record->target);
                line += "\")";
            }
        }
        line += '\n';
        std::fputs(line.c_str(), stream);
    }
    return 0;
}

int optionParserPrintError(OptionParser* parser, const OptionRecord* /*record*/, int code, std::FILE* stream)
{
    // -1 means the failure was already handled: nothing is printed and 0 is returned, which
    // optionParserParse passes on as success.
    if (code == -1) {
        return 0;
    }
    // With no stream nothing is printed, but -1 still ends the parse.
    if (stream == nullptr) {
        return -1;
    }
    std::string option;
    // A short option prints as "-" plus its letter, and a long one prints its whole argument,
    // "=value" included; an optionStart of 0, before any option was seen, prints an empty name.
    if (parser->optionPos > 0) {
        option = std::string("-") + parser->argv[parser->optionStart][parser->optionPos];
    } else if (parser->optionStart > 0 && parser->optionStart < parser->argc) {
        option = parser->argv[parser->optionStart];
    }
    const char* program = parser->argc > 0 ? parser->argv[0] : "";
    switch (code) {
        case OptionParserError::Unrecognized:
            std::fprintf(stream, "%s: Unrecognized option: %s\n", program, option.c_str());
            break;
        case OptionParserError::Ambiguous:
            std::fprintf(stream, "%s: Ambiguous option: %s\n", program, option.c_str());
            break;
        case OptionParserError::MissingArgument:
            std::fprintf(stream, "%s: Missing argument for option: %s\n", program, option.c_str());
            break;
        case OptionParserError::InvalidArgument:
            std::fprintf(stream, "%s: Invalid argument for option: %s\n", program, option.c_str());
            break;
        case OptionParserError::Internal:
            std::fprintf(stream, "%s: Internal error parsing option: %s\n", program, option.c_str());
            break;
        default:
            // A code outside the known set, such as a callback's own negative code, is printed as
            // a number.
            std::fprintf(stream, "%s: Internal options parsing error: #%d\n", program, code);
            break;
    }
    return -1;
}

int optionParserReset(OptionParser* parser)
{
    // Rewinds to the first argument and frees the collected words. It keeps rest[0], the program
    // name, and all CopyString copies, whose pointers may still sit in targets.
    parser->index = 1;
    parser->clusterPos = 0;
    for (std::size_t i = 1; i < parser->rest.size(); ++i) {
        std::free(parser->rest[i]);
    }
    // Leaves [program name, null]; this relies on rest holding at least those two entries, as
    // optionParserCreate ensures.
    parser->rest.resize(2);
    parser->rest[1] = nullptr;
    parser->restCount = 1;
    return 0;
}

int optionParserFree(OptionParser* parser)
{
    // After this, any target given a CopyString copy and any array returned as rest point to freed
    // memory.
    freeAll(parser->rest);
    freeAll(parser->copies);
    delete parser;
    return 0;
}

}  // namespace Tavro::CLI
