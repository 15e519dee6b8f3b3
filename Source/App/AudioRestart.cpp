#include "App/AudioRestart.h"

#include "Engine/AudioEngine.h"
#include "Foundation/BoundedInput.h"
#include "Foundation/DiagnosticsPaths.h"
#include "Platform/DurableFile.h"
#include "Platform/HostClock.h"
#include "Platform/JackCalls.h"
#include "Platform/JackServerProbe.h"
#include "Platform/ProcessTable.h"
#include "Session/SessionManager.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace ko
{
namespace
{
    // A note older than this is not the restart of the process that starts now.
    constexpr juce::int64 noteValidMs = 5 * 60 * 1000;

    /** Milliseconds on the clock that does not step within a boot: a time sync during the
        restart moves the wall clock, not this one. */
    juce::int64 bootMillis()
    {
        return (juce::int64) (platform::bootNanos() / 1000000);
    }

    // A note is a few hundred bytes; anything much larger is not one of ours.
    constexpr juce::int64 maxNoteBytes = 256 * 1024;

    /** Who wrote a note: this process, as it started. execv keeps the process id and the
        kernel's start time of the process, so the image after the restart finds the same
        three values; another process, or this pid after a reboot, does not. */
    struct Image
    {
        juce::String pid, start, boot;
    };

    Image thisImage()
    {
        Image image;
        image.pid = juce::String ((int) ::getpid());
        if (const auto info = platform::describe ((int) ::getpid()))
            image.start = juce::String ((juce::int64) info->startTime);
        image.boot = juce::File ("/proc/sys/kernel/random/boot_id").loadFileAsString().trim();
        return image;
    }

    /** FNV-1a: tells the state this image wrote from any other file under its name. */
    juce::String digestOf (const void* data, size_t size)
    {
        std::uint64_t hash = 14695981039346656037ull;
        for (size_t i = 0; i < size; ++i)
        {
            hash ^= static_cast<const unsigned char*> (data)[i];
            hash *= 1099511628211ull;
        }
        return juce::String::toHexString ((juce::int64) hash);
    }

    /** Writes bytes under file's name so that either the old or the new content is there
        after a crash, and reads them back; false (logged) when the file does not hold
        exactly them afterwards. */
    bool writeDurablyAndCheck (const juce::File& file, const std::string& bytes)
    {
        juce::String failedAt;
        if (! platform::replaceDurably (file.getSiblingFile (file.getFileName() + ".tmp"), file, bytes, failedAt))
        {
            juce::Logger::writeToLog ("[AUDIO] Restart: " + file.getFullPathName() + " could not be written ("
                                      + failedAt + ")");
            return false;
        }
        juce::MemoryBlock back;
        if (! file.loadFileAsData (back) || back.getSize() != bytes.size()
            || std::memcmp (back.getData(), bytes.data(), bytes.size()) != 0)
        {
            juce::Logger::writeToLog ("[AUDIO] Restart: " + file.getFullPathName()
                                      + " does not read back as written");
            return false;
        }
        return true;
    }

    /** A file that may stand as the open session: an existing regular ".kosn" file that
        reads as a session document. Anything else named by a note is never made the
        session, so that no save lands on it. */
    bool isSessionFile (const juce::File& file)
    {
        if (! file.hasFileExtension (".kosn"))
            return false;
        const auto read = BoundedInput::readTextFile (file, SessionManager::maxSessionFileBytes);
        if (! read.ok)
            return false;
        juce::String error;
        const auto root = BoundedInput::parseXml (read.text, error);
        return root != nullptr && (root->hasTagName ("Session") || root->hasTagName ("Rack"));
    }

    juce::String sessionName (const juce::File& session)
    {
        return session.getParentDirectory().getFileName();
    }

    /** The plugin and scanner children of this process: the new image starts its own,
        and would not know these. */
    void endChildProcesses()
    {
        const auto self = juce::String ((int) ::getpid());
        for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
        {
            const auto pid = entry.getFileName().getIntValue();
            if (pid <= 0)
                continue;
            // "pid (name) state ppid ...": the name may hold spaces, the fields after it do not.
            const auto stat = entry.getChildFile ("stat").loadFileAsString();
            const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", {});
            if (fields.size() > 2 && fields[2] == self)
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, nullptr, 0);
            }
        }
    }

    std::vector<std::string> ownCommandLine()
    {
        std::vector<std::string> arguments;
        juce::MemoryBlock bytes;
        juce::File ("/proc/self/cmdline").loadFileAsData (bytes);
        std::string current;
        for (size_t i = 0; i < bytes.getSize(); ++i)
        {
            const char c = static_cast<const char*> (bytes.getData())[i];
            if (c == 0)
            {
                arguments.push_back (current);
                current.clear();
            }
            else
            {
                current += c;
            }
        }
        return arguments;
    }
} // namespace

void AudioRestart::install (AudioEngine& engine, juce::ApplicationProperties& properties,
                            std::function<void (const juce::String&)> showNotice,
                            std::function<juce::File()> unansweredRecoveryCandidate)
{
    // How long the probe child may take to open a client on a server that answers.
    constexpr int probeTimeoutMs = 5000;

    // Fault injection for the tests of this path: a JACK call that never returns, as one
    // waiting for a lock that a cancelled libjack thread held. The device opened before
    // plays on; the first loss finds the JACK thread stuck.
    if (juce::SystemStats::getEnvironmentVariable ("KO_INJECT_STUCK_JACK_CALL", {}) == "1")
    {
        juce::Logger::writeToLog ("[AUDIO] KO_INJECT_STUCK_JACK_CALL=1: the JACK thread is held by a call that never returns");
        platform::JackCalls::get().post ([] { for (;;) ::pause(); });
    }

    // For the tests of a probe that does not run: the first N probe children are started
    // from an executable that does not exist.
    static std::atomic<int> probesNotToRun { 0 };
    probesNotToRun = juce::SystemStats::getEnvironmentVariable ("KO_INJECT_JACK_PROBE_NOT_RUN", "0").getIntValue();

    engine.jackServerAnswersOthers = []
    {
        auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
        for (int left = probesNotToRun.load(); left > 0;)
            if (probesNotToRun.compare_exchange_weak (left, left - 1))
            {
                executable = juce::File ("/nonexistent/KOStagebay");
                break;
            }
        return platform::JackServerProbe::ask (executable, probeTimeoutMs);
    };

    engine.showAudioNotice = std::move (showNotice);

    engine.onJackCallWillNotReturn = [&engine, &properties, unanswered = std::move (unansweredRecoveryCandidate)] (
                                         const juce::String& why)
    {
        // Asked when the restart is made: the question may be answered in between.
        juce::Timer::callAfterDelay (engine.delayBeforeRestartMs(),
                                     [&engine, &properties, why, unanswered]
                                     {
                                         restartOntoOpenSession (engine, properties, why,
                                                                 unanswered ? unanswered() : juce::File());
                                     });
    };
}

juce::File AudioRestart::noteFile()
{
    return DiagnosticsPaths::getLogDirectory().getChildFile ("audio-restart.xml");
}

juce::File AudioRestart::stateFile()
{
    return DiagnosticsPaths::getLogDirectory().getChildFile ("audio-restart-session.kosn");
}

AudioRestart::Written AudioRestart::writeNote (AudioEngine& engine, const juce::String& why,
                                               const juce::File& recoveryCandidate)
{
    auto& sessions = engine.sessionManager;
    Written written;

    // A state left by an earlier restart must never pass for this one's.
    const auto state = stateFile();
    state.deleteFile();
    DiagnosticsPaths::getLogDirectory().createDirectory();

    const auto image = thisImage();
    juce::XmlElement note ("AUDIORESTART");
    note.setAttribute ("pid", image.pid);
    note.setAttribute ("start", image.start);
    note.setAttribute ("boot", image.boot);
    note.setAttribute ("bootMs", juce::String (bootMillis()));
    // For whoever reads the note; its age is told by bootMs.
    note.setAttribute ("time", juce::String (juce::Time::currentTimeMillis()));
    note.setAttribute ("why", why);
    note.setAttribute ("session", sessions.currentFile.getFullPathName());
    note.setAttribute ("modified", sessions.dirty ? 1 : 0);
    note.setAttribute ("live", engine.performanceMode.isLive() ? 1 : 0);
    if (recoveryCandidate != juce::File())
        note.setAttribute ("recoveryCandidate", recoveryCandidate.getFullPathName());

    // What Live mode holds per channel beyond the session: the latency a channel keeps
    // after a plugin left it, so that its alignment does not move during the show.
    for (int i = 0; i < engine.rackEngine.channels.size(); ++i)
        if (auto* graph = engine.rackEngine.channels[i]->graph.get())
            if (const int reserve = graph->latencyReserveSamples.load(); reserve > 0)
            {
                auto* element = note.createNewChildElement ("RESERVE");
                element->setAttribute ("channel", i);
                element->setAttribute ("samples", reserve);
            }

    // The rack as it plays now, unsaved edits included; the session's own file is left
    // as the user last saved it.
    if (const auto document = sessions.createSessionDocument())
    {
        juce::MemoryOutputStream text;
        document->writeTo (text, juce::XmlElement::TextFormat());
        const std::string bytes (static_cast<const char*> (text.getData()), text.getDataSize());
        if (writeDurablyAndCheck (state, bytes))
        {
            written.state = true;
            note.setAttribute ("stateBytes", (int) bytes.size());
            note.setAttribute ("stateDigest", digestOf (bytes.data(), bytes.size()));
        }
    }
    if (! written.state)
    {
        state.deleteFile();
        juce::Logger::writeToLog ("[AUDIO] Restart: the rack as it is could not be kept in " + state.getFullPathName()
                                  + " - the next start opens the session's file as last saved");
    }

    juce::MemoryOutputStream text;
    note.writeTo (text, juce::XmlElement::TextFormat());
    if (! writeDurablyAndCheck (noteFile(), std::string (static_cast<const char*> (text.getData()), text.getDataSize())))
    {
        juce::Logger::writeToLog ("[AUDIO] Restart: the note " + noteFile().getFullPathName() + " could not be written");
        noteFile().deleteFile();
        state.deleteFile();
        written.state = false;
        return written;
    }

    written.note = true;
    return written;
}

void AudioRestart::restartOntoOpenSession (AudioEngine& engine, juce::ApplicationProperties& properties,
                                           const juce::String& why, const juce::File& recoveryCandidate)
{
    JUCE_ASSERT_MESSAGE_THREAD

    // Without its note the next image would be a plain start: the open session, its
    // edits and its mode would be gone without a word.
    if (! writeNote (engine, why, recoveryCandidate).note)
    {
        juce::Logger::writeToLog ("[AUDIO] Restart: not started again - the next start could not be told what was open");
        engine.jackRestartFailed();
        return;
    }

    // As a quit would leave them, but without closing the device: that call would queue
    // up behind the one that does not return.
    if (auto* file = properties.getUserSettings())
    {
        if (auto state = engine.deviceManager.createStateXml())
            file->setValue ("audioDeviceState", state.get());
        file->saveIfNeeded();
    }

    const auto arguments = ownCommandLine();
    const auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    juce::Logger::writeToLog ("[AUDIO] Restart: starting " + executable.getFullPathName()
                              + " again in this process onto the open session ("
                              + (engine.sessionManager.currentFile == juce::File()
                                     ? juce::String ("untitled")
                                     : engine.sessionManager.currentFile.getFullPathName())
                              + ")");

    endChildProcesses();

    // Nothing of this image may stay open in the next one: its JACK client's socket, the
    // single-instance lock, the local socket, the display connection.
    ::close_range (3, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none, before;
    sigemptyset (&none);
    ::pthread_sigmask (SIG_SETMASK, &none, &before);

    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back (const_cast<char*> (argument.c_str()));
    if (argv.empty())
        argv.push_back (const_cast<char*> (executable.getFullPathName().toRawUTF8()));
    argv.push_back (nullptr);

    // For the tests of a start again that fails: an image that cannot be executed.
    const bool failOnPurpose = juce::SystemStats::getEnvironmentVariable ("KO_INJECT_RESTART_EXEC_FAILURE", {}) == "1";
    ::execv (failOnPurpose ? "/nonexistent/KOStagebay" : "/proc/self/exe", argv.data());
    const int error = errno;

    // Still this image: it goes on as it was, and nothing of the attempt stays for a later start.
    ::pthread_sigmask (SIG_SETMASK, &before, nullptr);
    noteFile().deleteFile();
    stateFile().deleteFile();
    juce::Logger::writeToLog ("[AUDIO] Restart: the host could not be started again (" + juce::String (strerror (error))
                              + "); the note and the state are removed");
    engine.jackRestartFailed();
}

AudioRestart::Resumed AudioRestart::resumeAfterRestart (AudioEngine& engine)
{
    JUCE_ASSERT_MESSAGE_THREAD

    Resumed resumed;
    const auto file = noteFile();
    const auto state = stateFile();
    if (! file.existsAsFile())
    {
        // A state without its note (a restart cut short) is nobody's any more.
        if (state.existsAsFile())
            state.deleteFile();
        return resumed;
    }

    const auto read = BoundedInput::readTextFile (file, maxNoteBytes);
    juce::String error;
    const auto note = read.ok ? BoundedInput::parseXml (read.text, error) : nullptr;
    file.deleteFile();

    // Whatever follows, neither stays for a later start.
    struct RemoveState
    {
        juce::File state;
        ~RemoveState() { state.deleteFile(); }
    } const removeState { state };

    if (note == nullptr || ! note->hasTagName ("AUDIORESTART"))
    {
        juce::Logger::writeToLog ("[AUDIO] Restart: the note " + file.getFullPathName() + " is unreadable - ignored");
        return resumed;
    }

    const auto image = thisImage();
    if (note->getStringAttribute ("pid") != image.pid || note->getStringAttribute ("start") != image.start
        || note->getStringAttribute ("boot") != image.boot || image.start.isEmpty())
    {
        juce::Logger::writeToLog ("[AUDIO] Restart: a restart note not written by this process's previous image is "
                                  "ignored");
        return resumed;
    }

    // The pid, the start and the boot prove it ours; its age says whether it is the
    // restart that was just made.
    const auto written = note->getStringAttribute ("bootMs");
    const bool dated = written.isNotEmpty() && written.containsOnly ("0123456789");
    const auto age = bootMillis() - written.getLargeIntValue();
    if (! dated || age < 0 || age > noteValidMs)
    {
        auto when = "was written " + juce::String (age / 1000) + " s ago";
        if (! dated)
            when = "does not say when it was written";
        else if (age < 0)
            when = "says it was written later than now";
        juce::Logger::writeToLog ("[AUDIO] Restart: the note of this process's previous image " + when
                                  + " - not taken up; the session's unsaved changes do not come back");
        resumed.notTakenUp = true;
        // Still started again for the audio: the device is tried until it opens.
        engine.recoverDeviceFromSettings();
        return resumed;
    }

    resumed.restarted = true;
    auto& sessions = engine.sessionManager;
    const auto sessionPath = note->getStringAttribute ("session");
    resumed.session = juce::File::isAbsolutePath (sessionPath) ? juce::File (sessionPath) : juce::File();
    resumed.hadUnsavedChanges = note->getIntAttribute ("modified") != 0 || resumed.session == juce::File();
    // Outside input as the marker is: a path that is no longer a regular file is not offered.
    if (note->hasAttribute ("recoveryCandidate"))
        resumed.recoveryCandidate = SessionManager::sessionFileNamedBy (note->getStringAttribute ("recoveryCandidate"),
                                                                        "restart note's recovery candidate");
    const bool sessionIsThere = resumed.session != juce::File() && isSessionFile (resumed.session);
    juce::Logger::writeToLog ("[AUDIO] Restart: started again after " + note->getStringAttribute ("why")
                              + "; opening the session as it was");
    if (resumed.session != juce::File() && ! sessionIsThere)
        juce::Logger::writeToLog ("[AUDIO] Restart: " + resumed.session.getFullPathName()
                                  + " is no session file (any more) - it is not made the open session");

    // Only the state this image wrote: its name is fixed, its size and digest are in the note.
    juce::MemoryBlock stateBytes;
    const bool stateIsOurs = note->hasAttribute ("stateDigest") && state.existsAsFile()
                             && state.getSize() == note->getIntAttribute ("stateBytes") && state.loadFileAsData (stateBytes)
                             && digestOf (stateBytes.getData(), stateBytes.getSize())
                                    == note->getStringAttribute ("stateDigest");
    if (note->hasAttribute ("stateDigest") && ! stateIsOurs)
        juce::Logger::writeToLog ("[AUDIO] Restart: " + state.getFullPathName()
                                  + " is not the state the previous image wrote - not read");

    if (stateIsOurs && sessions.loadRackFromFile (state))
    {
        resumed.rackAsItPlayed = true;
        sessions.currentFile = sessionIsThere ? resumed.session : juce::File();
        resumed.sessionOpen = sessionIsThere;
        sessions.dirty = resumed.hadUnsavedChanges || ! sessionIsThere;
        sessions.dirtySinceAutosave = sessions.dirty;
        sessions.writeLastOpenSessionMarker();
        sessions.sendChangeMessage();
        juce::Logger::writeToLog ("[AUDIO] Restart: session "
                                  + (sessions.currentFile == juce::File() ? juce::String ("untitled")
                                                                          : sessions.currentFile.getFullPathName())
                                  + " reopened as it was"
                                  + (sessions.dirty ? juce::String (", with its unsaved changes") : juce::String()));
    }
    else if (resumed.session != juce::File())
    {
        // As the Open flow would open it, and tell what went wrong.
        if (resumed.session.existsAsFile() && ! resumed.session.hasFileExtension (".kosn"))
        {
            sessions.lastLoadFailure = {};
            sessions.lastLoadFailure.reason = SessionManager::LoadFailure::Reason::notASession;
            resumed.notOpened = resumed.session;
        }
        else if (sessions.openSession (resumed.session))
        {
            resumed.sessionOpen = true;
            juce::Logger::writeToLog ("[AUDIO] Restart: session " + resumed.session.getFullPathName()
                                      + " reopened as last saved"
                                      + (resumed.hadUnsavedChanges ? juce::String (" - its unsaved changes are lost")
                                                                   : juce::String()));
        }
        else
        {
            resumed.notOpened = resumed.session;
        }
    }

    if (! resumed.rackAsItPlayed && ! resumed.sessionOpen)
        juce::Logger::writeToLog ("[AUDIO] Restart: the session could not be opened again");

    // The mode it was in, with what Live mode holds: the locks, autosave paused, the
    // latency kept per channel.
    if (note->getIntAttribute ("live") != 0)
    {
        engine.performanceMode.setMode (PerformanceMode::Live);
        resumed.live = true;
        if (resumed.rackAsItPlayed)
            for (auto* element : note->getChildWithTagNameIterator ("RESERVE"))
            {
                const int index = element->getIntAttribute ("channel", -1);
                if (index >= 0 && index < engine.rackEngine.channels.size())
                    if (auto* graph = engine.rackEngine.channels[index]->graph.get())
                        graph->setLatencyReserveSamples (element->getIntAttribute ("samples"));
            }
    }

    // The restart was made to get the audio back: a device that did not open at this
    // start (a server that refused the new client for a moment) is tried again and again.
    engine.recoverDeviceFromSettings();
    return resumed;
}

juce::String AudioRestart::describe (const Resumed& resumed)
{
    auto text = TRANS ("Corradine Stagebay started again because a call into the JACK library no longer returned.");
    if (resumed.notTakenUp)
        return text + " " + TRANS ("Changes that were not saved could not be brought back.");
    const auto name = sessionName (resumed.session);

    // Nothing was open yet: the rack is the empty one the question was asked over.
    if (resumed.recoveryCandidate != juce::File() && resumed.session == juce::File())
        text << " "
             << TRANS ("The previous run ended unexpectedly, and you are asked again whether to reopen its "
                       "session.");
    else if (resumed.rackAsItPlayed && resumed.sessionOpen)
        text << " "
             << (resumed.hadUnsavedChanges
                     ? TRANS ("The session <name> is open as it was, with its unsaved changes.")
                     : TRANS ("The session <name> is open as it was."))
                    .replace ("<name>", name);
    else if (resumed.rackAsItPlayed && resumed.session != juce::File())
        text << " "
             << TRANS ("The file of the session <name> is gone or cannot be read: the rack is open as it played, "
                       "untitled. Save it to keep it.")
                    .replace ("<name>", name);
    else if (resumed.rackAsItPlayed)
        text << " " << TRANS ("The untitled session is open as it was. Save it to keep it.");
    else if (resumed.sessionOpen)
        text << " "
             << (resumed.hadUnsavedChanges
                     ? TRANS ("Its unsaved changes could not be kept: the session <name> is open as it was last saved.")
                     : TRANS ("The session <name> is open as it was last saved."))
                    .replace ("<name>", name);
    else if (resumed.session != juce::File())
        text << " " << TRANS ("The session <name> could not be opened again.").replace ("<name>", name);
    else
        text << " " << TRANS ("The untitled session could not be kept.");

    if (resumed.live)
        text << " " << TRANS ("Live Mode is on, as before.");
    return text;
}
} // namespace ko
