/*
 * Measures CPU usage from the cpu lines of /proc/stat. Query::sample reads one record per line
 * through readCpuTimes and compares it with the previous sample kept in m_previous. It turns each
 * counter's growth into a percentage of the elapsed ticks: the first record feeds usage.total and
 * the rest feed cores. create samples once at once, so the caller's first sample already has a
 * baseline, and toPtree renders a result as strings with four decimals.
 */
#include "platform/host/PerformanceQuery.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "platform/log/Logger.h"
#include "platform/time/PosixSystemClock.h"

namespace Tavro::Performance {

namespace {

constexpr const char* kProcStat = "/proc/stat";

// A field as a number, without regard to the locale: a leading number is taken ("12abc" is 12),
// nan/inf/infinity in any case and with a sign are understood, anything else is 0.
double parseField(const std::string& field)
{
    const char* begin = field.data();
    const char* end = begin + field.size();
    bool negative = false;
    // The sign is handled here because std::from_chars does not accept a leading '+'. A second
    // sign, as in "+-5", gives 0.
    if (begin != end && (*begin == '+' || *begin == '-')) {
        negative = *begin == '-';
        ++begin;
    }
    if (begin == end || *begin == '+' || *begin == '-') {
        return 0;
    }
    double value = 0;
    // chars_format::general accepts fixed and exponent forms and the nan and inf spellings, and
    // stops at the first character it cannot use, so "12abc" yields 12.
    const auto [stop, error] = std::from_chars(begin, end, value, std::chars_format::general);
    if (error != std::errc() || stop == begin) {
        return 0;
    }
    return negative ? -value : value;
}

std::vector<std::string> splitFields(const std::string& line)
{
    std::vector<std::string> fields;
    std::string current;
    for (const char c : line) {
        // A run of spaces and tabs counts as one separator, so empty fields never appear.
        if (c == ' ' || c == '\t') {
            if (!current.empty()) {
                fields.push_back(std::move(current));
                current.clear();
            }
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) {
        fields.push_back(std::move(current));
    }
    return fields;
}

bool isCpuLabel(const std::string& label)
{
    // Accepts "cpu" followed by digits only: "cpu" and "cpu12" pass, while "cpux" fails.
    if (label.rfind("cpu", 0) != 0) {
        return false;
    }
    for (std::size_t i = 3; i < label.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(label[i]))) {
            return false;
        }
    }
    return true;
}

CpuTimes recordFrom(const std::vector<double>& values)
{
    // total sums every value on the line, including positions that get no named field.
    CpuTimes times;
    const std::size_t count = values.size();
    for (const double value : values) {
        times.total += value;
    }
    // Positions are 1-based, and a position beyond the line gives 0. A line of 2 values therefore
    // leaves system and idle at 0.
    const auto at = [&](std::size_t position) { return position <= count ? values[position - 1] : 0.0; };
    times.user = at(1);
    times.nice = at(2);
    times.system = at(3);
    times.idle = at(4);
    // With more than 10 values, only the first four fields are set and the rest keep their
    // constructed values, while total still includes every value.
    if (count > 10) {
        return times;
    }
    if (count >= 5) {
        times.iowait = values[4];
    }
    if (count >= 6) {
        times.irq = values[5];
    }
    if (count >= 7) {
        times.softirq = values[6];
    }
    // Positions 8 onward are summed into other. With 10 values, other is v8 + v9 + v10.
    for (std::size_t position = 8; position <= count; ++position) {
        times.other += values[position - 1];
    }
    return times;
}

// A share of the interval; anything that is not a positive number counts as 0.
double share(double delta, double interval)
{
    // A zero, negative or NaN interval, such as two samples with no ticks between them, gives 0
    // instead of dividing.
    if (!(interval > 0)) {
        return 0;
    }
    const double value = delta * 100.0 / interval;
    return value > 0 ? value : 0;
}

CpuTimes percentages(const CpuTimes& current, const CpuTimes& previous)
{
    const double interval = current.total - previous.total;
    CpuTimes result;
    // The busy share is every tick except idle growth, so iowait counts as busy. An interval of
    // 200 with idle growing by 150 gives total 25 and idle 75.
    result.total = share(interval - (current.idle - previous.idle), interval);
    result.user = share(current.user - previous.user, interval);
    result.nice = share(current.nice - previous.nice, interval);
    result.system = share(current.system - previous.system, interval);
    result.iowait = share(current.iowait - previous.iowait, interval);
    result.irq = share(current.irq - previous.irq, interval);
    result.softirq = share(current.softirq - previous.softirq, interval);
    result.other = share(current.other - previous.other, interval);
    const double idle = 100.0 - result.total;
    // Idle is derived from total and clamped at 0, not taken from the idle counter.
    result.idle = idle > 0 ? idle : 0;
    return result;
}

std::string percentText(double value)
{
    // Zero, negatives and NaN print as "0". Other values get four decimals, so 12.5 prints as
    // "12.5000".
    if (!(value > 0)) {
        return "0";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", value);
    return text;
}

boost::property_tree::ptree timesTree(const CpuTimes& times)
{
    boost::property_tree::ptree tree;
    tree.put("total", percentText(times.total));
    tree.put("user", percentText(times.user));
    tree.put("nice", percentText(times.nice));
    tree.put("system", percentText(times.system));
    tree.put("idle", percentText(times.idle));
    tree.put("iowait", percentText(times.iowait));
    tree.put("irq", percentText(times.irq));
    tree.put("softirq", percentText(times.softirq));
    tree.put("other", percentText(times.other));
    return tree;
}

}  // namespace

Query::Query() : m_clock(std::make_shared<Posix::SystemClock>()) {}

Query::~Query() = default;

std::shared_ptr<Query> Query::create()
{
    auto query = std::make_shared<Impl::QueryImpl>();
    query->sample();
    return query;
}

CpuUsage Query::sample()
{
    CpuUsage usage;
    const std::vector<CpuTimes> current = readCpuTimes();
    // An unreadable /proc/stat gives an empty usage with no timestamp.
    if (current.empty()) {
        return usage;
    }
    if (m_previous.empty()) {
        // On the first sample the baseline is the sample itself, so every delta is 0: all shares
        // come out 0 and idle comes out 100.
        m_previous = current;
    }
    // If the number of cpu lines changes, records cannot be compared one by one, so this sample
    // gives no percentages and m_previous is kept.
    if (current.size() != m_previous.size()) {
        TAVRO_LOG(LogLevel::Warning, "CPU metrics sized not matching. %u != %u.",
                  static_cast<unsigned>(current.size()), static_cast<unsigned>(m_previous.size()));
        return usage;
    }
    usage.total = percentages(current[0], m_previous[0]);
    for (std::size_t i = 1; i < current.size(); ++i) {
        usage.cores.push_back(percentages(current[i], m_previous[i]));
    }
    // The new sample becomes the baseline, so the next result covers the time since this one.
    m_previous = current;
    usage.timestamp = m_clock->timestampText(true);
    return usage;
}

boost::property_tree::ptree Query::toPtree(const CpuUsage& usage)
{
    boost::property_tree::ptree tree;
    tree.add_child("total", timesTree(usage.total));
    tree.put("timestamp", usage.timestamp);
    boost::property_tree::ptree cores;
    for (const CpuTimes& core : usage.cores) {
        // Children with empty keys make cores a list, in the order of the cpu lines.
        cores.push_back({"", timesTree(core)});
    }
    tree.add_child("cores", cores);
    return tree;
}

namespace Impl {

std::vector<CpuTimes> QueryImpl::readCpuTimes()
{
    std::ifstream input(kProcStat);
    if (!input.is_open()) {
        return {};
    }
    return parseCpuLines(input);
}

std::vector<CpuTimes> QueryImpl::parseCpuLines(std::istream& input)
{
    std::vector<CpuTimes> records;
    std::string line;
    while (std::getline(input, line)) {
        // A cheap prefix test before splitting. isCpuLabel then checks the whole first field.
        if (line.rfind("cpu", 0) != 0) {
            continue;
        }
        const std::vector<std::string> fields = splitFields(line);
        if (fields.empty() || !isCpuLabel(fields[0])) {
            continue;
        }
        std::vector<double> values;
        // fields is non-empty here, so size() - 1 cannot wrap.
        values.reserve(fields.size() - 1);
        for (std::size_t i = 1; i < fields.size(); ++i) {
            values.push_back(parseField(fields[i]));
        }
        records.push_back(recordFrom(values));
    }
    return records;
}

}  // namespace Impl

}  // namespace Tavro::Performance
