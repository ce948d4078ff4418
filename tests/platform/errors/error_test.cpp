/*
 * Pins down the Error value type, the Outcome wrapper and how an Error writes itself to the global
 * logger. An Error carries a code, a sub-code and a message, and optionally causes: one cause or a
 * list, each held through a shared pointer to a copy, with cause pointing at the same object as
 * the first entry of causes. Code 31 is the default and the only no-error value, while the errno
 * and resolver factories map system codes onto the system and resolver error codes. Log lines use
 * a fixed format with the message as an argument, and logging is skipped when no global logger is
 * set.
 */
#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors/Error.h"
#include "platform/errors/Outcome.h"
#include "platform/log/Logger.h"
#include "support/CapturingLogger.h"

namespace {

using Tavro::Error;
namespace ErrorCode = Tavro::ErrorCode;

TEST(Error, ConstructorsFillCodeSubCodeAndMessage)
{
    struct Case {
        Error error;
        int code;
        int subCode;
        std::string message;
    };
    const std::vector<Case> cases = {
        {Error(), 31, 0, ""},
        {Error(18, "Timeout occurred in connect."), 18, 0, "Timeout occurred in connect."},
        {Error(26, 111, "Connection refused"), 26, 111, "Connection refused"},
        {Error(3, "stage", Error(22, "inner")), 3, 0, "stage"},
        {Error(3, 7, "stage", Error(22, "inner")), 3, 7, "stage"},
        {Error(0, "Latency test failed", std::vector<Error>{}), 0, 0, "Latency test failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.code, c.code);
        EXPECT_EQ(c.error.subCode, c.subCode);
        EXPECT_EQ(c.error.message, c.message);
    }
}

TEST(Error, WithoutCausesBothCauseFieldsAreEmpty)
{
    for (const Error& error :
         {Error(), Error(18, "x"), Error(26, 4, "y"), Error(0, "z", std::vector<Error>{})}) {
        EXPECT_EQ(error.cause, nullptr);
        EXPECT_TRUE(error.causes.empty());
    }
}

TEST(Error, SingleCauseIsCopiedOnceAndSharedByCopiesOfTheOuterError)
{
    Error inner(ErrorCode::ReadFailed, "Could not read bytes from result");
    // The cause is copied into shared storage at construction, so cause and causes[0] are one
    // object.
    Error outer(3, "download failed", inner);
    ASSERT_NE(outer.cause, nullptr);
    ASSERT_EQ(outer.causes.size(), 1u);
    EXPECT_EQ(outer.cause.get(), outer.causes[0].get());

    // Later changes to the caller's error do not reach the stored cause.
    inner.message = "changed";
    inner.code = 99;
    EXPECT_EQ(outer.cause->message, "Could not read bytes from result");
    EXPECT_EQ(outer.cause->code, ErrorCode::ReadFailed);

    // Copies (construction and assignment) refer to the same cause object.
    const Error copy = outer;
    Error assigned;
    assigned = outer;
    EXPECT_EQ(copy.cause.get(), outer.cause.get());
    EXPECT_EQ(assigned.cause.get(), outer.cause.get());
    EXPECT_EQ(assigned.causes[0].get(), outer.cause.get());

    // A move takes the message and the causes.
    Error moved = std::move(assigned);
    EXPECT_EQ(moved.message, "download failed");
    EXPECT_EQ(moved.cause.get(), outer.cause.get());
}

TEST(Error, CauseListKeepsOrderAndFirstEntryIsTheCause)
{
    const std::vector<Error> list = {Error(1, "first"), Error(1, "second"), Error(1, "third")};
    const Error failed(0, "Latency test failed", list);
    ASSERT_EQ(failed.causes.size(), 3u);
    EXPECT_EQ(failed.causes[0]->message, "first");
    EXPECT_EQ(failed.causes[1]->message, "second");
    EXPECT_EQ(failed.causes[2]->message, "third");
    EXPECT_EQ(failed.cause.get(), failed.causes[0].get());
}

TEST(Error, EqualityComparesCodeSubCodeAndMessageButNotCauses)
{
    const Error base(26, 111, "refused", Error(1, "a"));
    // Causes differ or are absent here, yet the errors compare equal; letter case in the message
    // does matter.
    EXPECT_TRUE(base == Error(26, 111, "refused", Error(2, "b")));
    EXPECT_TRUE(base == Error(26, 111, "refused"));
    EXPECT_FALSE(base == Error(27, 111, "refused"));
    EXPECT_FALSE(base == Error(26, 110, "refused"));
    EXPECT_FALSE(base == Error(26, 111, "Refused"));
}

TEST(Error, OnlyCode31IsNoError)
{
    // isError is false only for code 31, whether reached through the default constructor or given
    // explicitly; code 0 and code 30 both count as errors.
    EXPECT_FALSE(Error().isError());
    EXPECT_FALSE(Error(31, "").isError());
    EXPECT_TRUE(Error(0, "Latency test failed").isError());
    EXPECT_TRUE(Error(30, "Unknown error").isError());
}

TEST(Error, FromErrnoValue)
{
    const Error unknown = Error::fromErrnoValue(0);
    // errno 0 gives the unknown-error value with code 30, not a system error.
    EXPECT_EQ(unknown, Error(30, 0, "Unknown error"));

    const Error refused = Error::fromErrnoValue(ECONNREFUSED);
    EXPECT_EQ(refused.code, ErrorCode::SystemError);
    EXPECT_EQ(refused.subCode, ECONNREFUSED);
    EXPECT_EQ(refused.message, std::string(std::strerror(ECONNREFUSED)));
}

TEST(Error, FromErrnoReadsTheCurrentErrno)
{
    errno = ETIMEDOUT;
    const Error timedOut = Error::fromErrno();
    EXPECT_EQ(timedOut.code, ErrorCode::SystemError);
    EXPECT_EQ(timedOut.subCode, ETIMEDOUT);
}

TEST(Error, FromResolverCode)
{
    EXPECT_EQ(Error::fromResolverCode(0), Error(30, 0, "Unknown error"));

    // EAI_SYSTEM defers to errno.
    errno = 0;
    EXPECT_EQ(Error::fromResolverCode(EAI_SYSTEM), Error(30, 0, "Unknown error"));
    errno = 111;
    const Error system = Error::fromResolverCode(-11);
    EXPECT_EQ(system.code, ErrorCode::SystemError);
    EXPECT_EQ(system.subCode, 111);
    EXPECT_EQ(system.message, std::string(std::strerror(111)));

    const Error noName = Error::fromResolverCode(EAI_NONAME);
    EXPECT_EQ(noName.code, ErrorCode::ResolverError);
    EXPECT_EQ(noName.subCode, EAI_NONAME);
    EXPECT_EQ(noName.message, std::string(gai_strerror(EAI_NONAME)));
}

TEST(Outcome, SuccessAndFailureShapes)
{
    const auto ok = Tavro::Outcome<std::int64_t>::success(4096);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.value, 4096);
    EXPECT_EQ(ok.error.code, ErrorCode::None);

    const auto failed =
        Tavro::Outcome<std::string>::failure(Error(ErrorCode::NoAddress, "No address available"));
    EXPECT_FALSE(failed.ok);
    // A failure leaves value default-constructed, here an empty string.
    EXPECT_EQ(failed.value, "");
    EXPECT_EQ(failed.error.code, ErrorCode::NoAddress);

    const Tavro::Outcome<int> braced{true, 0, Error()};
    EXPECT_FALSE(braced.error.isError());
}

using ErrorLogTest = Tavro::Testing::CapturingLoggerTest;

TEST_F(ErrorLogTest, LogLinesCarryPrefixSubCodeAndMessage)
{
    const Error timeout(ErrorCode::SocketOpenFailed, "Timeout occurred in connect.");
    const Error refused(ErrorCode::SystemError, 111, "Connection refused");
    // Without a prefix the level name is used; the sub-code goes in brackets and is 0 when not
    // given.
    timeout.logWarning();
    refused.logWarning("Connection 2");
    timeout.logError();
    refused.logError("Upload");

    const auto entries = m_log->entries();
    ASSERT_EQ(entries.size(), 4u);
    const struct {
        int level;
        const char* text;
    } expected[] = {
        {Tavro::LogLevel::Warning, "Warning: [0] Timeout occurred in connect."},
        {Tavro::LogLevel::Warning, "Connection 2: [111] Connection refused"},
        {Tavro::LogLevel::Error, "Error: [0] Timeout occurred in connect."},
        {Tavro::LogLevel::Error, "Upload: [111] Connection refused"},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].level, expected[i].level);
        // The format string is fixed and the message is passed as its last argument, never as the
        // format; file and function are left empty.
        EXPECT_EQ(entries[i].format, "%s: [%d] %s");
        EXPECT_EQ(entries[i].text, expected[i].text);
        EXPECT_EQ(entries[i].file, "");
        EXPECT_EQ(entries[i].function, "");
    }
}

TEST_F(ErrorLogTest, MessageWithPercentSignsIsNotExpanded)
{
    // The percent signs stay literal because the message is an argument to the fixed format.
    Error(ErrorCode::ProtocolError, "bad reply %s%n%d").logError();
    EXPECT_EQ(m_log->texts(), std::vector<std::string>{"Error: [0] bad reply %s%n%d"});
}

TEST(ErrorLogWithoutLogger, LoggingIsSkipped)
{
    auto previous = Tavro::globalLogger();
    // With no global logger both calls must return quietly and leave the logger unset; the
    // previous logger is put back so later tests keep capturing.
    Tavro::setGlobalLogger(nullptr);
    Error(ErrorCode::UnknownError, "Unknown error").logWarning();
    Error(ErrorCode::UnknownError, "Unknown error").logError("x");
    EXPECT_EQ(Tavro::globalLogger(), nullptr);
    Tavro::setGlobalLogger(previous);
}

}  // namespace
