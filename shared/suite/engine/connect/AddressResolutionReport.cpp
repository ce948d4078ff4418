/*
 * Answers queries over the recorded resolution attempts. Each lookup returns a new heap copy of
 * the matching entry, so a caller cannot change the report through it, and equality compares
 * entries in order.
 */
#include "engine/connect/AddressResolutionReport.h"

#include <algorithm>

namespace Tavro {

bool AddressResolutionReport::ReportEntry::operator==(const ReportEntry& other) const
{
    return address == other.address && error == other.error;
}

std::shared_ptr<AddressResolutionReport::ReportEntry> AddressResolutionReport::lastEntry() const
{
    if (entries.empty()) {
        return nullptr;
    }
    return std::make_shared<ReportEntry>(entries.back());
}

std::shared_ptr<AddressResolutionReport::ReportEntry> AddressResolutionReport::firstSuccess() const
{
    // Scans oldest first, so an earlier success wins over a later one; isSuccess needs both a
    // non-empty address and no error.
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [](const ReportEntry& entry) { return entry.isSuccess(); });
    if (found == entries.end()) {
        return nullptr;
    }
    return std::make_shared<ReportEntry>(*found);
}

bool AddressResolutionReport::operator==(const AddressResolutionReport& other) const
{
    // Order and size count: the same entries in another order, or one extra entry, compare
    // unequal.
    return entries == other.entries;
}

}  // namespace Tavro
