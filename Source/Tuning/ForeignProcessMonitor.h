#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace ko
{

/** Lists the machine's other processes that used CPU time since the previous
    sample, busiest first, and marks those that belong to the system, to the
    sound and display servers or to this host, so that nobody touches them.

    Each monitor keeps its own previous sample (in a process-wide table keyed by
    the monitor; when a new monitor joins a table that already holds nine, the
    table starts over), so two users do not disturb each other. Message thread. */
class ForeignProcessMonitor
{
public:
    struct Entry
    {
        int pid = 0;
        juce::String name;
        /** CPU use since the previous sample, in percent of one core, 0.5..100. */
        float cpuPercent = 0.0f;
        bool isProtected = false;
    };

    ForeignProcessMonitor() = default;
    /** Drops this monitor's previous sample from the table. */
    ~ForeignProcessMonitor();

    ForeignProcessMonitor (const ForeignProcessMonitor&) = delete;
    ForeignProcessMonitor& operator= (const ForeignProcessMonitor&) = delete;

    /** The processes at or above 0.5 % since the previous sample, busiest
        first, at most topN, without ownPid. The first sample of a monitor only
        records times and returns nothing. */
    std::vector<Entry> sample (int topN, unsigned ownPid);

    /** True when the lower-cased name contains one of the protected patterns. */
    static bool isSystemCritical (const juce::String& name);

    /** The smallest CPU share that is listed. */
    static constexpr float minimumPercent = 0.5f;
};

} // namespace ko
