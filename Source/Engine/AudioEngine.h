#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_data_structures/juce_data_structures.h>

#include "Catalogue/PluginDefaultsManager.h"
#include "Catalogue/PluginScanManager.h"
#include "Live/MidiLearnManager.h"
#include "Live/PerformanceMode.h"
#include "Live/WatchdogConfig.h"
#include "Platform/JackServerProbe.h"
#include "Rack/RackEngine.h"
#include "Session/SessionManager.h"
#include "Session/SnapshotManager.h"
#include "Tuning/AudioThreadAffinitySetter.h"
#include "Tuning/BackgroundTamer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace ko
{
/** Owns everything on the audio side and wires it together: the device manager, the
    plugin formats, the rack and the processor player that drives it on the device
    thread. One per process; built at start-up, deleted at shutdown. */
class AudioEngine : public juce::ChangeListener,
                    private juce::Timer
{
public:
    /** showNoteToUse shows the buffer note in place of the alert window when given
        (tests read the note through it; the host leaves it empty). */
    AudioEngine (juce::ApplicationProperties& settings, bool openAudioDevice,
                 std::function<void (const juce::MessageBoxOptions&)> showNoteToUse = {});
    ~AudioEngine() override;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    /** Warns (log, one note window) about buffer sizes outside 16..256; never changes them. */
    void enforceBufferSizePolicy();

    /** Tells the rack the open device's active channel counts and logs every channel
        routed beyond them. After a recovery, and while it is on screen, the audio notice
        names those channels. */
    void updateRackEngineDeviceCounts();

    /** Enters silent recovery: the rack's output is silenced and the device closed. */
    void onDeviceLost();

    /** Leaves silent recovery. */
    void onDeviceRecovered();

    /** When no device is open and the settings name one ("audioDeviceState"), enters
        silent recovery for that device as after a loss, so that it opens as soon as it
        can; false (nothing changed) otherwise. At a normal start a device that does not
        open waits for the user's choice; a host started again to get its audio back
        (AudioRestart) must not. */
    bool recoverDeviceFromSettings();

    /** One reopen attempt of the device saved at the loss (or, later, a name-related one). */
    void attemptRecovery();

    /** One watchdog tick (every second). */
    void timerCallback() override;

    /** The watchdog counts its seconds in ticks of this timer. Tests shorten the tick to
        run a minute of recovery in seconds; the host never calls it. */
    void setWatchdogTickMs (int milliseconds);

    /** Two device names share a significant word (four letters or more, not a noise word
        such as "usb" or "audio"). */
    static bool areNamesRelated (const juce::String& a, const juce::String& b);

    /** Counts device callbacks, so the watchdog can tell a stalled audio thread, and
        notes the time of the first one after a recovery. */
    class HeartbeatCallback : public juce::AudioIODeviceCallback
    {
    public:
        HeartbeatCallback (std::atomic<int>* counterToUse, std::atomic<std::uint64_t>* firstBlockToUse)
            : counter (counterToUse), firstBlock (firstBlockToUse)
        {
        }

        void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                               int numOutputs, int numSamples,
                                               const juce::AudioIODeviceCallbackContext&) override;
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}

        /** The first-block time while the next block's is awaited. */
        static constexpr std::uint64_t awaitingFirstBlock = 1;

    private:
        std::atomic<int>* counter;
        std::atomic<std::uint64_t>* firstBlock;
    };

    juce::ApplicationProperties& settings;
    juce::AudioDeviceManager deviceManager;
    juce::AudioPluginFormatManager formatManager;
    RackEngine rackEngine { formatManager };
    PluginScanManager scanManager { formatManager, settings };
    PluginDefaultsManager pluginDefaults;
    WatchdogConfig watchdogConfig { settings };
    PerformanceMode performanceMode { settings };
    SessionManager sessionManager { *this, settings };
    SnapshotManager snapshotManager { &rackEngine };
    BackgroundTamer backgroundTamer;
    MidiLearnManager midiLearnManager { settings };
    AudioThreadAffinitySetter affinitySetter;
    juce::AudioProcessorPlayer player;

    std::function<void (const juce::MessageBoxOptions&)> showNote;
    bool bufferNoteShown = false;
    int lastWarnedBufferSize = -1;

    bool hadDevice = false;
    bool deviceLost = false;
    int recoveryAttempts = 0;
    juce::uint32 deviceChangeGraceEndMs = 0;

    juce::AudioDeviceManager::AudioDeviceSetup savedSetup;
    juce::String savedDeviceType;

    /** The setup of the last device seen running with active channels. */
    juce::AudioDeviceManager::AudioDeviceSetup workingSetup;

    std::atomic<int> heartbeatCount { 0 };
    int lastHeartbeatCount = 0;
    int silentTicks = 0;
    bool stallWarned = false;
    /** When (platform::nowNanos) the first block after the last recovery came:
        awaitingFirstBlock until it comes, 0 once the watchdog has logged it. */
    std::atomic<std::uint64_t> firstBlockAfterRecovery { 0 };
    std::uint64_t recoveredAtNanos = 0;
    HeartbeatCallback heartbeat { &heartbeatCount, &firstBlockAfterRecovery };

    int recoveryIntervalSec = 3;
    int secondsSinceLoss = 0;

    /** How long a recovery whose device opened with fewer of the saved setup's channels
        than before waits for the rest, opening the device again at every tick. A server
        can answer a moment before its ports are all there. */
    static constexpr int channelWaitMs = 5000;
    int watchdogTickMs = 1000;

    /** How long a JACK call of this process may go without returning, while the device
        is lost, before the server is asked from outside whether it answers other clients. */
    static constexpr int stuckJackCallBoundMs = 6000;

    /** Asks, from outside this process, whether the JACK server answers other clients;
        runs on a thread of its own. notAsked means that nobody could be asked (the probe
        child did not run), which says nothing about the server. Installed by the
        application (a probe child); while empty, nobody is asked and the recovery keeps
        polling. */
    std::function<platform::JackServerProbe::Answer()> jackServerAnswersOthers;

    /** Called once, on the message thread, when a JACK call of this process will not
        return: it has been stuck past stuckJackCallBoundMs while the server answers other
        clients. The application starts the process again onto the open session, after
        delayBeforeRestartMs. */
    std::function<void (const juce::String& why)> onJackCallWillNotReturn;

    /** Tells the user on screen that the audio is stopped and what is being done; an
        empty text takes the notice away. Installed by the application. */
    std::function<void (const juce::String& text)> showAudioNotice;

    /** Told by the application when the start again that onJackCallWillNotReturn asked for
        could not be made: the notice says so and what the user can do, and the restart
        is asked for again after restartRetryMs while the call still does not return.
        Message thread. */
    void jackRestartFailed();

    /** How long after a failed start again the next one is made. */
    static constexpr int restartRetryMs = 10000;

    /** How long the notice that the host starts again stands before it does, so that it is read. */
    static constexpr int restartNoticeMs = 1500;

    /** How long after onJackCallWillNotReturn, at nowMs, the start again is made. A first
        one waits until its notice has stood restartNoticeMs; one after a start that failed
        at failedAtMs, whose band still says so, comes restartRetryMs after that failure, so
        that the tries keep that pace. Millisecond-counter values. */
    static int restartDelayMs (juce::uint32 nowMs, bool afterFailure, juce::uint32 failedAtMs);

    /** restartDelayMs for now and the last start again that failed. Message thread. */
    int delayBeforeRestartMs() const;

private:
    void openDevice();
    /** Enters silent recovery for the device of a stored setup ("DEVICESETUP"); false when
        it names none. `why` follows the device's name in the log. */
    bool recoverDeviceOfState (const juce::XmlElement& state, const juce::String& why);
    /** Silences the rack and starts the recovery pacing for `setup`, of device type `typeName`. */
    void enterRecovery (const juce::AudioDeviceManager::AudioDeviceSetup& setup, const juce::String& typeName);
    /** JACK when its server answers the scan (given jackStartScanWaitMs when it is slow
        to) or refuses it, else ALSA. */
    juce::AudioIODeviceType* chooseDeviceType();
    /** How long a start waits for a JACK server that did not answer the first scan in time. */
    static constexpr int jackStartScanWaitMs = 8000;
    /** The JACK type whose last scan its server refused at every try. */
    static bool jackScanWasRefused (juce::AudioIODeviceType* type);
    /** The client of a JACK server's own interface, whatever its driver. */
    static constexpr const char* jackOwnDeviceName = "system";
    juce::AudioIODeviceType* currentOrFirstDeviceType();
    void applyPerformanceMode (bool resetLatencyReserves);
    bool setupNamesADevice() const;
    void routeUnroutedChannels();
    void runRecoveryPacing();
    void rememberWorkingSetup();
    bool deviceIsOpen();
    bool jackCallIsStuck();
    void closeDeviceForExit();
    /** While the device is lost: asks whether the server answers others once a JACK call
        has been stuck past the bound, and acts on the answer. */
    void watchStuckJackCall();
    void setAudioNotice (const juce::String& text);
    /** Logs, once after a recovery, that blocks come again and when the first came. */
    void logFirstBlockAfterRecovery();
    /** After a reopen of the saved device during recovery: the device has fewer of the
        saved setup's channels than before, and the wait for them, which started at this
        reopen unless waitGoesOn, is not over. Closes it to open it again at the next tick. */
    bool waitForMissingChannels (bool waitGoesOn);
    bool waitingForChannels() const;
    /** Shows, or takes away, the notice naming the channels routed beyond the device. */
    void showChannelsWithoutDevice (const juce::StringArray& channels, int inputs, int outputs);

    /** Acts on the answer of the probe under way, once it is in. */
    void takeProbeAnswer();
    /** Forgets the probe under way: an answer that comes later is not acted on. */
    void dropServerProbe();

    /** The probe under way. Its thread sets the answer, -1 until then, else an Answer,
        and has the message thread call onAnswer, which the engine clears when it no
        longer waits for this probe (message thread only). */
    struct ProbeState
    {
        std::atomic<int> answer { -1 };
        std::function<void()> onAnswer;
    };
    std::shared_ptr<ProbeState> serverProbe;
    juce::uint32 nextProbeMs = 0;
    bool restartAsked = false;
    bool restartFailed = false;
    juce::uint32 restartFailedAtMs = 0;
    /** How long before the next start again is due the server is asked again, so that its
        answer is in by then: a watchdog tick and a probe child on a busy machine. */
    static constexpr int restartProbeLeadMs = 3000;
    bool unaskedLogged = false;
    int probesNotRun = 0;
    juce::String audioNoticeText;
    bool channelWaitStarted = false;
    juce::uint32 channelWaitStartMs = 0;
    bool announceMissingChannels = false;
    bool channelNoticeShown = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioEngine)
};
} // namespace ko
