#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace Tavro::CLI {

// A small table-driven command-line parser with a plain-function interface. The caller owns the
// table; the parser hands every recognised option to the option callback and, when the callback
// returns a positive value, stores the argument into the record's target itself.
//
// Long options: "--name", "--name=value", "--name value"; names ignore letter case and may be
// abbreviated (a unique prefix, word by word: "pro-upd" reaches "progress-update-interval", or by
// the capitals and digits of a name); "enable-"/"disable-"/"with-"/"without-" prefixes. Short
// options cluster ("-vvv", "-P3"). "--" ends the options; non-option arguments are collected.
// The parser never exits: every failure goes to the error callback.

enum OptionKind : std::uint32_t {
    Flag = 0,     // no argument
    Integer = 1,  // target: int32_t
    String = 2,   // target: const char*
    YesNo = 3,    // target: int32_t, 1 or 0
};

namespace OptionKindFlag {
inline constexpr std::uint32_t OptionalArgument = 0x100;
inline constexpr std::uint32_t CopyString = 0x200;  // store a copy owned by the parser, not the argv pointer
inline constexpr std::uint32_t KindMask = 0xff;
}  // namespace OptionKindFlag

struct OptionRecord {
    std::int32_t shortName;  // option letter; 0 for none; -1 ends the table
    std::uint32_t kind;      // OptionKind plus OptionKindFlag bits; other bits are carried and ignored
    const char* longName;    // without "--"; may be null
    void* target;            // where the argument is stored; may be null
    const char* help;        // null hides the entry from the option list
    std::int32_t id;         // the caller's option id
};

enum OptionParserError : int {
    Unrecognized = -2,
    Ambiguous = -3,
    MissingArgument = -4,
    InvalidArgument = -5,
    Internal = -6,
};

namespace OptionParserFlag {
inline constexpr std::int32_t NoErrorStream = 0x2000;  // the error callback gets a null stream
inline constexpr std::int32_t ShowDefaults = 0x4000;   // the option list shows target values
}  // namespace OptionParserFlag

struct OptionParser;

// Returns < 0 for an error with that code, 0 when the option is handled, > 0 to have the parser
// store the argument (null when the option has none) into the record's target.
using OptionCallback = int (*)(OptionParser* parser, const OptionRecord* record, const char* argument);
// Receives the failing record (null for Unrecognized and Ambiguous); its result ends the parse.
using OptionErrorCallback = int (*)(OptionParser* parser, const OptionRecord* record, int code,
                                    std::FILE* stream);

struct OptionParser {
    std::int32_t flags = 0;
    std::int32_t index = 1;        // next argument to read
    std::int32_t clusterPos = 0;   // position inside a cluster of short options; 0 when none
    std::int32_t optionStart = 0;  // argument index of the option being handled
    std::int32_t optionPos = 0;    // position of the short option's letter; 0 for a long option
    std::int32_t argc = 0;
    char** argv = nullptr;
    const OptionRecord* table = nullptr;
    OptionCallback optionCallback = nullptr;
    OptionErrorCallback errorCallback = nullptr;
    std::int32_t restCount = 0;
    // Heap copies: the program name, then every non-option argument; null-terminated.
    std::vector<char*> rest;
    // Heap copies stored for CopyString entries; freed with the parser.
    std::vector<char*> copies;
};

// Returns 0, or ENOMEM when memory runs out (the out pointer is then untouched). A null error
// callback selects optionParserPrintError.
int optionParserCreate(OptionParser** out, std::int32_t flags, int argc, char** argv,
                       const OptionRecord* table, OptionCallback optionCallback,
                       OptionErrorCallback errorCallback);
// Returns 0 when every argument was consumed, otherwise the error callback's result. Both ways
// the outs receive the collected arguments (count and null-terminated array, owned by the parser).
int optionParserParse(OptionParser* parser, int* restCount, char*** rest);
// Writes the option list: one line per entry with a help text, help texts from column 36.
int optionParserPrintHelp(OptionParser* parser, std::FILE* stream);
// "<program>: Unrecognized option: <option>" and the like; returns -1 (0 for the code -1).
int optionParserPrintError(OptionParser* parser, const OptionRecord* record, int code, std::FILE* stream);
int optionParserReset(OptionParser* parser);
int optionParserFree(OptionParser* parser);

}  // namespace Tavro::CLI
