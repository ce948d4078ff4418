#pragma once

#include <string>

namespace Tavro::Result {

struct TestResult;

// The JSON document of a run that the result upload sends: device and application texts, the
// figures of the test result and, merged into its top level, the suite statistics.
class ResultDocument {
public:
    explicit ResultDocument(const TestResult* result);

    // Compact JSON text ending with a newline: numbers and booleans unquoted, every text a string
    // whatever it holds (a hash or an id may be all digits).
    std::string toJson() const;

    std::string deviceId;
    std::string deviceVersion;
    std::string deviceArch;
    std::string deviceRelease;
    std::string deviceOs;
    std::string appPlatform;
    std::string deviceHid;
    std::string deviceSid;
    std::string guid;
    std::string hash;

private:
    const TestResult* m_result;
};

}  // namespace Tavro::Result
