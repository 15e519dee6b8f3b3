/*
 * Limits how often the catalogue is written. maybeIncrementalSave writes the scan journal on the
 * calling thread, or arms a delayed retry when a save is running or the last one is too recent;
 * flushSaveNow queues a full save on the message thread. Both claim manager.saveInFlight, so the
 * two do not overlap.
 */
#include "Catalogue/CatalogueSaveScheduler.h"

#include "Catalogue/PluginScanManager.h"
#include "Catalogue/ScanJournal.h"
#include "Foundation/ProcessMode.h"

namespace ko
{
CatalogueSaveScheduler::CatalogueSaveScheduler (PluginScanManager& m)
    : clock ([] { return juce::Time::getMillisecondCounter(); }),
      manager (m)
{
}

void CatalogueSaveScheduler::maybeIncrementalSave()
{
    if (gSettingsWritesSuppressed.load())
        return;

    if (manager.saveInFlight.load())
    {
        armTrailingSave (busyRetryMs);
        return;
    }

    // Unsigned difference: right across the counter's wrap.
    const juce::uint32 elapsed = clock() - manager.lastSaveMs.load();
    // With a last save at 4294967290 and the clock at 4, elapsed is 10.
    if (elapsed < minimumGapMs)
    {
        armTrailingSave (juce::jmax (minimumTrailingDelayMs, trailingGapMs - (int) elapsed));
        return;
    }

    // The earlier load was just a cheap test; this exchange makes the claim, since another thread
    // may have got in between.
    if (manager.saveInFlight.exchange (true))
    {
        armTrailingSave (busyRetryMs);
        return;
    }

    // Tested again because suppression may have begun since the first check.
    if (! gSettingsWritesSuppressed.load())
    {
        if (const auto file = manager.scanJournalFile(); file != juce::File())
        {
            std::unique_ptr<juce::XmlElement> journal;
            {
                // Held while the XML is built, not during the slower file write.
                const std::lock_guard<std::mutex> lock (manager.listMutex);
                journal = ScanJournal::buildLocked (manager);
            }
            // Not reported: the next write or full save replaces or removes the file.
            ScanJournal::write (file, *journal);
        }
    }

    // Stamp the time before releasing the flag, or another thread could pass both checks using the
    // old time.
    manager.lastSaveMs.store (clock());
    manager.saveInFlight.store (false);
}

void CatalogueSaveScheduler::armTrailingSave (int delayMs)
{
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;

    // One pending request is enough; a later delay is ignored while it is armed.
    if (manager.trailingSaveArmed.exchange (true))
        return;

    // The manager may be gone when the message runs; the weak reference then yields null.
    const juce::WeakReference<PluginScanManager> weak (&manager);
    const bool posted = juce::MessageManager::callAsync (
        [weak, delayMs]
        {
            if (auto* m = weak.get())
                m->trailingSaveTimer.startTimer (juce::jmax (1, delayMs));
        });

    // A call that never runs must not keep every later trailing write from being armed.
    if (! posted)
        manager.trailingSaveArmed.store (false);
}

void CatalogueSaveScheduler::flushSaveNow()
{
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;

    // Claimed here but released in the callback, so journal writes are put off while the full save
    // waits in the queue.
    if (manager.saveInFlight.exchange (true))
        return;

    const juce::WeakReference<PluginScanManager> weak (&manager);
    const bool posted = juce::MessageManager::callAsync (
        [weak]
        {
            if (auto* m = weak.get())
            {
                m->saveToProperties();
                m->lastSaveMs.store (m->saveScheduler.clock());
                m->saveInFlight.store (false);
            }
        });

    // The callback will not run, so the claim must be given back here or later saves would stay
    // blocked.
    if (! posted)
        manager.saveInFlight.store (false);
}
} // namespace ko
