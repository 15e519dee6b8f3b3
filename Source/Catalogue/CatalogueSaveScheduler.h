#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

namespace ko
{
class PluginScanManager;

/** Paces how the catalogue's changes reach the disk between full saves: at most one journal
    write every 2 seconds, the changes in between covered by one trailing write 2020 ms after
    the last write (at least 50 ms after the request), and full saves asked for from any
    thread run on the message thread. Uses the manager's `saveInFlight`, `lastSaveMs`,
    `trailingSaveTimer` and `trailingSaveArmed`. */
class CatalogueSaveScheduler
{
public:
    static constexpr juce::uint32 minimumGapMs = 2000;
    static constexpr int trailingGapMs = 2020;
    static constexpr int minimumTrailingDelayMs = 50;
    static constexpr int busyRetryMs = 2100;

    explicit CatalogueSaveScheduler (PluginScanManager& manager);

    /** Writes the journal now, or arms a trailing write when the last one is too recent or a
        write or flushed full save is under way. Any thread. */
    void maybeIncrementalSave();

    /** Arms one delayed maybeIncrementalSave() on the message thread; nothing without a
        message manager or while one is armed. */
    void armTrailingSave (int delayMs);

    /** Posts one full save to the message thread; dropped while a write or flush is under
        way, and without a message manager. Any thread. */
    void flushSaveNow();

    /** The millisecond counter the pacing reads (juce::Time::getMillisecondCounter). Tests
        replace it to place calls at exact distances. */
    std::function<juce::uint32()> clock;

private:
    PluginScanManager& manager;
};
} // namespace ko
