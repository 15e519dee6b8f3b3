#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include "Catalogue/CatalogueListCodec.h"
#include "Catalogue/CatalogueSaveScheduler.h"
#include "Catalogue/CatalogueStore.h"
#include "Catalogue/LatencyDatabase.h"
#include "Catalogue/ScanJournal.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ko
{
struct PreflightProbes;

/** The one owner of what the host knows about installed plugins: the catalogue of plugin
    descriptions, the user's lists (My list, the blacklist with reasons, excluded plugins,
    time bypass), what scanning learned about files, the in-host probe crashers, measured
    latencies, preflight results and a bounded scan log. The audio engine holds exactly one
    for the whole run.

    Locks: `listMutex` guards every keyed list and the journal queues, `preflightMutex` the
    preflight maps, `logMutex` the scan log lines and `loadedInHostMutex` the plugins loaded
    in the rack. When two are held, `listMutex` comes first and `logMutex` second; nothing
    takes `listMutex` while holding `logMutex`. The catalogue (`knownList`) and `latencyDb`
    have locks of their own; neither is called with `listMutex` held.

    The data members are public on purpose: the scanner, the rack's load path and the plugin
    manager read and fill them under the locks named above. */
class PluginScanManager
{
public:
    //==============================================================================
    struct JournalLatency
    {
        std::string identifier;
        juce::int32 samples = -1;
        juce::int32 sampleRate = 0; // Hz, 0 = any rate
    };

    using PreflightFingerprint = FileFingerprint;

    enum class PreflightVerdict
    {
        None = 0,
        Ok = 1,
        Failed = 2,
        Skipped = 3
    };

    struct PreflightRecord
    {
        PreflightVerdict verdict = PreflightVerdict::None;
        std::string note;
    };

    struct JournalExclusion
    {
        std::string identifier;
        bool excluded = true;
    };

    struct JournalFingerprint
    {
        std::string path;
        PreflightFingerprint fingerprint;
    };

    /** What a scan or a latency-only pass reports when it ends. */
    struct ScanProgress
    {
        int totalKnown = 0;
        int newlyAdded = 0;
        int failed = 0;
        int filtered = 0;
        int latencyMeasured = 0;
        int latencyFailed = 0;
    };

    /** The background thread of a scan or a latency-only pass: at most one per manager,
        held in `scannerThread` from its start until its completion ran on the message
        thread. */
    class ScannerThread : public juce::Thread
    {
    public:
        ScannerThread (PluginScanManager& scanManager, juce::AudioPluginFormat& pluginFormat,
                       const juce::FileSearchPath& searchPath, const juce::File& deadMansFile,
                       std::function<void (ScanProgress)> onComplete, bool latencyOnly, bool useGivenPlugins,
                       juce::Array<juce::PluginDescription> givenPlugins, double sampleRate, int blockSize);

        /** Asks the run to stop and waits for it: the run uses the members below until it
            returns, so the object must outlive it. */
        ~ScannerThread() override;

        void run() override;

        /** Blocks until the message thread has saved everything; returns at once while
            stopping or without a message loop, and stops waiting when a stop is asked. */
        void saveCheckpoint();

        PluginScanManager& scanManager;
        juce::AudioPluginFormat& pluginFormat;
        const juce::FileSearchPath searchPath;
        const juce::File deadMansFile;
        std::function<void (ScanProgress)> onComplete;
        const bool latencyOnly;
        const bool useGivenPlugins;
        juce::Array<juce::PluginDescription> givenPlugins;
        const double sampleRate;
        const int blockSize;
        const int knownAtStart;

    private:
        struct ScanRun;
        void runScan();
        void runLatencyOnlyPass();
        void scanVst3Phase (ScanRun&);
        ScanProgress closeScan (ScanRun&);
        void postCompletion (ScanProgress);

        JUCE_DECLARE_NON_COPYABLE (ScannerThread)
    };

    /** Delayed journal write. */
    class TrailingSaveTimer : public juce::Timer
    {
    public:
        explicit TrailingSaveTimer (PluginScanManager& ownerToUse)
            : owner (ownerToUse)
        {
        }
        void timerCallback() override;

        PluginScanManager& owner;
    };

    /** Groups list edits so that they cause one full save, when the outermost batch ends.
        The depth lives in the manager, so batches opened on different threads share it. */
    class ScopedExclusionBatch
    {
    public:
        explicit ScopedExclusionBatch (PluginScanManager& manager);
        ~ScopedExclusionBatch();

    private:
        PluginScanManager* manager;
        JUCE_DECLARE_NON_COPYABLE (ScopedExclusionBatch)
    };

    //==============================================================================
    /** Loads the catalogue and every list from the settings file. */
    PluginScanManager (juce::AudioPluginFormatManager& formatManager, juce::ApplicationProperties& appProperties);

    /** Stops the manager's threads, waits a bounded time for preflight probes, and performs
        a full save. A scanner thread that does not stop within `scannerStopTimeoutMs` still
        uses this manager: it is then neither freed nor is this manager, the process ends
        right after the save instead (see the destructor). */
    ~PluginScanManager();

    //==============================================================================
    /** Writes the catalogue and every list into the settings file at once and saves the user
        latency file when it changed. Only when the settings file was written are the journal
        queues emptied and the scan journal removed; a failed write keeps both (and logs a
        "[WARN]" line), so that a crash before the next good save still replays them. Any
        thread. Nothing at all while settings writes are suppressed. */
    void saveToProperties();

    /** Writes the line to the application log and keeps it among the last 1000 scan log
        lines. Any thread. */
    void appendLog (const juce::String& line);

    /** A copy of the scan log lines, oldest first. */
    juce::StringArray getLogLines() const;

    /** Writes the scan journal now, or arms one trailing write: at most one write every
        2 seconds. Call after changing the catalogue or the journal queues. Any thread. */
    void maybeIncrementalSave();

    /** Asks for one full save on the message thread. Any thread. */
    void flushSaveNow();

    /** "KOStagebay.scanjournal" beside the settings file; a default File without one, or
        while a damaged journal is held (journalHeld). */
    juce::File scanJournalFile() const;

    //==============================================================================
    /** Starts a scan of the given folders on the scanner thread, unless one runs (then
        nothing happens and onDone is never called). Without a plugin format onDone gets
        the catalogue size and zeros at once. Otherwise onDone is called once on the
        message thread after the scan has saved and ended leftover children. Message thread. */
    void scanAsync (const juce::FileSearchPath& paths, std::function<void (ScanProgress)> onDone);

    /** Remembers an Audio Unit's version so that the next scan skips it while unchanged;
        a version of 0 does nothing. Saved by the next full save. */
    void recordAuComponentVersion (const juce::String& identifier, juce::int64 version);

    /** An edit's save: at once outside a batch, else when the outermost batch ends. */
    void saveOrDeferToBatchEnd();

    //==============================================================================
    /** The plugin's latency in samples: the value stored in this run (measured, or restored
        at start) when there is one, else the latency database's answer. -1 unknown, -2
        unmeasurable. */
    int getReportedLatencySamples (const juce::PluginDescription&) const;

    /** Stores a measured latency for this run, queues it for the journal and records it in
        the user latency database at that rate. Callers then call maybeIncrementalSave(). */
    void setReportedLatencySamples (const juce::PluginDescription&, int samples, int sampleRate);

    /** Forgets the "unmeasurable" mark (-2) of each given plugin that has it, in this run
        and in the user latency database, so that it is measured again. Answers how many
        had it; when any did, asks for a full save. */
    int clearUnmeasurableLatencies (const juce::Array<juce::PluginDescription>& plugins);

    //==============================================================================
    /** Measures the given plugins' latencies inside this process, one after another on the
        message thread, each instance created under the probe dead-man file and measured under
        the fault guard. Nothing happens (and no function is called) while a batch runs.
        progress (current from 1, total, name) before each plugin; done (measured, failed)
        once at the end. Message thread. */
    void measureSelectedLatenciesAsync (const juce::Array<juce::PluginDescription>& plugins, double sampleRate,
                                        int blockSize, std::function<void (int, int, juce::String)> progress,
                                        std::function<void (int, int)> done);

    /** The in-host batch's step: takes the next plugin, or ends the batch. */
    void measureNextSelectedLatency();

    /** Measures the given plugins' latencies out of process, in parallel scanner children,
        on the scanner thread (heavy and copy-protected plugins and user-blacklisted ones are
        left out). Nothing happens while a scanner thread exists; with no plugin or no format
        onDone is called at once. Message thread. */
    void measureSelectedLatenciesLightAsync (const juce::Array<juce::PluginDescription>& plugins, double sampleRate,
                                             int blockSize, std::function<void (ScanProgress)> onDone);

    //==============================================================================
    /** Sample rate and block size that validation probes ask for; 0 where unknown. */
    struct ProbeConfig
    {
        double sampleRate = 0.0;
        int blockSize = 0;
    };

    /** The plugin's stored verdict; a pass counts only while the plugin's file is unchanged. */
    PreflightVerdict getPreflightVerdict (const juce::PluginDescription&) const;
    /** Stores or replaces the verdict (no save). */
    void setPreflightVerdict (const juce::PluginDescription&, PreflightVerdict, const juce::String& note);
    /** Forgets the verdicts and fingerprints of the given plugins, then saves them. */
    void clearPreflightVerdicts (const juce::Array<juce::PluginDescription>&);
    /** Writes "preflightValidatedCache" and "preflightVerdicts" together. */
    void savePreflightCache();
    /** Validates one plugin in a scanner child in the background; onDone (passed, message)
        is called once on the message thread. */
    void probePluginAsync (const juce::PluginDescription&, std::function<void (bool, const juce::String&)> onDone,
                           int timeoutMs);
    /** Where validation probes get their sample rate and block size from (may be empty). */
    void setProbeConfigProvider (std::function<ProbeConfig()> provider);
    ProbeConfig getProbeConfig() const;

    //==============================================================================
    bool isUserBlacklisted (const juce::PluginDescription&) const;
    /** Empty when not blacklisted or blacklisted without a reason. */
    juce::String getUserBlacklistReason (const juce::PluginDescription&) const;
    /** Blacklisting also takes the plugin out of My list; un-blacklisting does not put it back. */
    void setUserBlacklisted (const juce::PluginDescription&, bool blacklisted, const juce::String& reason);

    bool isInMyList (const juce::PluginDescription&) const;
    /** False (and nothing saved) when adding a user-blacklisted plugin. */
    bool setInMyList (const juce::PluginDescription&, bool inList);

    /** Time-bypass seconds, 0 when none. */
    double getTimeBypassSeconds (const juce::PluginDescription&) const;

    /** The catalogue entries offered for loading, in catalogue order: without user-blacklisted
        plugins, limited to My list once My list exists and "show all" is off, and with one
        entry per plugin where the same plugin is installed more than once. */
    juce::Array<juce::PluginDescription> getIncludedTypes() const;

    /** The highest version number in a plugin file's name; -1 when it holds no digit. */
    static juce::int64 versionRankFromPath (const juce::String& path);

    /** Makes a file eligible for scanning again: off JUCE's failed-file list, and its
        failed-scan mark and fingerprint forgotten. */
    void removeFileFromBlacklist (const juce::String& file);

    /** Forgets every plugin that crashed the host or a scan: the dead-man and skip files of
        the log folder, `inHostProbeCrashers` and `inHostLoadCrashers`. Does not save;
        callers save afterwards. */
    void clearInHostCrashMarkers();

    //==============================================================================
    /** ~/.vst3, /usr/lib/vst3 and /usr/local/lib/vst3. */
    static juce::FileSearchPath getDefaultVST3SearchPaths();

    /** The folders a scan searches: the defaults while `scanDefaultVst3Folder` is on, then
        the user's custom folders, each folder once. */
    juce::FileSearchPath getConfiguredSearchPaths() const;

    /** At most two custom folders from "vst3SearchPaths"; empty without a settings file. */
    juce::StringArray getCustomSearchFolders() const;

    /** Full paths of the ".vst3" entries under the path's folders, in discovery order. */
    static juce::StringArray listVst3EntriesOnDisk (const juce::FileSearchPath& path);

    /** Size and modification time of a plugin file (of a bundle's binary); 0, 0 when missing. */
    static PreflightFingerprint fingerprintOfFile (const juce::String& path);

    /** Remembers the file's fingerprint under its lower-cased path and queues it for the scan
        journal; nothing for a missing file. Any thread. */
    void recordScannedFileFingerprint (const juce::String& path);

    /** Once per manager: reads the files of every plugin offered for loading in the
        background, 4 s from now, so that loading them later does not wait for the disk. */
    void warmIncludedPluginFileCache();

    /** Reads the given files (folders recursively) in the background at idle priority,
        750 ms from now; replaces the list an earlier call is still reading. Message thread. */
    void warmFiles (const juce::StringArray& paths);

    //==============================================================================
    /** The load path's catalogue check. Looks the requested plugin up in the catalogue by its
        identity (createIdentifierString, exact) and returns the catalogue's own description,
        or nothing with refusalReason set (a translated, user-readable text) when the plugin
        is not catalogued, is user-blacklisted, crashed the host during an in-host probe, or
        its file failed to scan or belongs to a DAW. Any thread; takes the catalogue's lock
        and then `listMutex`. */
    std::optional<juce::PluginDescription> resolveForLoading (const juce::PluginDescription& requested,
                                                              juce::String& refusalReason) const;

    //==============================================================================
    // Data, in the order the members are built. Everything from `reportedLatencies` to
    // `auComponentVersions`, `userBlacklistedPlugins` and the four journal queues is guarded
    // by `listMutex`.

    juce::AudioPluginFormatManager& formatManager;
    juce::ApplicationProperties& appProperties;
    juce::KnownPluginList knownList;              // "knownPlugins"
    std::unique_ptr<ScannerThread> scannerThread; // the running scan; null when idle

    // Scan progress, read by the plugin manager while a scan runs.
    std::atomic<int> scanPhase { 0 };        // 0 idle, 1 scanning, 2 measuring
    std::atomic<float> scanFraction { 0.0f }; // 0..1, below 0 indeterminate
    std::atomic<bool> wavesShellActive { false };
    std::mutex progressLock;
    juce::String scanCurrentItem; // guarded by progressLock
    std::mutex wavesStatusLock;
    juce::String wavesStatusLine; // guarded by wavesStatusLock

    LatencyDatabase latencyDb; // file "latency-db.json"
    mutable std::mutex listMutex;

    CatalogueKeyMap<juce::int32> reportedLatencies;                // not saved with the lists
    CatalogueKeyMap<double> pluginTimeBypass;                      // "pluginTimeBypass", seconds > 0
    CatalogueKeySet excludedPlugins;                               // "excludedPlugins"
    CatalogueKeySet myListPlugins;                                 // "myListPlugins"
    bool myListMigrated = false;                                   // attribute of "myListPlugins"
    CatalogueKeySet inHostProbeCrashers;                           // "inHostProbeCrashers", lower-cased ids
    CatalogueKeySet inHostLoadCrashers; // of those, the ones that crashed while created for a slot ("loading")
    std::atomic<juce::int32> highLatencyThresholdMs { 60 };        // "highLatencyThresholdMs", 1..100000
    CatalogueKeySet scanFailedFiles;                               // "scanFailedFiles", lower-cased paths
    CatalogueKeySet dawLockedFiles;                                // "dawLockedFiles", lower-cased paths
    CatalogueKeyMap<PreflightFingerprint> scannedFileFingerprints; // "scannedFileFingerprints"
    CatalogueKeyMap<juce::int64> auComponentVersions;              // "auComponentVersions"
    bool latencyProbeEnabled = false;                              // "latencyProbeEnabled", read only
    std::atomic<bool> showAllPlugins { true };                     // "showAllPlugins"
    std::atomic<bool> scanDefaultVst3Folder { true };              // "scanDefaultVst3Folder"

    mutable std::mutex logMutex;
    juce::StringArray logLines; // last 1000 scan log lines

    // The in-host latency measurement (message thread, apart from the two flags).
    std::atomic<bool> inHostMeasureRunning { false };
    std::atomic<bool> inHostMeasureStopRequested { false };
    juce::Array<juce::PluginDescription> inHostMeasureQueue;
    int inHostMeasureNext = 0;
    int inHostMeasureOk = 0;
    int inHostMeasureFailed = 0;
    double inHostMeasureSampleRate = 48000.0;
    int inHostMeasureBlockSize = 256;
    std::function<void (int, int, juce::String)> onInHostMeasureProgress;
    std::function<void (int, int)> onInHostMeasureDone;
    std::function<void (juce::String, int)> onLatencyMeasured; // identifier, samples (-2 failed)
    std::unique_ptr<juce::AudioPluginInstance> heldShellInstance;
    juce::String heldShellFile;

    std::atomic<juce::int32> exclusionBatchDepth { 0 };
    std::atomic<bool> exclusionSavePending { false };
    std::atomic<bool> saveInFlight { false };
    std::atomic<juce::uint32> lastSaveMs { 0 }; // millisecond counter of the last journal write or flush
    CatalogueSaveScheduler saveScheduler { *this };
    TrailingSaveTimer trailingSaveTimer { *this };
    std::atomic<bool> trailingSaveArmed { false };

    std::thread warmIncludedThread;
    std::atomic<bool> warmIncludedStop { false };
    std::thread warmFilesThread;
    std::atomic<bool> warmFilesStop { false };

    std::thread auxScanThread;
    std::atomic<bool> auxScanStop { false };
    std::atomic<bool> auxScanAbort { false };

    std::atomic<bool> preflightSubprocessActive { false };
    std::atomic<bool> preflightSubprocessEnabled { false }; // "preflightSubprocessEnabled", read only
    std::atomic<bool> liveModeLocked { false };

    std::mutex loadedInHostMutex;
    CatalogueKeySet loadedInHostPlugins; // guarded by loadedInHostMutex

    CatalogueKeyMap<std::string> userBlacklistedPlugins; // "userBlacklistedPlugins", id -> reason

    mutable std::mutex preflightMutex;
    CatalogueKeyMap<PreflightFingerprint> preflightValidatedCache; // guarded by preflightMutex
    CatalogueKeyMap<PreflightRecord> preflightVerdicts;            // guarded by preflightMutex
    /** What running validation probes share (their child, lock, count and the way back
        here); outlives this manager while a probe holds it. Made by the first probe. */
    std::shared_ptr<PreflightProbes> preflightProbes;
    mutable std::mutex probeConfigLock;
    std::function<ProbeConfig()> probeConfigProvider; // guarded by probeConfigLock

    juce::Array<juce::PluginDescription> journalPlugins;
    std::vector<JournalLatency> journalLatencies;
    std::vector<JournalExclusion> journalExclusions;
    std::vector<JournalFingerprint> journalFingerprints;

    /** Set when a damaged scan journal could not be set aside: the journal file is then
        neither written nor removed for the rest of the run (scanJournalFile() answers none). */
    std::atomic<bool> journalHeld { false };

    /** The settings keys of the lists this class saves. */
    static constexpr const char* knownPluginsKey = "knownPlugins";
    static constexpr const char* scanJournalFileName = ScanJournal::fileName;
    static constexpr int maxLogLines = 1000;

    /** How long the destructor waits for a running scanner thread to stop. */
    int scannerStopTimeoutMs = 30000;

    /** The executable scanner children run: empty for this one (tests name the host). */
    juce::File scannerChildExecutable;

private:
    void loadFromProperties();
    void loadOptions();
    void loadCatalogue();
    void loadListsLocked();
    void loadPreflightResults();

    // The scanning side's share of the manager's start and end. These are defined with the
    // scanning code (Scanning/PluginScanManager_Scanning.cpp): the catalogue stands below it.

    /** Has the catalogue read every file it is asked to scan in a scanner child. */
    void installSubprocessScanner();

    /** Asks a running scanner thread to stop and waits for it; true when it is still running
        (it is then let go of, never destroyed). */
    bool stopScannerThread();

    /** Destroys the in-host batch's held shell instance (releaseHeldShellInstance). */
    void releaseHeldShell();

    /** Cancels queued and running validation probes and cuts them off from this manager. */
    void shutDownPreflightProbes();

    /** Ends the process at once with the application's return value: the last resort when a
        thread that cannot be stopped still uses this manager. */
    [[noreturn]] static void endProcessAfterSaving();

    juce::File latencyFile() const;

    CatalogueStore store { appProperties };

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginScanManager)
    JUCE_DECLARE_NON_COPYABLE (PluginScanManager)
};
} // namespace ko
