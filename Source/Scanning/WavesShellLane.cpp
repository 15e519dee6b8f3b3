/*
 * Reads Waves shells one after another, each in a one-child subprocess pool, and decides what
 * becomes of a shell that yields no plugins. wavesLane walks the job's shells and calls
 * scanWavesShell, which makes the attempts, passes good results to the scan's handler and returns
 * an outcome. From that outcome the lane leaves a shell as done, lists it as answered empty, or
 * lists it for a lone retry. The lane context carries the stop callback, the time limits and the
 * running plugin total, while progress goes to the scan manager's log and status line. The
 * remaining functions order shells by catalogue entries and size, and word the status line.
 */
#include "Scanning/WavesShellLane.h"

#include "Catalogue/PluginScanManager.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace ko
{
namespace
{
juce::uint32 msSince (juce::uint32 startMs)
{
    // Unsigned subtraction stays right when the millisecond counter wraps: a start 100 ms before
    // the wrap, read 50 ms after it, gives 150.
    return juce::Time::getMillisecondCounter() - startMs;
}

bool stopRequested (const WavesLaneContext& lane)
{
    // An unset callback means no stop can be requested; calling an empty std::function would
    // throw.
    return lane.shouldStop && lane.shouldStop();
}

void setStatusLine (PluginScanManager& manager, const juce::String& line)
{
    // A juce::String cannot be replaced while another thread reads it, so the assignment happens
    // under the manager's lock.
    const std::lock_guard<std::mutex> lock (manager.wavesStatusLock);
    manager.wavesStatusLine = line;
}

/** The pause between attempts, cut short by a stop request. */
void pauseBeforeRetry (const WavesLaneContext& lane)
{
    const auto endMs = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, lane.retryPauseMs);
    // The signed difference keeps the test right across a counter wrap. Sleeping in slices of at
    // most 20 ms lets a stop request end the default 800 ms pause early. Should the deadline pass
    // between the two clock reads, the sleep length is zero or negative and sleep_for does not
    // block.
    while (! stopRequested (lane) && (juce::int32) (endMs - juce::Time::getMillisecondCounter()) > 0)
        std::this_thread::sleep_for (
            std::chrono::milliseconds (juce::jmin (20, (int) (endMs - juce::Time::getMillisecondCounter()))));
}

juce::int64 fileSystemSize (const juce::String& path)
{
    // A plugin identifier need not be a path, and juce::File expects an absolute one, so anything
    // else counts as size 0.
    return juce::File::isAbsolutePath (path) ? juce::jmax ((juce::int64) 0, juce::File (path).getSize()) : 0;
}
} // namespace

WavesShellOutcome scanWavesShell (WavesLaneContext& lane, const juce::String& path, const juce::String& label)
{
    auto& manager = lane.manager;
    const auto name = juce::File::isAbsolutePath (path) ? juce::File (path).getFileName() : path;
    const auto startMs = juce::Time::getMillisecondCounter();

    WavesShellOutcome outcome;
    for (int attempt = 1;; ++attempt)
    {
        if (stopRequested (lane))
            break;

        // The first attempt is made whatever the budget. The budget is checked between attempts
        // and does not cut a running one short: with 600 s for both limits, a retry begun at 590 s
        // may still use its own full limit.
        if (attempt >= 2 && msSince (startMs) > (juce::uint32) lane.shellBudgetMs)
        {
            outcome.budgetSpent = true;
            manager.appendLog ("  Waves shell budget spent (" + juce::String (lane.shellBudgetMs / 1000)
                               + " s) - no more retries this scan; NOT recorded, retried next scan: " + name);
            break;
        }

        manager.wavesShellActive = true;
        setStatusLine (manager, label + name + (attempt >= 2 ? " (reintento " + juce::String (attempt) + ")" : ""));

        bool attemptTimedOut = false;
        {
            // One shell, one child: the vendor's licence engine is started once at a time.
            // The pool (and its child) lives for this attempt only.
            ParallelSubprocessScanPool pool (1, lane.childExecutable);
            pool.timeoutMs = lane.attemptLimitMs;
            const auto attemptStartMs = juce::Time::getMillisecondCounter();

            // Called once, from the pool's thread, while this thread waits in scanAllSync.
            const auto onResult = [&] (ParallelSubprocessScanPool::Result& result)
            {
                // A result that is ok but lists no plugins counts as empty and takes the path
                // below.
                if (result.ok && ! result.descriptions.isEmpty())
                {
                    const int count = result.descriptions.size();
                    outcome.plugins = count;
                    lane.pluginTotal += count;
                    manager.appendLog ("  Waves shell OK: " + result.file + "  (" + juce::String (count)
                                       + " plugin(s))  [t: " + juce::String ((int) (msSince (attemptStartMs) / 1000))
                                       + " s]");
                    if (lane.handleResult)
                        lane.handleResult (result);
                    return;
                }

                // An empty shell is neither blacklisted nor marked failed here: the result
                // does not reach the catalogue.
                attemptTimedOut = result.status == ParallelSubprocessScanPool::Result::timedOut;
                // These two flags last across attempts. A crash on attempt 1 followed by plain
                // empty answers on 2 and 3 still leaves crashed set, so isCleanEmpty() is false
                // and the shell is not taken for an empty one.
                if (result.factoryEmpty)
                    outcome.factoryEmpty = true;
                if (result.status == ParallelSubprocessScanPool::Result::crashed)
                    outcome.crashed = true;

                const juce::String why = attemptTimedOut                           ? ", TIMED OUT"
                    : result.status == ParallelSubprocessScanPool::Result::crashed ? ", worker crashed"
                                                                                   : "";
                manager.appendLog ("  Waves shell EMPTY (0 plugins, attempt " + juce::String (attempt) + why
                                   + "): " + result.file);
            };

            pool.scanAllSync (lane.formatName, juce::StringArray (path), onResult,
                              [&lane] { return stopRequested (lane); });

            if (outcome.plugins == 0)
            {
                // factoryEmpty does not affect isCleanEmpty(), so this shell can still be listed
                // as answered empty.
                if (outcome.factoryEmpty)
                {
                    manager.appendLog ("  Waves shell VACIO SEGUN SU PROPIO FACTORY - sin reintentos (no es un vacio "
                                       "dudoso; el shell declara 0 clases): "
                                       + name);
                    break;
                }
                if (attemptTimedOut)
                {
                    // A wedged licence engine does not recover within the scan.
                    outcome.timedOut = true;
                    manager.appendLog ("  Waves shell TIMED OUT - not retrying (a wedged licence engine won't "
                                       "recover); left for the next scan / Force-add: "
                                       + name);
                    break;
                }
                // No pause follows the third attempt, since the loop ends there.
                if (attempt <= 2 && ! stopRequested (lane))
                    pauseBeforeRetry (lane);
            }
        }

        if (attempt >= 3 || outcome.plugins > 0)
            break;
    }

    // Every way out of the loop is a break that arrives here; a return inside the loop would leave
    // the flag set.
    manager.wavesShellActive = false;
    return outcome;
}

void wavesLane (WavesLaneJob job)
{
    auto& lane = job.lane;
    auto& manager = lane.manager;
    const auto startMs = juce::Time::getMillisecondCounter();

    for (int i = 0; i < job.shells.size(); ++i)
    {
        if (stopRequested (lane))
            break;

        // Checked before each shell, so one already begun runs to its own limits. With 900 s and
        // shells taking 500 s each, the second starts at 500 s, and the third and later ones are
        // handed over at 1000 s.
        if (msSince (startMs) > (juce::uint32) lane.laneBudgetMs)
        {
            manager.appendLog ("  Waves lane budget spent (" + juce::String (lane.laneBudgetMs / 1000)
                               + " s) - remaining shell(s) retried at the end of the scan, alone");
            for (int j = i; j < job.shells.size(); ++j)
                job.retryAlone.add (job.shells[j]);
            break;
        }

        const auto& shell = job.shells[i];
        const auto outcome = scanWavesShell (lane, shell, "Waves: ");

        // A stop before the first attempt returns an outcome with no flag set, which looks like a
        // clean empty answer; the second test keeps it out of the list. A shell that had entries
        // before is not accepted as empty either and falls through to the lone retry. The set is
        // looked up by lower-cased path.
        if (outcome.isCleanEmpty() && ! stopRequested (lane)
            && job.filesWithEntriesBefore.count (shell.toLowerCase().toStdString()) == 0)
        {
            // Nothing lost by an empty answer: whether it is remembered as empty is decided
            // at the end of the scan, once it is known whether the licence engine is alive.
            job.answeredEmpty.add (shell);
            continue;
        }

        // A shell interrupted by a stop goes into neither list.
        if (outcome.plugins > 0 || stopRequested (lane))
            continue;

        // Left here are shells that timed out, crashed or spent their budget, and those that
        // answered empty despite earlier entries.
        job.retryAlone.add (shell);
    }

    if (! job.answeredEmpty.isEmpty())
        manager.appendLog ("  Waves: " + juce::String (job.answeredEmpty.size())
                           + " shell(s) ANSWERED EMPTY - verdict deferred to end of scan (needs proof the licence "
                             "engine is alive)");

    manager.appendLog ("  Waves total exposed this scan: " + juce::String (lane.pluginTotal)
                       + " plugin(s)  [t: " + juce::String ((int) (msSince (startMs) / 1000)) + " s]");

    setStatusLine (manager,
                   stopRequested (lane)
                       ? juce::translate ("Waves: scan stopped before the shells were read")
                       : wavesSummaryLine (lane.pluginTotal, job.shellsUnchanged, job.shellsSkippedEmpty));
    // Set last, once the lists, the log and the status line are finished.
    job.laneDone = true;
}

void sortShells (juce::StringArray& shells, const std::unordered_map<std::string, int>& entriesPerFile)
{
    struct Key
    {
        juce::String path;
        int entries = -1; // -1: not in the catalogue
        juce::int64 size = 0;
    };

    // Sizes and entry counts are read once, up front: the comparison then needs no file access,
    // and a file changing meanwhile cannot make the order inconsistent.
    std::vector<Key> keys;
    keys.reserve ((size_t) shells.size());
    for (const auto& path : shells)
    {
        const auto found = entriesPerFile.find (path.toLowerCase().toStdString());
        keys.push_back ({ path, found != entriesPerFile.end() ? found->second : -1, fileSystemSize (path) });
    }

    std::stable_sort (keys.begin(), keys.end(),
                      [] (const Key& a, const Key& b)
                      {
                          // A count of 0 still means catalogued. Counts of 12, 40 and none sort as
                          // 40, 12, none, however large the uncatalogued file is; size matters
                          // only between equal counts or two uncatalogued shells.
                          const bool aFound = a.entries >= 0, bFound = b.entries >= 0;
                          if (aFound != bFound)
                              return aFound;
                          if (aFound && a.entries != b.entries)
                              return a.entries > b.entries;
                          if (a.size != b.size)
                              return a.size > b.size;
                          return a.path.compareIgnoreCase (b.path) < 0;
                      });

    shells.clearQuick();
    for (const auto& key : keys)
        shells.add (key.path);
}

juce::String wavesSkippedText (int shellsSkippedEmpty)
{
    if (shellsSkippedEmpty <= 0)
        return {};
    // The number goes in after translation, so one translation entry serves every count.
    return juce::translate ("<n> shell(s) skipped (recorded empty by an earlier scan) - use Deep re-scan "
                            "(Shift+click Scan) to retry them")
        .replace ("<n>", juce::String (shellsSkippedEmpty));
}

juce::String wavesSummaryLine (int pluginTotal, int shellsUnchanged, int shellsSkippedEmpty)
{
    const auto skipped = wavesSkippedText (shellsSkippedEmpty);
    const auto thenSkipped
        = [&skipped] (juce::String line) { return skipped.isEmpty() ? line : line + " - " + skipped; };

    // The first case that applies wins, and the skipped part is appended to it. Totals of 0
    // plugins, 3 unchanged and 2 skipped give the "catalogue kept" text for 3, then the skipped
    // text for 2; with 12 plugins the unchanged shells go unmentioned.
    if (pluginTotal >= 1)
        return thenSkipped (
            juce::translate ("Waves: <n> plugin(s) loaded").replace ("<n>", juce::String (pluginTotal)));

    if (shellsUnchanged >= 1)
        return thenSkipped (juce::translate ("Waves: catalogue kept - <n> shell(s) unchanged (not re-read this scan)")
                                .replace ("<n>", juce::String (shellsUnchanged)));

    if (skipped.isNotEmpty())
        return juce::translate ("Waves: 0 plugins") + " - " + skipped;

    return juce::translate (
        "Waves: 0 plugins exposed - check the licences (Waves Central), then Deep re-scan; see the log");
}
} // namespace ko
