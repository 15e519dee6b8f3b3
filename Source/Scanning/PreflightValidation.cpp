/*
 * Validates plugins by having a scanner child instantiate them, and remembers each verdict
 * together with a fingerprint of the file that passed. probePluginAsync copies what a probe needs
 * into a job and starts a detached thread; the jobs take turns on one shared child, record the
 * outcome in the manager and post the save and the callback to the message thread. The
 * PreflightProbes object is shared by manager and jobs, so it outlives the manager, whose pointer
 * shutDown clears. probeLock gives the turn, childLock covers the child pointer, managerGuard the
 * manager pointer and preflightMutex the two maps.
 */
#include "Scanning/PreflightValidation.h"

#include "Foundation/ProcessMode.h"
#include "Scanning/ScannerProtocol.h"

#include <csignal>
#include <system_error>
#include <thread>

namespace ko
{
namespace
{
using Verdict = PluginScanManager::PreflightVerdict;

constexpr const char* wavesNote = "Waves: no se puede validar fuera del host";
constexpr const char* shuttingDownMessage = "host shutting down";

// How long the manager's destructor lets cancelled probes finish.
constexpr juce::uint32 shutdownWaitMs = 12000;

// Key of both preflight maps. runProbeJob builds the same key from job.identity, which holds the
// same identifier string.
std::string idOf (const juce::PluginDescription& d)
{
    return CatalogueListCodec::toKey (d.createIdentifierString());
}

juce::String verdictText (Verdict v)
{
    switch (v)
    {
        case Verdict::Ok:
            return "ok";
        case Verdict::Failed:
            return "failed";
        case Verdict::None:
        // None shares the text of Skipped, so savePreflightCache leaves None records out before it
        // asks for a text.
        case Verdict::Skipped:
            break;
    }
    return "skipped";
}

// Everything a probe job needs, copied on the message thread: the job never reads the
// manager for it.
struct ProbeJob
{
    juce::PluginDescription description;
    juce::String identity;
    int timeoutMs = 0;
    int sampleRate = 0;
    int blockSize = 0;
    juce::File childExecutable; // empty: this executable
    std::function<void (bool, const juce::String&)> onDone;
};

// shuttingDown is no verdict: it leaves the manager's records as they were and only reaches the
// callback, as a refusal.
enum class Outcome
{
    passed,
    failed,
    shuttingDown
};

// The exchange with the probe child. Call with probeLock held.
Outcome exchange (PreflightProbes& probes, const ProbeJob& job, juce::String& message)
{
    // Also catches a shutdown that came while the child was being started: killChild found no
    // coordinator to kill then, so the flag checked next is what stops this job.
    probes.ensureCoordinator (job.childExecutable);

    // Starting a child can take a while; the manager may have gone meanwhile.
    if (probes.cancelled.load())
        return Outcome::shuttingDown;

    const auto& d = job.description;
    const auto request = ScannerProtocol::probeRequest (d.pluginFormatName, d.fileOrIdentifier, job.identity,
                                                        job.sampleRate, job.blockSize);
    if (! probes.coordinator->sendMessageToWorker (ScannerProtocol::writeRequest (request)))
    {
        // Dropped so that the next job starts a new child. The flag is read afterwards because a
        // send also fails when shutDown has killed the child, which is not the plugin's doing.
        probes.discardCoordinator();
        message = "could not send to subprocess";
        return probes.cancelled.load() ? Outcome::shuttingDown : Outcome::failed;
    }

    // The time limit starts here: waiting for the turn and starting the child do not count towards
    // it.
    const auto start = juce::Time::getMillisecondCounter();
    for (;;)
    {
        if (probes.cancelled.load())
            return Outcome::shuttingDown;

        // Unsigned subtraction stays right when the counter wraps: from 4294967290 to 10 gives 16
        // ms. A negative limit counts as 0. Each wait below may last 100 ms, so the limit can be
        // overrun by about that much.
        if (juce::Time::getMillisecondCounter() - start > (juce::uint32) juce::jmax (0, job.timeoutMs))
        {
            message = "subprocess timed out (plugin probably crashed during init)";
            // The child may still be busy with this plugin; if it were kept, a late reply could be
            // taken for the answer to the next job.
            probes.discardCoordinator();
            return Outcome::failed;
        }

        const auto response = probes.coordinator->waitForResponse();
        if (response.kind == PluginScannerCoordinator::Response::none)
            continue;

        if (response.kind == PluginScannerCoordinator::Response::lost)
        {
            probes.discardCoordinator();
            if (probes.cancelled.load())
                return Outcome::shuttingDown; // killed by the manager's destructor
            message = "subprocess died during plugin instantiation";
            return Outcome::failed;
        }

        const auto reply = ScannerProtocol::readReply (response.xml.get(), d.fileOrIdentifier, d.pluginFormatName);
        if (reply.kind != ScannerProtocol::Reply::Kind::probe)
        {
            message = "malformed probe response";
            return Outcome::failed;
        }
        // A child that has answered stays up for the next job, which can then reuse the listing
        // the worker keeps for the same file.
        if (reply.ok)
            return Outcome::passed;

        message = reply.err.isNotEmpty() ? reply.err : juce::String ("unspecified probe failure");
        return Outcome::failed;
    }
}

// The reference is to the thread's own copy of the pointer, so the shared state lasts as long as
// the job, whatever happens to the manager.
void runProbeJob (const std::shared_ptr<PreflightProbes>& probes, ProbeJob job)
{
    juce::Thread::setCurrentThreadName ("KO preflight probe");

    // Starting value for a job that is cancelled before its exchange: it ends without a verdict.
    auto outcome = Outcome::shuttingDown;
    juce::String message;

    if (! probes->cancelled.load())
    {
        const std::lock_guard<std::mutex> turn (probes->probeLock);
        // Checked again: waiting for the turn can take several probes' limits.
        if (! probes->cancelled.load())
            outcome = exchange (*probes, job, message);
        // After a shutdown nobody is left to use the child.
        if (probes->cancelled.load())
            probes->discardCoordinator();
    }

    // File-system work before the guard, which the manager's destructor waits for.
    PluginScanManager::PreflightFingerprint fingerprint;
    if (outcome == Outcome::passed)
        fingerprint = PluginScanManager::fingerprintOfFile (job.description.fileOrIdentifier);

    if (outcome != Outcome::shuttingDown)
    {
        // shutDown needs this guard to clear the manager pointer, so the manager cannot go away
        // between the check and the last line that uses it.
        const std::lock_guard<std::mutex> guard (probes->managerGuard);
        auto* manager = probes->manager;

        // A probe cut short by the shutdown says nothing about the plugin: no verdict.
        if (manager == nullptr || probes->cancelled.load())
        {
            outcome = Outcome::shuttingDown;
        }
        else if (outcome == Outcome::passed)
        {
            {
                // Released before setPreflightVerdict, which locks the same non-recursive mutex.
                const std::lock_guard<std::mutex> lock (manager->preflightMutex);
                manager->preflightValidatedCache[CatalogueListCodec::toKey (job.identity)] = fingerprint;
            }
            manager->setPreflightVerdict (job.description, Verdict::Ok, {});
            manager->appendLog ("[Preflight] '" + job.description.name + "' PASSED (" + juce::String (job.sampleRate)
                                + " Hz / " + juce::String (job.blockSize) + ")");
        }
        else
        {
            // A fingerprint from an earlier pass may stay in the cache; getPreflightVerdict
            // returns Failed without looking at it.
            manager->setPreflightVerdict (job.description, Verdict::Failed, message);
            manager->appendLog ("[Preflight] '" + job.description.name + "' FAILED validation: " + message);
        }
    }

    const bool passed = outcome == Outcome::passed;
    if (outcome == Outcome::shuttingDown)
        message = shuttingDownMessage;
    else if (passed)
        message.clear();

    // Runs later on the message thread, so it looks at the manager pointer again: if the manager
    // has gone by then, the save is skipped but the callback is still made.
    juce::MessageManager::callAsync (
        [probes, save = outcome != Outcome::shuttingDown, onDone = std::move (job.onDone), passed, message]
        {
            if (save)
            {
                const std::lock_guard<std::mutex> guard (probes->managerGuard);
                if (probes->manager != nullptr)
                    probes->manager->savePreflightCache();
            }
            if (onDone)
                onDone (passed, message);
        });

    // Must stay the last step: once the count reaches 0, shutDown stops waiting and goes on to
    // clear the manager pointer.
    probes->inFlight.fetch_sub (1);
}
} // namespace

//==============================================================================
void PreflightProbes::ensureCoordinator (const juce::File& executable)
{
    // A child that is already there is reused whatever executable is passed; another one takes
    // effect only after discardCoordinator.
    if (coordinator != nullptr)
        return;

    // Started outside childLock, so a killChild from the shutdown does not have to wait for the
    // launch.
    auto made = executable == juce::File() ? std::make_unique<PluginScannerCoordinator>()
                                           : std::make_unique<PluginScannerCoordinator> (executable);
    const std::lock_guard<std::mutex> lock (childLock);
    coordinator = std::move (made);
}

// Call with probeLock held, as for ensureCoordinator: only the holder of the turn may replace the
// coordinator while a job could be using it.
void PreflightProbes::discardCoordinator()
{
    std::unique_ptr<PluginScannerCoordinator> old;
    {
        const std::lock_guard<std::mutex> lock (childLock);
        old = std::move (coordinator);
    }
    // Killed and reaped here, outside childLock: killChild() no longer sees this child, so
    // it never signals a reaped (reusable) pid.
    old.reset();
}

// Works without probeLock, because the job holding that lock may be the one waiting for this
// child. The kill ends its wait with a lost connection.
void PreflightProbes::killChild()
{
    const std::lock_guard<std::mutex> lock (childLock);
    // Only a positive pid is signalled: kill() takes 0 as the caller's process group and -1 as
    // every process it may signal.
    if (coordinator != nullptr)
        if (const auto pid = coordinator->getChildPid(); pid > 0)
            ::kill (pid, SIGKILL);
}

void PreflightProbes::shutDown (PluginScanManager& m)
{
    const auto probes = m.preflightProbes;
    if (probes != nullptr)
    {
        // Set before the kill: the job woken by the lost connection must find the flag, or it
        // would record the plugin as Failed.
        probes->cancelled.store (true);
        probes->killChild();

        // The jobs are detached and cannot be joined, so their count is polled every 10 ms, up to
        // the limit.
        const auto start = juce::Time::getMillisecondCounter();
        while (probes->inFlight.load() > 0 && juce::Time::getMillisecondCounter() - start < shutdownWaitMs)
            juce::Thread::sleep (10);

        {
            // Waits for a job that is just recording its verdict; a job that comes later finds
            // null and records nothing.
            const std::lock_guard<std::mutex> guard (probes->managerGuard);
            probes->manager = nullptr;
        }

        // With no job left the child is ended here; otherwise the last job ends it.
        if (std::unique_lock<std::mutex> turn (probes->probeLock, std::try_to_lock); turn.owns_lock())
            probes->discardCoordinator();
    }

    // Saves already posted by finished jobs will find no manager, so their verdicts are written
    // here. Also runs when no probe was ever started.
    m.savePreflightCache();
}

//==============================================================================
PluginScanManager::PreflightVerdict PluginScanManager::getPreflightVerdict (const juce::PluginDescription& d) const
{
    const auto id = idOf (d);
    PreflightFingerprint validated;
    {
        // Covers the map lookups only; the fingerprint of the current file is taken after the lock
        // is released, since that goes to the file system.
        const std::lock_guard<std::mutex> lock (preflightMutex);
        const auto record = preflightVerdicts.find (id);
        if (record == preflightVerdicts.end())
            return PreflightVerdict::None;
        // Failed and Skipped are returned as recorded, without comparing the file.
        if (record->second.verdict != PreflightVerdict::Ok)
            return record->second.verdict;

        const auto fingerprint = preflightValidatedCache.find (id);
        // A pass without a fingerprint cannot be tied to a file, so it counts as not validated.
        if (fingerprint == preflightValidatedCache.end())
            return PreflightVerdict::None;
        validated = fingerprint->second;
    }

    // A pass holds only for the file that passed.
    return fingerprintOfFile (d.fileOrIdentifier) == validated ? PreflightVerdict::Ok : PreflightVerdict::None;
}

void PluginScanManager::setPreflightVerdict (const juce::PluginDescription& d, PreflightVerdict verdict,
                                             const juce::String& note)
{
    const std::lock_guard<std::mutex> lock (preflightMutex);
    // Replaces an earlier verdict and its note. The fingerprint is not touched: whoever sets Ok
    // has to store one as well, or getPreflightVerdict answers None.
    preflightVerdicts[idOf (d)] = PreflightRecord { verdict, CatalogueListCodec::toKey (note) };
}

void PluginScanManager::clearPreflightVerdicts (const juce::Array<juce::PluginDescription>& descriptions)
{
    {
        // The inner scope ends before savePreflightCache, which takes the same mutex and would
        // deadlock here.
        const std::lock_guard<std::mutex> lock (preflightMutex);
        for (const auto& d : descriptions)
        {
            const auto id = idOf (d);
            preflightVerdicts.erase (id);
            preflightValidatedCache.erase (id);
        }
    }
    savePreflightCache();
}

void PluginScanManager::savePreflightCache()
{
    // Nothing is written then, but the verdicts stay in memory for a later save.
    if (gSettingsWritesSuppressed.load() || store.settings() == nullptr)
        return;

    juce::XmlElement validated ("Preflight");
    juce::XmlElement verdicts ("PreflightVerdicts");
    {
        // One lock for both maps, so the two elements describe the same moment; the store is
        // written after it is released.
        const std::lock_guard<std::mutex> lock (preflightMutex);
        for (const auto& [id, fingerprint] : preflightValidatedCache)
        {
            auto* e = validated.createNewChildElement ("V");
            e->setAttribute ("id", CatalogueListCodec::fromKey (id));
            e->setAttribute ("sz", juce::String (fingerprint.size));
            e->setAttribute ("mt", juce::String (fingerprint.modificationTime));
        }
        for (const auto& [id, record] : preflightVerdicts)
        {
            if (record.verdict == PreflightVerdict::None)
                continue;
            auto* e = verdicts.createNewChildElement ("P");
            e->setAttribute ("id", CatalogueListCodec::fromKey (id));
            e->setAttribute ("v", verdictText (record.verdict));
            if (! record.note.empty())
                e->setAttribute ("note", CatalogueListCodec::fromKey (record.note));
        }
    }

    // Always both: the reader takes the verdicts only together with the cache.
    store.writeXml ("preflightValidatedCache", validated);
    store.writeXml ("preflightVerdicts", verdicts);
    store.saveIfNeeded();
}

void PluginScanManager::probePluginAsync (const juce::PluginDescription& d,
                                          std::function<void (bool, const juce::String&)> onDone, int timeoutMs)
{
    // preflightProbes is created and read below without a lock, which relies on this one thread.
    // In each branch the callback is posted or left to the job, so onDone does not run before this
    // method returns.
    JUCE_ASSERT_MESSAGE_THREAD

    // A Waves shell cannot be built outside the host: recorded as not applicable.
    if (d.fileOrIdentifier.containsIgnoreCase ("WaveShell"))
    {
        setPreflightVerdict (d, PreflightVerdict::Skipped, wavesNote);
        // Reported as true although nothing was instantiated: being not applicable must not count
        // as a failure for the caller.
        juce::MessageManager::callAsync (
            [onDone = std::move (onDone)]
            {
                if (onDone)
                    onDone (true, {});
            });
        return;
    }

    if (preflightProbes == nullptr)
    {
        preflightProbes = std::make_shared<PreflightProbes>();
        preflightProbes->manager = this;
    }

    // Read now, so the job keeps the rate and block size of the moment it was requested, even if
    // it waits long for its turn.
    const auto config = getProbeConfig();

    ProbeJob job;
    job.description = d;
    job.identity = d.createIdentifierString();
    job.timeoutMs = timeoutMs;
    job.sampleRate = juce::roundToInt (config.sampleRate);
    job.blockSize = config.blockSize;
    job.childExecutable = scannerChildExecutable;
    // Copied, not moved: job is moved away when the thread is made, and the catch block still
    // needs the callback if that fails.
    job.onDone = onDone;

    // Counted in flight before the thread exists (a shutdown then waits for it), and counted
    // out again when it cannot be made: a system out of threads refuses a validation, it
    // does not leave one pending for every later shutdown to wait on.
    preflightProbes->inFlight.fetch_add (1);
    try
    {
        std::thread (runProbeJob, preflightProbes, std::move (job)).detach();
    }
    catch (const std::system_error& e)
    {
        preflightProbes->inFlight.fetch_sub (1);
        // No verdict is recorded here, so the plugin keeps the one it had.
        appendLog ("[Preflight] '" + d.name + "' not validated - no thread for the probe (" + e.what() + ")");
        juce::MessageManager::callAsync ([onDone = std::move (onDone)]
                                         {
                                             if (onDone)
                                                 onDone (false, "no thread for the probe");
                                         });
    }
}

// An empty provider is allowed and takes getProbeConfig back to the default ProbeConfig.
void PluginScanManager::setProbeConfigProvider (std::function<ProbeConfig()> provider)
{
    const std::lock_guard<std::mutex> lock (probeConfigLock);
    probeConfigProvider = std::move (provider);
}

PluginScanManager::ProbeConfig PluginScanManager::getProbeConfig() const
{
    // A copy, so that replacing the provider meanwhile does not destroy the function while it
    // runs.
    std::function<ProbeConfig()> provider;
    {
        const std::lock_guard<std::mutex> lock (probeConfigLock);
        provider = probeConfigProvider;
    }
    // Called outside the lock: the provider reads the audio device's state.
    return provider ? provider() : ProbeConfig {};
}
} // namespace ko
