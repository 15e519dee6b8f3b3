// The scan proper, on the scanner thread: the VST3 passes, the Audio Unit pass and the
// closing steps. Plugin code runs only in scanner children; this thread plans, routes
// the children's answers to the result handler and keeps the catalogue saved.

#include "Catalogue/PluginScanManager.h"

#include "Scanning/LatencyProbeWorker.h"
#include "Scanning/LocalPluginServer.h"
#include "Scanning/ParallelScanPool.h"
#include "Scanning/ScanResultHandler.h"
#include "Scanning/ScannerChildren.h"
#include "Scanning/WavesShellLane.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace ko
{
namespace
{
using Result = ParallelSubprocessScanPool::Result;

// Matches the text anywhere in the path and in any letter case, so a folder of that name marks the
// files inside it as shells too.
bool isShellPath (const juce::String& path)
{
    return path.containsIgnoreCase ("WaveShell");
}

// Every worker count of a scan is clamped to this.
int workerCap()
{
    // The standard lets hardware_concurrency() return 0 when the count is unknown; 4 is taken
    // then. Otherwise the floor is 2: one core gives 2, eight give 8.
    const auto n = (int) std::thread::hardware_concurrency();
    if (n == 0)
        return 4;
    return n <= 2 ? 2 : n;
}

// The unsigned subtraction stays right when the millisecond counter wraps to 0 between the two
// readings. The division drops the remainder: 1999 ms reads as 1.
juce::String wholeSecondsSince (juce::uint32 startMs)
{
    return juce::String ((juce::Time::getMillisecondCounter() - startMs) / 1000);
}
} // namespace

//==============================================================================
struct PluginScanManager::ScannerThread::ScanRun
{
    // The lane's callbacks capture `thread` by reference and this object by pointer. A ScanRun
    // must therefore stay where it was built and outlive whatever runs the lane; scanVst3Phase
    // joins the lane thread before it returns.
    explicit ScanRun (ScannerThread& thread)
        : context (thread.scanManager, thread.sampleRate),
          lane { thread.scanManager, thread.pluginFormat.getName(), [&thread] { return thread.threadShouldExit(); },
                 [this] (const Result& r) { context.handleScanResult (r); }, thread.scanManager.scannerChildExecutable }
    {
    }

    juce::uint32 startMs = juce::Time::getMillisecondCounter();
    ScanResultContext context;
    WavesLaneContext lane;
    int cap = workerCap();

    // Both count shells left unread because their fingerprint is unchanged: the first had
    // catalogue entries, the second had none and was marked failed. They feed the status line.
    int shellsUnchanged = 0;
    int shellsSkippedEmpty = 0;
    // Handed to the shell lane with its job and read by closeScan, which runs after the lane
    // thread has been joined and so needs no lock for them.
    juce::StringArray retryAlone;
    juce::StringArray answeredEmpty;

    // Files of the finished main pass, added to the count a later pass reports. The total starts
    // at 1 so that a fraction can be computed before the real total is known.
    int progressDone = 0;
    int progressTotal = 1;
};

//==============================================================================
void PluginScanManager::ScannerThread::runScan()
{
    // One ScanRun on this stack carries the lists, counters and lane context from the VST3 phase
    // to closeScan. After a stop request both still run, skipping their remaining work, so a
    // completion is posted for a stopped scan too.
    ScanRun scan (*this);
    scanVst3Phase (scan);
    // Audio Units come from the system's component registry, which a build without an
    // Audio Unit format (every Linux build) does not have: there is no Audio Unit pass.
    postCompletion (closeScan (scan));
}

// Sorts the files on disk into skipped, shell, heavy and light. Shells go to a lane thread while a
// pool of children reads the rest; heavy failures and empty new files then get a second pass, each
// in its own pool, started after the lane is joined and the main pool destroyed.
void PluginScanManager::ScannerThread::scanVst3Phase (ScanRun& scan)
{
    auto& m = scanManager;
    auto& context = scan.context;
    const auto stopping = [this] { return threadShouldExit(); };

    // Saves between passes. Once a stop is asked for, the save is flushed at once instead, and
    // skipped when no message manager exists; getInstanceWithoutCreating() avoids making one
    // during shutdown.
    const auto checkpoint = [this, &m] {
        if (! threadShouldExit())
            saveCheckpoint();
        else if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            m.flushSaveNow();
    };

    // Preparation.
    m.scanPhase.store (1);
    m.scanFraction.store (0.0f);
    {
        // The phase and the fraction are atomics, but the current item is a string, so writing it
        // takes progressLock.
        const std::lock_guard<std::mutex> lock (m.progressLock);
        m.scanCurrentItem.clear();
    }
    m.appendLog ("=== Phase 1: scanning (parallel) ===");
    for (int i = 0; i < searchPath.getNumPaths(); ++i)
        m.appendLog ("  Search path: " + searchPath[i].getFullPathName());

    const auto files = listVst3EntriesOnDisk (searchPath);
    m.appendLog ("  Files on disk: " + juce::String (files.size()));
    // Must come before the split below, which asks fileWeight() which files reach the heavy
    // threshold.
    context.fillWeights (files);

    // Words matched against the whole path, folders included. The first applies to every scan, the
    // other two just while showAllPlugins is off.
    juce::StringArray filterWords { "-ARA" };
    if (! m.showAllPlugins.load())
        filterWords.addArray (juce::StringArray { "VocAlign", "Revoice" });

    // Records which files had entries before this scan adds results. The classification and the
    // handling of empty answers both compare against that earlier state.
    context.captureCatalogue();
    const auto& filesWithEntriesBefore = context.filesWithEntriesBefore;
    CatalogueKeySet failedAtStart;
    {
        // Works on a copy: the loop below erases from the live set, yet each file is judged by how
        // it stood at the start.
        const std::lock_guard<std::mutex> lock (m.listMutex);
        failedAtStart = m.scanFailedFiles;
    }

    // Classification: what need not or must not be read.
    juce::StringArray filesToScan;
    int preBlacklisted = 0, unchangedSkipped = 0, knownFailedSkipped = 0, dawLockedSkipped = 0;

    for (const auto& path : files)
    {
        // Lower-case key for the set and map lookups; the path itself keeps its case for the scan
        // lists and the log.
        const auto key = CatalogueListCodec::toLowerKey (path);
        const bool hadEntries = filesWithEntriesBefore.count (key) > 0;
        const bool failedBefore = failedAtStart.count (key) > 0;

        std::optional<FileFingerprint> stored;
        {
            // The lock covers just the lookup. The stored fingerprint is copied out so that the
            // file on disk is examined with listMutex free.
            const std::lock_guard<std::mutex> lock (m.listMutex);
            if (const auto it = m.scannedFileFingerprints.find (key); it != m.scannedFileFingerprints.end())
                stored = it->second;
        }
        // A file without a stored fingerprint counts as changed.
        const bool unchanged = stored.has_value() && *stored == fingerprintOfFile (path);

        // Shells are settled here and skip the rules further down, including the DAW check and the
        // word filter. A shell whose path contains "-ARA" falls through to those rules, where the
        // filter word stops it if no earlier rule has.
        if (isShellPath (path) && ! path.containsIgnoreCase ("-ARA"))
        {
            // Read when new (no entries, no failure) or when the fingerprint differs or is absent.
            // What remains is unchanged: with entries it counts as known, without them it is a
            // remembered failure. So a shell with entries but no fingerprint is read again.
            if ((! hadEntries && ! failedBefore) || ! unchanged)
                filesToScan.add (path);
            else if (hadEntries)
            {
                ++unchangedSkipped;
                ++scan.shellsUnchanged;
            }
            else
            {
                ++knownFailedSkipped;
                ++scan.shellsSkippedEmpty;
            }
            continue;
        }

        // A failed file gets another attempt only if a stored fingerprint exists and differs from
        // the file on disk. With no fingerprint there is no evidence of change, so it stays
        // skipped.
        if (failedBefore && (! stored.has_value() || unchanged))
        {
            ++knownFailedSkipped;
            continue;
        }

        if (isDawBundledPath (path))
        {
            // Moves the file from the failed set to the locked set under one lock, so no reader
            // holding listMutex sees it in both.
            const std::lock_guard<std::mutex> lock (m.listMutex);
            m.dawLockedFiles.insert (key);
            m.scanFailedFiles.erase (key);
            ++dawLockedSkipped;
            continue;
        }

        // Stands before the word filter, so an unchanged file that is already catalogued keeps its
        // entries even when a filter word matches its path.
        if (hadEntries && unchanged)
        {
            ++unchangedSkipped;
            continue;
        }

        // A match is blacklisted without being opened, and is not added to the failed set.
        if (std::any_of (filterWords.begin(), filterWords.end(),
                         [&path] (const juce::String& word) { return path.containsIgnoreCase (word); }))
        {
            m.knownList.addToBlacklist (path);
            ++preBlacklisted;
            continue;
        }

        // Given the earlier test, a failed file that gets this far has a fingerprint that differs.
        // Both marks of the old failure, blacklist and failed set, are dropped so that this scan's
        // result decides.
        if (failedBefore)
        {
            m.appendLog ("  failed file CHANGED on disk - retrying: " + path);
            m.knownList.removeFromBlacklist (path);
            const std::lock_guard<std::mutex> lock (m.listMutex);
            m.scanFailedFiles.erase (key);
        }
        filesToScan.add (path);
    }

    // Split and summary.
    juce::StringArray shellList, heavyList, lightList;
    // The shell test comes first, so a shell goes to the lane whatever its weight. A file exactly
    // at the threshold is heavy.
    for (const auto& path : filesToScan)
    {
        if (isShellPath (path))
            shellList.add (path);
        else if (context.fileWeight (path) >= ScanResultContext::heavyWeightBytes)
            heavyList.add (path);
        else
            lightList.add (path);
    }

    // Shells are not counted, since the lane reads them. With a cap of 8, 0 files give 1 worker, 3
    // give 3 and 40 give 8.
    const int n = heavyList.size() + lightList.size();
    const int workers = std::max (1, std::min (std::max (n, 1), scan.cap));
    m.appendLog ("  " + juce::String (n) + " files to scan (" + juce::String (preBlacklisted) + " pre-blacklisted, "
                 + juce::String (unchangedSkipped) + " unchanged-skipped, " + juce::String (knownFailedSkipped)
                 + " known-failed-skipped, " + juce::String (dawLockedSkipped) + " DAW-locked-skipped), "
                 + juce::String (workers) + " parallel workers"
                 + (heavyList.isEmpty() ? juce::String()
                                        : "; " + juce::String (heavyList.size()) + " heavy shell(s) last"));

    auto mainList = lightList;
    mainList.addArray (heavyList);
    if (mainList.size() >= 2)
        mainList = context.heaviestFirst (mainList);
    // Counts the main list alone and is at least 1, which keeps the division in onProgress defined
    // when there is nothing to scan.
    scan.progressTotal = std::max (1, mainList.size());
    scan.progressDone = 0;

    const auto setStatus = [&m] (const juce::String& text) {
        const std::lock_guard<std::mutex> lock (m.wavesStatusLock);
        m.wavesStatusLine = text;
    };
    // Clears what an earlier scan left in the status line.
    setStatus ({});

    // Handed to each pool in turn; the pool's own total is ignored. With 10 main files, the fourth
    // gives 4/10 = 0.4. A later pass starts from progressDone = 10, so its first file gives 11/10,
    // which is clamped to 1.
    const auto onProgress = [&m, &scan] (int done, int, const juce::String& file) {
        {
            const std::lock_guard<std::mutex> lock (m.progressLock);
            m.scanCurrentItem = file;
        }
        const auto fraction = (float) (done + scan.progressDone) / (float) scan.progressTotal;
        m.scanFraction.store (juce::jlimit (0.0f, 1.0f, fraction));
    };

    // The shell lane: one vendor's shells, one after another, alone, beside the main pass.
    std::atomic<bool> laneDone { shellList.isEmpty() };
    // Has to be joined before this method returns: destroying a joinable std::thread ends the
    // process, and the lane uses locals such as laneDone.
    std::thread laneThread;

    if (shellList.isEmpty() || threadShouldExit())
    {
        // Unchanged shells with entries bring the usual summary with 0 read; if there are just
        // remembered empty ones, the line says they were not read; with neither it stays blank.
        if (! threadShouldExit())
        {
            // No shell to read: say why, or nothing when there are none at all.
            if (scan.shellsUnchanged >= 1)
                setStatus (wavesSummaryLine (0, scan.shellsUnchanged, scan.shellsSkippedEmpty));
            else if (scan.shellsSkippedEmpty >= 1)
                setStatus (juce::translate ("Waves: not read this scan") + " - "
                           + wavesSkippedText (scan.shellsSkippedEmpty));
        }
    }
    else
    {
        // Reduces the entries known before the scan to a count per file for sortShells. The list
        // is put in order before the thread receives it.
        std::unordered_map<std::string, int> entriesPerFile;
        for (const auto& [file, entries] : context.entriesBeforeByFile)
            entriesPerFile[file] = entries.size();
        sortShells (shellList, entriesPerFile);

        m.appendLog ("=== Waves first (own thread, heaviest first): " + juce::String (shellList.size())
                     + " WaveShell(s) - la libreria arranca en PARALELO ===");
        {
            const std::lock_guard<std::mutex> lock (m.progressLock);
            m.scanCurrentItem.clear();
        }
        setStatus ("Waves: starting...");
        // A negative value lies outside the 0 to 1 that onProgress writes and means no measured
        // progress. The main pass replaces it with its first report.
        m.scanFraction.store (-1.0f);

        // laneDone can travel only by reference, as an atomic cannot be copied. It tells this
        // thread whether the lane is still reading.
        laneThread = std::thread (wavesLane, WavesLaneJob { shellList, scan.lane, scan.retryAlone, scan.answeredEmpty,
                                                            filesWithEntriesBefore, scan.shellsSkippedEmpty,
                                                            scan.shellsUnchanged, laneDone });
    }

    // Main pass.
    const int poolSize = std::max (1, workers - ((! shellList.isEmpty() && ! laneDone.load()) ? 1 : 0));
    // Filled by the main pass's callback: heavy files that failed or came back empty, and light
    // new files that came back empty. Their results are not handed to the handler yet, so a file
    // is not counted twice.
    juce::StringArray residueList, retryList;
    int dbKnownTotal = 0;

    {
        // This block bounds the main pool's life. The pool is destroyed at the closing brace,
        // after the lane join and before the children are counted and the later pools start.
        std::unique_ptr<ParallelSubprocessScanPool> pool;

        if (! mainList.isEmpty() && ! threadShouldExit())
        {
            // While the lane is reading, the pool has one worker fewer: 8 become 7, but 1 stays 1.
            pool = std::make_unique<ParallelSubprocessScanPool> (poolSize, m.scannerChildExecutable);
            const auto passStart = juce::Time::getMillisecondCounter();
            m.appendLog ("  scanning " + juce::String (mainList.size()) + " plugin(s) OUT-OF-PROCESS, "
                         + juce::String (poolSize)
                         + (laneDone.load() ? " workers (Waves done; no core reserved)..."
                                            : " workers (Waves still reading in the background; 1 core reserved)..."));

            // Four minutes in general and 90 seconds for light files; heavy files are named by
            // lower-case path so the pool can tell them apart.
            pool->timeoutMs = 240000;
            pool->lightTimeoutMs = 90000;
            for (const auto& path : heavyList)
                pool->heavyFiles.insert (path.toLowerCase());

            pool->scanAllSync (
                pluginFormat.getName(), mainList,
                [&] (Result& r) {
                    dbKnownTotal += r.dbKnown;
                    if (! r.ok || r.descriptions.isEmpty())
                    {
                        // Heavy files wait for Phase 3. A light file that failed, or that is empty
                        // now but had entries before, is final and goes to the handler. A light
                        // file with no earlier entries that answered empty is read once more.
                        if (context.isHeavyFile (r.file))
                            residueList.add (r.file);
                        else if (! r.ok || filesWithEntriesBefore.count (CatalogueListCodec::toLowerKey (r.file)) > 0)
                            context.handleScanResult (r);
                        else
                            retryList.add (r.file);
                        return;
                    }
                    if (context.isHeavyFile (r.file))
                        m.appendLog ("  OK out-of-process (host stayed safe): " + r.file);
                    context.handleScanResult (r);
                },
                stopping, onProgress);

            m.appendLog ("  [t] main VST3 pass: " + wholeSecondsSince (passStart) + " s");
            if (dbKnownTotal > 0)
                m.appendLog ("  " + juce::String (dbKnownTotal) + " latencies already known (factory DB) - not re-measured");
        }

        // The main pass may finish before the lane. The display then returns to unmeasured
        // progress for the wait, instead of standing at a full bar with an old file name.
        if (laneThread.joinable())
        {
            if (! laneDone.load())
            {
                {
                    const std::lock_guard<std::mutex> lock (m.progressLock);
                    m.scanCurrentItem.clear();
                }
                m.scanFraction.store (-1.0f);
            }
            // After this join the lane's lists and counters can be read without a lock. On a stop
            // request the wait relies on the lane polling the exit callback in its context.
            laneThread.join();
            if (! threadShouldExit())
                saveCheckpoint();
        }

        // Raised after the main pass, not during it, or onProgress would count these files twice.
        scan.progressDone += mainList.size();
    }
    m.appendLog ("  [children] after main pass + pool reset: "
                 + juce::String (countAliveScannerChildren (m.scannerChildExecutable)) + " alive");
    checkpoint();

    // Phase 3: heavy files that failed get one patient attempt each in a rich child.
    if (! residueList.isEmpty() && ! threadShouldExit())
    {
        // The lane has ended by now, so no worker is held back for it.
        const int w3 = std::max (1, std::min (residueList.size(), scan.cap));
        m.appendLog ("  Phase 3: " + juce::String (residueList.size()) + " residue shell(s) in ISOLATED RICH child(ren) ("
                     + juce::String (w3) + " worker(s); off-screen licence window; the host never loads them)...");

        ParallelSubprocessScanPool pool (w3, m.scannerChildExecutable);
        pool.richScan = true;
        pool.timeoutMs = 240000;
        pool.scanAllSync (
            pluginFormat.getName(), juce::StringArray (residueList),
            [&] (Result& r) {
                if (r.ok && ! r.descriptions.isEmpty())
                    m.appendLog ("  OK in isolated rich child (host safe): " + r.file);
                else
                    m.appendLog ("  still could not enumerate (host safe; retry next scan or Force-add): " + r.file);
                // Success or not, the result is final for this scan and goes to the handler; there
                // is no third attempt.
                context.handleScanResult (r);
            },
            stopping, onProgress);

        checkpoint();
        m.appendLog ("  [children] after Phase 3: " + juce::String (countAliveScannerChildren (m.scannerChildExecutable))
                     + " alive");
    }

    // New files whose first answer was empty are read once more before they count as empty.
    if (! retryList.isEmpty() && ! threadShouldExit())
    {
        m.appendLog ("  retrying " + juce::String (retryList.size())
                     + " new file(s) whose first read returned an EMPTY list...");

        // Only light files reach this list, hence the shorter limit. A second empty answer goes to
        // the handler like any other result.
        ParallelSubprocessScanPool pool (std::max (1, std::min (retryList.size(), scan.cap)), m.scannerChildExecutable);
        pool.timeoutMs = 90000;
        pool.scanAllSync (
            pluginFormat.getName(), retryList,
            [&] (Result& r) {
                if (r.ok && ! r.descriptions.isEmpty())
                    m.appendLog ("  OK on retry (first empty was transient): " + r.file);
                context.handleScanResult (r);
            },
            stopping, onProgress);

        checkpoint();
    }
}

// Runs after the lane is joined and the pools are gone. The second chance, the remembering of
// empty shells and the latency probe are each skipped on a stop request; the summaries, the reset
// of the phase and the returned totals are not.
PluginScanManager::ScanProgress PluginScanManager::ScannerThread::closeScan (ScanRun& scan)
{
    auto& m = scanManager;
    auto& context = scan.context;
    auto& lane = scan.lane;
    const auto exe = m.scannerChildExecutable;

    const auto setStatus = [&m] (const juce::String& text) {
        const std::lock_guard<std::mutex> lock (m.wavesStatusLock);
        m.wavesStatusLine = text;
    };

    // Second chance for the shells the lane did not finish, alone, once every pool is gone.
    if (! scan.retryAlone.isEmpty() && ! threadShouldExit())
    {
        {
            const std::lock_guard<std::mutex> lock (m.progressLock);
            m.scanCurrentItem.clear();
        }
        m.scanFraction.store (-1.0f);
        m.appendLog ("=== Waves second chance: " + juce::String (scan.retryAlone.size())
                     + " shell(s), alone (all scanner pools destroyed) ===");

        // Polls every 100 ms until no child is left, so that the shells really run alone. After 5
        // seconds, or on a stop request, the remaining children are killed and the code goes on
        // whatever the final count is.
        const auto checkStart = juce::Time::getMillisecondCounter();
        for (int alive = countAliveScannerChildren (exe);;)
        {
            if (alive < 1)
            {
                m.appendLog ("  field check: 0 scanner children alive");
                break;
            }
            if (juce::Time::getMillisecondCounter() - checkStart >= 5000 || threadShouldExit())
            {
                const int killed = killOrphanScannerWorkers ({}, exe);
                juce::Thread::sleep (200);
                m.appendLog ("  field check: " + juce::String (countAliveScannerChildren (exe))
                             + " scanner child(ren) alive after reaping " + juce::String (killed)
                             + " straggler(s) (expected 0)");
                break;
            }
            juce::Thread::sleep (100);
            alive = countAliveScannerChildren (exe);
        }

        const auto secondStart = juce::Time::getMillisecondCounter();
        int hits = 0;
        for (const auto& shell : scan.retryAlone)
        {
            if (threadShouldExit())
                break;
            // One budget covers the whole second pass and is checked between shells, so a shell
            // already started is not cut short here.
            if (juce::Time::getMillisecondCounter() - secondStart > (juce::uint32) lane.laneBudgetMs)
            {
                m.appendLog ("  Waves second-chance budget spent - remaining shell(s) left for the next scan");
                break;
            }
            // Runs directly on this thread, one shell at a time. A shell counts as recovered only
            // if it yields at least one plugin.
            if (scanWavesShell (lane, shell, "Waves (2nd chance): ").plugins > 0)
                ++hits;
        }
        m.appendLog ("  Waves second chance done: " + juce::String (hits) + "/" + juce::String (scan.retryAlone.size())
                     + " shell(s) recovered  [t: " + wholeSecondsSince (secondStart) + " s]");

        if (! threadShouldExit())
        {
            setStatus (wavesSummaryLine (lane.pluginTotal, scan.shellsUnchanged, scan.shellsSkippedEmpty));
            saveCheckpoint();
        }
    }

    // Shells that answered empty are remembered only with proof that the licence engine ran.
    if (! scan.answeredEmpty.isEmpty() && ! threadShouldExit())
    {
        // Either sign is enough: a plugin read from some shell in this scan, or the licence server
        // running now. It is worked out once and applies to the whole list.
        const bool proof = lane.pluginTotal >= 1 || wls::isProcessRunningWithPathSuffix ("/WavesLocalServer");
        for (const auto& shell : scan.answeredEmpty)
        {
            const auto name = juce::File (shell).getFileNameWithoutExtension();
            if (proof)
            {
                {
                    const std::lock_guard<std::mutex> lock (m.listMutex);
                    // The failed mark and the fingerprint belong together: the next classification
                    // skips a shell without entries only when it is marked failed and its
                    // fingerprint still matches.
                    m.scanFailedFiles.insert (CatalogueListCodec::toLowerKey (shell));
                }
                m.recordScannedFileFingerprint (shell);
                m.appendLog ("  Waves shell confirmed EMPTY - remembered; skipped on future scans while unchanged "
                             "(Deep re-scan retries): "
                             + name);
            }
            else
            {
                // Neither mark is written here, so a shell with no earlier entries or failure
                // still counts as new in the next scan.
                m.appendLog ("  Waves shell ANSWERED EMPTY with NO proof the licence engine is alive (no Waves success "
                             "this scan, licence server not running) - NOT remembered; will retry next scan: "
                             + name);
            }
        }
        saveCheckpoint();
    }

    // Phase 1 summary.
    m.scanFraction.store (1.0f);
    {
        // The result counters belong to the context and are read under its resultLock.
        const juce::ScopedLock lock (context.resultLock);
        m.appendLog ("  Phase 1 done: " + juce::String (context.filesOk) + " ok, " + juce::String (context.filesFiltered)
                     + " filtered (DAW/ARA/multicanal), " + juce::String (context.filesFailed) + " failed, "
                     + juce::String (context.multichannelDropped) + " multicanal skipped" + "  [t: "
                     + wholeSecondsSince (scan.startMs) + " s total]");
    }

    // Phase 2: the latency probe, out of process, only when the user asked for it.
    int latencyMeasured = 0, latencyFailed = 0;
    if (threadShouldExit() || ! m.latencyProbeEnabled)
    {
        m.appendLog ("=== Phase 2 (auto latency probe) not run ===");
        m.appendLog (" Use the 'Measure latencies' button to measure every plugin's latency (parallel, cached); until "
                     "then each is measured live on load.");
    }
    else
    {
        m.scanPhase.store (2);
        m.scanFraction.store (0.0f);
        {
            const std::lock_guard<std::mutex> lock (m.progressLock);
            m.scanCurrentItem.clear();
        }
        m.appendLog ("=== Phase 2: probing latencies ===");

        // The probe threads share this job by reference, so it must be filled before they start
        // and stay alive until they are joined.
        LatencyProbeJob job;
        job.shouldStop = [this] { return threadShouldExit(); };
        job.manager = &m;
        job.formatName = pluginFormat.getName();
        job.childExecutable = exe;
        // Picks the plugins whose stored latency is -1. A failed probe is stored below as -2,
        // which this test does not match.
        for (const auto& d : m.knownList.getTypes())
            if (m.getReportedLatencySamples (d) == -1)
                job.descriptions.add (d);
        job.total = job.descriptions.size();
        m.appendLog ("  " + juce::String (job.total) + " plugin(s) need a latency probe");

        // With nothing to probe one worker still starts; with 5 plugins and a cap of 8 there are
        // 5.
        const int workers = std::max (1, std::min (job.total, scan.cap));
        m.appendLog ("  probing OUT-OF-PROCESS with " + juce::String (workers)
                     + " parallel workers (rich window for heavy shells; host stays safe)...");

        std::vector<std::thread> probeThreads;
        for (int i = 0; i < workers; ++i)
            probeThreads.emplace_back (latencyProbeWorker, std::ref (job));
        // All workers must have ended before the results are read, as the loop below takes no
        // lock.
        for (auto& t : probeThreads)
            t.join();

        const int rate = (int) sampleRate;
        for (const auto& d : job.descriptions)
        {
            // No result means the probe did not report, for instance after a stop. The stored
            // latency is left alone and neither counter moves.
            const auto it = job.results.find (CatalogueListCodec::toKey (d.createIdentifierString()));
            if (it == job.results.end())
                continue;
            // A negative result is stored as -2 with rate 0. Zero is a valid latency and counts as
            // measured, stored with the rate it belongs to.
            if (it->second < 0)
            {
                m.setReportedLatencySamples (d, -2, 0);
                ++latencyFailed;
            }
            else
            {
                m.setReportedLatencySamples (d, it->second, rate);
                ++latencyMeasured;
            }
        }
        m.maybeIncrementalSave();

        m.scanFraction.store (1.0f);
        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            m.flushSaveNow();
    }

    // Final summary.
    const int known = m.knownList.getNumTypes();
    // A net difference: entries removed during the scan offset new ones. From 100 down to 97 gives
    // 0 rather than -3.
    const int added = std::max (0, known - knownAtStart);
    int failed = 0, filtered = 0;
    {
        const juce::ScopedLock lock (context.resultLock);
        failed = context.filesFailed;
        filtered = context.filesFiltered;
    }
    m.appendLog ("=== Done: " + juce::String (known) + " known (" + juce::String (added) + " new, " + juce::String (failed)
                 + " failed scan), " + "latencies: " + juce::String (latencyMeasured) + " ok, "
                 + juce::String (latencyFailed) + " failed ===");

    // Back to 0 once the last step is over, also when the scan was stopped.
    m.scanPhase.store (0);
    {
        const std::lock_guard<std::mutex> lock (m.progressLock);
        m.scanCurrentItem.clear();
    }
    // The values are matched to the fields by position, so this order must follow the order of
    // ScanProgress's fields.
    return { known, added, failed, filtered, latencyMeasured, latencyFailed };
}
} // namespace ko
