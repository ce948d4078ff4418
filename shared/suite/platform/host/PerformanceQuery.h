#pragma once

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "platform/time/ISystemClock.h"

namespace Tavro::Performance {

// Counter values (clock ticks) as read, or percentages of an interval after sampling.
struct CpuTimes {
    double total = 0;
    double user = 0;
    double nice = 0;
    double system = 0;
    double idle = 0;
    double iowait = 0;
    double irq = 0;
    double softirq = 0;
    double other = 0;
};

// One sample: the aggregate of all processors and each processor, in percent.
struct CpuUsage {
    std::string timestamp;  // empty when the sample failed
    CpuTimes total;
    std::vector<CpuTimes> cores;
};

// Turns two successive readings of the CPU time counters into percentages. One thread samples it.
class Query {
public:
    Query();
    virtual ~Query();

    // The aggregate first, then one record per processor; empty when unreadable.
    virtual std::vector<CpuTimes> readCpuTimes() = 0;

    // A primed query for this platform: its first sample is already taken and dropped.
    static std::shared_ptr<Query> create();

    CpuUsage sample();
    static boost::property_tree::ptree toPtree(const CpuUsage& usage);

protected:
    std::vector<CpuTimes> m_previous;
    std::shared_ptr<ISystemClock> m_clock;
};

namespace Impl {

// Reads the "cpu" lines of /proc/stat.
class QueryImpl : public Query {
public:
    std::vector<CpuTimes> readCpuTimes() override;

    // The parser behind readCpuTimes.
    static std::vector<CpuTimes> parseCpuLines(std::istream& input);
};

}  // namespace Impl

}  // namespace Tavro::Performance
