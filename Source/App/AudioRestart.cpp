#include "App/AudioRestart.h"

#include "Engine/AudioEngine.h"
#include "Foundation/DiagnosticsPaths.h"
#include "Platform/JackCalls.h"
#include "Platform/JackServerProbe.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace ko
{
namespace
{
    // A note older than this is not the restart of the process that starts now.
    constexpr juce::int64 noteValidMs = 5 * 60 * 1000;

    juce::File stateFile() { return DiagnosticsPaths::getLogDirectory().getChildFile ("audio-restart-session.kosn"); }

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
                            std::function<void (const juce::String&)> showNotice)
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

    engine.jackServerAnswersOthers = []
    {
        const auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
        return platform::JackServerProbe::ask (executable, probeTimeoutMs) == platform::JackServerProbe::Answer::answers;
    };

    engine.showAudioNotice = std::move (showNotice);

    engine.onJackCallWillNotReturn = [&engine, &properties] (const juce::String& why)
    {
        juce::Timer::callAfterDelay (noticeBeforeRestartMs,
                                     [&engine, &properties, why] { restartOntoOpenSession (engine, properties, why); });
    };
}

juce::File AudioRestart::noteFile()
{
    return DiagnosticsPaths::getLogDirectory().getChildFile ("audio-restart.xml");
}

bool AudioRestart::writeNote (AudioEngine& engine, const juce::String& why)
{
    auto& sessions = engine.sessionManager;
    juce::XmlElement note ("AUDIORESTART");
    note.setAttribute ("session", sessions.currentFile.getFullPathName());
    note.setAttribute ("modified", sessions.dirty ? 1 : 0);
    note.setAttribute ("why", why);
    note.setAttribute ("time", juce::String (juce::Time::currentTimeMillis()));

    // The rack as it plays now, unsaved edits included; the session's own file is left
    // as the user last saved it.
    const auto state = stateFile();
    if (sessions.writeRackToFile (state, false))
        note.setAttribute ("state", state.getFullPathName());
    else
        juce::Logger::writeToLog ("[AUDIO] Restart: the rack as it is could not be written to "
                                  + state.getFullPathName() + " - the next start opens the session's file");

    if (! note.writeTo (noteFile()))
    {
        juce::Logger::writeToLog ("[AUDIO] Restart: the note " + noteFile().getFullPathName() + " could not be written");
        return false;
    }
    return true;
}

void AudioRestart::restartOntoOpenSession (AudioEngine& engine, juce::ApplicationProperties& properties,
                                           const juce::String& why)
{
    JUCE_ASSERT_MESSAGE_THREAD

    writeNote (engine, why);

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
    sigset_t none;
    sigemptyset (&none);
    ::pthread_sigmask (SIG_SETMASK, &none, nullptr);

    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back (const_cast<char*> (argument.c_str()));
    if (argv.empty())
        argv.push_back (const_cast<char*> (executable.getFullPathName().toRawUTF8()));
    argv.push_back (nullptr);

    ::execv ("/proc/self/exe", argv.data());
    juce::Logger::writeToLog ("[AUDIO] Restart: the host could not be started again (" + juce::String (strerror (errno))
                              + ") - the audio stays stopped");
}

bool AudioRestart::resumeAfterRestart (AudioEngine& engine)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto file = noteFile();
    if (! file.existsAsFile())
        return false;

    const auto note = juce::parseXML (file);
    file.deleteFile();
    if (note == nullptr || ! note->hasTagName ("AUDIORESTART"))
    {
        juce::Logger::writeToLog ("[AUDIO] Restart: the note " + file.getFullPathName() + " is unreadable - ignored");
        return false;
    }

    const auto age = juce::Time::currentTimeMillis() - note->getStringAttribute ("time").getLargeIntValue();
    if (age < 0 || age > noteValidMs)
    {
        juce::Logger::writeToLog ("[AUDIO] Restart: a restart note from an earlier run is ignored");
        return false;
    }

    auto& sessions = engine.sessionManager;
    const juce::File session (note->getStringAttribute ("session"));
    const juce::File state (note->getStringAttribute ("state"));
    juce::Logger::writeToLog ("[AUDIO] Restart: started again after " + note->getStringAttribute ("why")
                              + "; opening the session as it was");

    bool opened = false;
    if (state != juce::File() && state.existsAsFile())
    {
        opened = sessions.loadRackFromFile (state);
        if (opened)
        {
            sessions.currentFile = session.existsAsFile() ? session : juce::File();
            sessions.dirty = note->getIntAttribute ("modified") != 0 || sessions.currentFile == juce::File();
            sessions.dirtySinceAutosave = sessions.dirty;
            sessions.writeLastOpenSessionMarker();
            sessions.sendChangeMessage();
            juce::Logger::writeToLog ("[AUDIO] Restart: session "
                                      + (sessions.currentFile == juce::File() ? juce::String ("untitled")
                                                                              : sessions.currentFile.getFullPathName())
                                      + " reopened as it was"
                                      + (sessions.dirty ? juce::String (", with its unsaved changes") : juce::String()));
        }
        state.deleteFile();
    }

    if (! opened && session.existsAsFile())
        opened = sessions.openSession (session);

    if (! opened)
        juce::Logger::writeToLog ("[AUDIO] Restart: the session could not be opened again");

    // The restart was made to get the audio back: a device that did not open at this
    // start (a server that refused the new client for a moment) is tried again and again.
    engine.recoverDeviceFromSettings();
    return true;
}
} // namespace ko
