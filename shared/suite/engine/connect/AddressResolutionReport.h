#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/errors/Error.h"

namespace Tavro {

// Every attempt an endpoint made to find an address it can reach, oldest first.
class AddressResolutionReport {
public:
    struct ReportEntry {
        // Numeric text of the address tried; empty when the attempt failed before an address existed.
        std::string address;
        // The no-error record for a success.
        Error error;

        bool isSuccess() const { return !address.empty() && !error.isError(); }
        // Equal addresses and equal errors (code, sub-code and message).
        bool operator==(const ReportEntry& other) const;
    };

    // A copy of the last entry; empty without one.
    std::shared_ptr<ReportEntry> lastEntry() const;
    // A copy of the first successful entry; empty without one.
    std::shared_ptr<ReportEntry> firstSuccess() const;
    bool operator==(const AddressResolutionReport& other) const;

    std::vector<ReportEntry> entries;
};

}  // namespace Tavro
