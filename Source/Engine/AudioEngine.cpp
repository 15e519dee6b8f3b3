#include "Engine/AudioEngine.h"

#include "Platform/HostClock.h"
#include "Platform/JackCalls.h"
#include "Platform/JackDeviceType.h"
#include "Platform/JackHelperClient.h"

#include <thread>
#include <utility>

namespace ko
{
namespace
{
    constexpr int minimumLiveBufferSize = 16;
    constexpr int maximumLiveBufferSize = 256;

    // How long quitting waits for the JACK thread to close the device's client.
    constexpr int jackCloseAtExitMs = 3000;

    int countBits (const juce::BigInteger& bits) { return bits.countNumberOfSetBits(); }
} // namespace

AudioEngine::AudioEngine (juce::ApplicationProperties& settingsToUse, bool openAudioDevice,
                          std::function<void (const juce::MessageBoxOptions&)> showNoteToUse)
    : settings (settingsToUse),
      showNote (std::move (showNoteToUse))
{
    JUCE_ASSERT_MESSAGE_THREAD

    // Audio Units do not exist on this platform: VST3 is the only plugin format.
    formatManager.addFormat (new juce::VST3PluginFormat());

    // The device types JUCE would make here, ALSA then JACK, with our own JACK type: it
    // keeps every libjack call that waits for the server off the message thread.
    deviceManager.addAudioDeviceType (
        std::unique_ptr<juce::AudioIODeviceType> (juce::AudioIODeviceType::createAudioIODeviceType_ALSA()));
    deviceManager.addAudioDeviceType (std::make_unique<platform::JackDeviceType>());

    rackEngine.pluginDefaults = &pluginDefaults;
    rackEngine.scanManager = &scanManager;
    rackEngine.sessionManager = &sessionManager;
    rackEngine.watchdogConfig = &watchdogConfig;
    rackEngine.performanceMode = &performanceMode;

    // Giving the tamer its settings also undoes what an earlier run left tamed.
    backgroundTamer.setSettings (&settings);
    rackEngine.backgroundTamer = &backgroundTamer;

    if (openAudioDevice)
        openDevice();

    player.setProcessor (&rackEngine);
    affinitySetter.audioCore = juce::jmax (0, rackEngine.audioCore);

    // The first callback gets the device's own buffers; the others run on scratch
    // buffers whose output the device manager adds.
    deviceManager.addAudioCallback (&affinitySetter);
    deviceManager.addAudioCallback (&player);
    deviceManager.addAudioCallback (&heartbeat);
    deviceManager.addMidiInputDeviceCallback ({}, &player);
    deviceManager.addMidiInputDeviceCallback ({}, &midiLearnManager);

    deviceManager.addChangeListener (this);
    performanceMode.addChangeListener (this);
    applyPerformanceMode (false);

    hadDevice = deviceManager.getCurrentAudioDevice() != nullptr;
    deviceChangeGraceEndMs = juce::Time::getMillisecondCounter() + 3000;
    lastHeartbeatCount = heartbeatCount.load();
    startTimer (watchdogTickMs);
}

void AudioEngine::setWatchdogTickMs (int milliseconds)
{
    JUCE_ASSERT_MESSAGE_THREAD
    watchdogTickMs = juce::jmax (1, milliseconds);
    startTimer (watchdogTickMs);
}

AudioEngine::~AudioEngine()
{
    JUCE_ASSERT_MESSAGE_THREAD

    stopTimer();
    dropServerProbe();
    deviceManager.removeChangeListener (this);
    performanceMode.removeChangeListener (this);

    deviceManager.removeMidiInputDeviceCallback ({}, &midiLearnManager);
    deviceManager.removeMidiInputDeviceCallback ({}, &player);
    deviceManager.removeAudioCallback (&heartbeat);
    deviceManager.removeAudioCallback (&player);
    deviceManager.removeAudioCallback (&affinitySetter);

    midiLearnManager.actionHandler = nullptr;
    player.setProcessor (nullptr);

    if (auto* file = settings.getUserSettings())
    {
        if (auto state = deviceManager.createStateXml())
        {
            file->setValue ("audioDeviceState", state.get());
            file->saveIfNeeded();
        }
    }

    closeDeviceForExit();
}

void AudioEngine::closeDeviceForExit()
{
    deviceManager.closeAudioDevice();
    platform::JackCalls::get().post ([] { platform::JackHelperClient::close(); });

    // The client closes on the JACK thread. A server that does not answer may keep that
    // call for good: the process then ends without it (KOStagebayApplication::shutdown).
    if (! platform::JackCalls::anyCallPending() || platform::JackCalls::get().waitUntilIdle (jackCloseAtExitMs))
        return;

    const auto stuck = platform::JackCalls::get().describeStuck();
    juce::Logger::writeToLog ("[AUDIO] The JACK device could not be closed: "
                              + (stuck.isNotEmpty() ? stuck : juce::String ("the JACK thread is still busy"))
                              + " - not waiting for it any longer.");
}

void AudioEngine::openDevice()
{
    std::unique_ptr<juce::XmlElement> savedState;
    if (auto* file = settings.getUserSettings())
        savedState = file->getXmlValue ("audioDeviceState");

    auto* chosenType = chooseDeviceType();
    const bool jackRefusedTheScan = jackScanWasRefused (chosenType);

    // JUCE only records a state to save when the device was chosen explicitly, and
    // making the already-current type current again changes nothing. Without a usable
    // saved state, name the chosen type and its default devices as that explicit choice,
    // so the next start finds the same setup. A JACK server that refused the scan named
    // no device: its own interface is the client "system" on every server.
    if ((savedState == nullptr || ! savedState->hasTagName ("DEVICESETUP")) && chosenType != nullptr)
    {
        const auto outputs = chosenType->getDeviceNames (false);
        const auto inputs = chosenType->getDeviceNames (true);
        savedState = std::make_unique<juce::XmlElement> ("DEVICESETUP");
        savedState->setAttribute ("deviceType", chosenType->getTypeName());
        savedState->setAttribute ("audioOutputDeviceName",
                                  jackRefusedTheScan ? juce::String (jackOwnDeviceName)
                                                     : outputs[chosenType->getDefaultDeviceIndex (false)]);
        savedState->setAttribute ("audioInputDeviceName",
                                  jackRefusedTheScan ? juce::String (jackOwnDeviceName)
                                                     : inputs[chosenType->getDefaultDeviceIndex (true)]);
    }

    const auto error = deviceManager.initialise (128, 128, savedState.get(), false, {}, nullptr);
    if (error.isNotEmpty())
        juce::Logger::writeToLog ("AudioEngine: device init error: " + error);

    // JACK is chosen only when its server answered the scan a moment ago: a device of it
    // that then does not open was lost on the way (the server went away meanwhile, or
    // refused the client), and is brought back as after any loss.
    if (deviceManager.getCurrentAudioDevice() == nullptr && chosenType != nullptr && chosenType->getTypeName() == "JACK"
        && savedState != nullptr && savedState->hasTagName ("DEVICESETUP"))
        recoverDeviceOfState (*savedState,
                              jackRefusedTheScan
                                  ? "' was not looked for: the JACK server refused the device scan's "
                                    "client - entering silent recovery. Polling every 3 s until it opens."
                                  : "' did not open although the JACK server had just answered - entering "
                                    "silent recovery. Polling every 3 s until it opens.");

    if (auto* device = deviceManager.getCurrentAudioDevice())
        juce::Logger::writeToLog ("AudioEngine: active device '" + device->getName() + "' @ "
                                  + juce::String (device->getCurrentSampleRate(), 0) + " Hz, "
                                  + juce::String (device->getCurrentBufferSizeSamples()) + " samples");
    else
        juce::Logger::writeToLog ("AudioEngine: WARNING - no active device after initialise");

    rememberWorkingSetup();
    enforceBufferSizePolicy();
    updateRackEngineDeviceCounts();
}

juce::AudioIODeviceType* AudioEngine::chooseDeviceType()
{
    const auto& types = deviceManager.getAvailableDeviceTypes();
    for (auto* type : types)
        juce::Logger::writeToLog ("AudioEngine: available device type: " + type->getTypeName());

    // The live driver here is JACK when a server answers, else the ALSA devices.
    juce::AudioIODeviceType* chosen = nullptr;
    for (auto* type : types)
    {
        if (type->getTypeName() == "JACK")
        {
            type->scanForDevices();

            // A server that runs but is slow to take the scan's client (the process's first
            // open, on a busy machine) is not "no server": the choice would fall to ALSA,
            // and nothing would bring the host back to JACK. It gets the time of a start.
            // A libjack that cannot run devices asks nothing: there is no answer to wait for.
            auto* jack = dynamic_cast<platform::JackDeviceType*> (type);
            if (jack != nullptr && jack->lastScan() == platform::JackDeviceType::Scan::unanswered)
            {
                juce::Logger::writeToLog ("[AUDIO] JACK: the server did not answer the device scan within "
                                          + juce::String (platform::JackCalls::answerTimeoutMs) + " ms - waiting up to "
                                          + juce::String (jackStartScanWaitMs / 1000) + " s for it");
                if (platform::JackCalls::get().waitUntilIdle (jackStartScanWaitMs))
                    type->scanForDevices();
            }

            // Nor is a server that refused the scan's client at every try: it runs, and takes
            // clients again in a moment. It stays the choice, and its device is looked for
            // as after a loss.
            if (! type->getDeviceNames (false).isEmpty())
            {
                chosen = type;
            }
            else if (jackScanWasRefused (type))
            {
                juce::Logger::writeToLog ("[AUDIO] JACK: the server refused the device scan's client "
                                          + juce::String (platform::JackDeviceType::scanTries)
                                          + " times - keeping JACK and looking for its device until it opens");
                chosen = type;
            }
        }
    }

    if (chosen == nullptr)
        for (auto* type : types)
            if (type->getTypeName() == "ALSA")
                chosen = type;

    if (chosen != nullptr)
        deviceManager.setCurrentAudioDeviceType (chosen->getTypeName(), true);
    else
        juce::Logger::writeToLog ("AudioEngine: WARNING - no JACK or ALSA device type available. "
                                  "Proceeding with JUCE's default.");
    return chosen;
}

bool AudioEngine::jackScanWasRefused (juce::AudioIODeviceType* type)
{
    auto* jack = dynamic_cast<platform::JackDeviceType*> (type);
    return jack != nullptr && jack->lastScan() == platform::JackDeviceType::Scan::refused;
}

void AudioEngine::applyPerformanceMode (bool resetLatencyReserves)
{
    const bool live = performanceMode.isLive();
    scanManager.liveModeLocked = live;

    if (live)
    {
        scanManager.preflightSubprocessActive = false;
        return;
    }

    scanManager.preflightSubprocessActive = scanManager.preflightSubprocessEnabled.load();
    if (! resetLatencyReserves)
        return;

    // Back in Config mode every channel gives its latency reserve up again.
    const juce::ScopedLock rackLock (rackEngine.getCallbackLock());
    for (auto* channel : rackEngine.channels)
    {
        if (channel->graph == nullptr)
            continue;
        const juce::ScopedLock graphLock (channel->graph->getCallbackLock());
        channel->graph->latencyReserveSamples = 0;
        channel->graph->recomputePadding();
    }
}

void AudioEngine::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &performanceMode)
    {
        applyPerformanceMode (true);
        return;
    }

    if (source != &deviceManager)
        return;

    const bool open = deviceIsOpen();

    // Devices settle during the first seconds: nothing is judged yet.
    if (juce::Time::getMillisecondCounter() < deviceChangeGraceEndMs)
    {
        hadDevice = open;
        if (open && ! deviceLost)
        {
            rememberWorkingSetup();
            enforceBufferSizePolicy();
            updateRackEngineDeviceCounts();
        }
        return;
    }

    if (! open)
    {
        if (hadDevice)
        {
            if (setupNamesADevice())
            {
                onDeviceLost();
            }
            else
            {
                // The user chose no device.
                deviceLost = false;
                updateRackEngineDeviceCounts();
            }
        }
        hadDevice = false;
        return;
    }

    const bool newlyAvailable = ! hadDevice || deviceLost;
    if (deviceLost)
        onDeviceRecovered();
    hadDevice = true;

    if (deviceLost)
        return;

    rememberWorkingSetup();
    enforceBufferSizePolicy();
    updateRackEngineDeviceCounts();

    if (newlyAvailable)
        routeUnroutedChannels();
}

void AudioEngine::routeUnroutedChannels()
{
    const juce::ScopedLock lock (rackEngine.getCallbackLock());
    if (rackEngine.deviceInputs.load() < 1 && rackEngine.deviceOutputs.load() < 1)
        return;

    for (auto* channel : rackEngine.channels)
    {
        const int width = (int) channel->type;
        if (channel->getFirstInputCh() < 0)
            if (const int input = rackEngine.findFirstFreeInputChannel (width); input >= 0)
                channel->setFirstInputChannel (input);
        if (channel->getFirstOutputCh() < 0)
            if (const int output = rackEngine.findFirstFreeOutputChannel (width); output >= 0)
                channel->setFirstOutputChannel (output);
    }
}

void AudioEngine::rememberWorkingSetup()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr || (device->getActiveInputChannels().isZero() && device->getActiveOutputChannels().isZero()))
        return;
    workingSetup = deviceManager.getAudioDeviceSetup();
}

bool AudioEngine::deviceIsOpen()
{
    // A JACK device whose server shut it down stays the current device, closed.
    auto* device = deviceManager.getCurrentAudioDevice();
    return device != nullptr && device->isOpen();
}

bool AudioEngine::jackCallIsStuck()
{
    auto* type = currentOrFirstDeviceType();
    return type != nullptr && type->getTypeName() == "JACK" && platform::JackCalls::get().isStuck();
}

bool AudioEngine::setupNamesADevice() const
{
    const auto setup = deviceManager.getAudioDeviceSetup();
    return setup.outputDeviceName.isNotEmpty() || setup.inputDeviceName.isNotEmpty();
}

juce::AudioIODeviceType* AudioEngine::currentOrFirstDeviceType()
{
    const auto& types = deviceManager.getAvailableDeviceTypes();
    for (auto* type : types)
        if (type->getTypeName() == deviceManager.getCurrentAudioDeviceType())
            return type;
    return types.isEmpty() ? nullptr : types.getFirst();
}

void AudioEngine::timerCallback()
{
    if (juce::Time::getMillisecondCounter() < deviceChangeGraceEndMs)
        return;

    if (deviceLost)
    {
        runRecoveryPacing();
        return;
    }

    auto* device = deviceManager.getCurrentAudioDevice();
    if (! deviceIsOpen())
    {
        if (setupNamesADevice())
        {
            juce::Logger::writeToLog ("[AUDIO] Heartbeat: getCurrentAudioDevice() returned null but deviceLost was false "
                                      "- forcing recovery.");
            hadDevice = false;
            onDeviceLost();
        }
        return;
    }

    const int count = heartbeatCount.load();
    if (count != lastHeartbeatCount)
    {
        lastHeartbeatCount = count;
        silentTicks = 0;
        stallWarned = false;
        logFirstBlockAfterRecovery();
        return;
    }

    // One silent second is tolerated.
    if (++silentTicks < 2)
        return;

    if (rackEngine.inProcessBlock.load (std::memory_order_acquire))
    {
        // A plugin hanging on the audio thread is not a device loss: reopening the device
        // would not help and would drop the show's audio for nothing.
        if (! std::exchange (stallWarned, true))
            juce::Logger::writeToLog (juce::String (juce::CharPointer_UTF8 (
                                          "[AUDIO] Heartbeat: no callbacks for "))
                                      + juce::String (silentTicks)
                                      + juce::String (juce::CharPointer_UTF8 (
                                          " s, but the audio thread is stuck INSIDE a plugin's processBlock \xe2\x80\x94 "
                                          "NOT a device loss. Suppressing recovery (a plugin is stalling/hanging on the "
                                          "audio thread).")));
        return;
    }

    juce::Logger::writeToLog ("[AUDIO] Heartbeat: no audio callbacks in " + juce::String (silentTicks)
                              + " s while JUCE reports device '" + device->getName()
                              + "' as alive. Treating as silent stall and forcing recovery.");
    hadDevice = false;
    onDeviceLost();
}

void AudioEngine::runRecoveryPacing()
{
    watchStuckJackCall();

    if (secondsSinceLoss++ >= 60 && recoveryIntervalSec < 10)
    {
        recoveryIntervalSec = 10;
        juce::Logger::writeToLog ("[AUDIO] Recovery: 60 s without success - backing off to one poll every 10 s.");
    }

    if (secondsSinceLoss % recoveryIntervalSec == 0 || waitingForChannels())
        attemptRecovery();
}

bool AudioEngine::waitingForChannels() const
{
    return channelWaitStarted
        && (int) (juce::Time::getMillisecondCounter() - channelWaitStartMs) < channelWaitMs + 2 * watchdogTickMs;
}

bool AudioEngine::waitForMissingChannels (bool waitGoesOn)
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return false;

    const auto had = [] (const juce::BigInteger& before, const juce::BigInteger& now)
    { return std::pair<int, int> { countBits (before & now), countBits (before) }; };
    const auto [outsFound, outsBefore] = had (savedSetup.outputChannels, device->getActiveOutputChannels());
    const auto [insFound, insBefore] = had (savedSetup.inputChannels, device->getActiveInputChannels());
    if (outsFound == outsBefore && insFound == insBefore)
        return false;

    const auto now = juce::Time::getMillisecondCounter();
    channelWaitStarted = true;
    if (! waitGoesOn)
        channelWaitStartMs = now;

    const auto counts = juce::String (outsFound) + " of the " + juce::String (outsBefore) + " output and "
                      + juce::String (insFound) + " of the " + juce::String (insBefore) + " input channels";
    if ((int) (now - channelWaitStartMs) >= channelWaitMs)
    {
        juce::Logger::writeToLog ("[AUDIO] Recovery: the device '" + device->getName() + "' still has only " + counts
                                  + " it had before - opening what there is.");
        return false;
    }

    juce::Logger::writeToLog ("[AUDIO] Recovery: the device '" + device->getName() + "' opened with only " + counts
                              + " it had before - waiting for the rest and opening it again.");
    deviceManager.closeAudioDevice();
    return true;
}

void AudioEngine::attemptRecovery()
{
    ++recoveryAttempts;

    // The wait for late channels spans only reopens of the saved device that follow one
    // another and each find it short: any other attempt (the server gone again, a reopen
    // that fails) ends it, and the next short reopen waits the whole time again.
    const bool waitGoesOn = std::exchange (channelWaitStarted, false);

    auto* type = currentOrFirstDeviceType();
    if (type == nullptr)
    {
        if (recoveryAttempts % 5 == 0)
            juce::Logger::writeToLog ("[AUDIO] Recovery: no device type available, still polling after "
                                      + juce::String (secondsSinceLoss) + " s.");
        return;
    }

    // No new libjack call while an earlier one has not returned: it would only queue up
    // behind it.
    if (jackCallIsStuck())
    {
        // What is known here is that our call has not returned; whether the server
        // answers is asked from outside (watchStuckJackCall).
        if (recoveryAttempts % 5 == 1)
            juce::Logger::writeToLog ("[AUDIO] Recovery: " + platform::JackCalls::get().describeStuck()
                                      + " in this process - no new JACK call until it does; "
                                      + juce::String (secondsSinceLoss) + " s without audio, still polling.");
        return;
    }

    type->scanForDevices();
    const auto outputs = type->getDeviceNames (false);
    const auto inputs = type->getDeviceNames (true);

    // Only a device the setup names counts as present: with an output-only setup whose
    // output has gone, the empty input name would otherwise reopen the missing device
    // at every attempt and the name-related fallback would never be tried.
    const bool outputPresent
        = savedSetup.outputDeviceName.isNotEmpty() && outputs.contains (savedSetup.outputDeviceName);
    const bool inputPresent = savedSetup.inputDeviceName.isNotEmpty() && inputs.contains (savedSetup.inputDeviceName);

    const auto reopen = [this] (const juce::AudioDeviceManager::AudioDeviceSetup& setup, juce::String& error) {
        error = deviceManager.setAudioDeviceSetup (setup, true);
        return error.isEmpty() && deviceManager.getCurrentAudioDevice() != nullptr;
    };

    if (outputPresent || inputPresent)
    {
        juce::String error;
        if (reopen (savedSetup, error))
        {
            if (waitForMissingChannels (waitGoesOn))
                return;
            hadDevice = true;
            onDeviceRecovered();
            return;
        }
        juce::Logger::writeToLog ("[AUDIO] Recovery attempt " + juce::String (recoveryAttempts) + " failed: "
                                  + (error.isNotEmpty() ? error : "setAudioDeviceSetup ok but device still null")
                                  + ". Retrying in " + juce::String (recoveryIntervalSec) + " s.");
        return;
    }

    const auto target = savedSetup.outputDeviceName.isNotEmpty() ? savedSetup.outputDeviceName : savedSetup.inputDeviceName;
    const auto firstRelated = [&target] (const juce::StringArray& names) {
        for (const auto& name : names)
            if (areNamesRelated (name, target))
                return name;
        return juce::String();
    };
    const auto outputCandidate = firstRelated (outputs);
    const auto inputCandidate = firstRelated (inputs);

    if (recoveryAttempts >= 4 && (outputCandidate.isNotEmpty() || inputCandidate.isNotEmpty()))
    {
        auto fallback = savedSetup;
        if (outputCandidate.isNotEmpty())
            fallback.outputDeviceName = outputCandidate;
        if (inputCandidate.isNotEmpty())
            fallback.inputDeviceName = inputCandidate;

        juce::Logger::writeToLog ("[AUDIO] Recovery: original device '" + target + "' still missing after "
                                  + juce::String (secondsSinceLoss) + " s - falling back to name-related device '"
                                  + fallback.outputDeviceName + "' / '" + fallback.inputDeviceName + "'.");

        // Taken because the saved device stayed away: it plays with what it has.
        juce::String error;
        if (reopen (fallback, error))
        {
            savedSetup = fallback;
            hadDevice = true;
            onDeviceRecovered();
            return;
        }
        // Still the saved device that is missing: the polling line below goes on as
        // without a candidate.
        juce::Logger::writeToLog ("[AUDIO] Recovery: the name-related device did not open: "
                                  + (error.isNotEmpty() ? error : "setAudioDeviceSetup ok but device still null")
                                  + ". Trying again in " + juce::String (recoveryIntervalSec) + " s.");
    }

    if (recoveryAttempts % 5 == 0)
        juce::Logger::writeToLog ("[AUDIO] Recovery: device '" + target + "' not yet visible after "
                                  + juce::String (secondsSinceLoss) + " s - still polling.");
}

bool AudioEngine::areNamesRelated (const juce::String& a, const juce::String& b)
{
    static const juce::StringArray noise { "asio", "usb", "driver", "built", "in", "the", "audio", "device" };

    const auto significantWords = [] (const juce::String& name) {
        juce::StringArray words;
        words.addTokens (name.toLowerCase(), " -_/", {});
        words.removeEmptyStrings();
        juce::StringArray kept;
        for (const auto& word : words)
            if (word.length() >= 4 && ! noise.contains (word))
                kept.add (word);
        return kept;
    };

    if (a.isEmpty() || b.isEmpty())
        return false;

    const auto wordsOfB = significantWords (b);
    for (const auto& word : significantWords (a))
        if (wordsOfB.contains (word))
            return true;
    return false;
}

void AudioEngine::onDeviceLost()
{
    if (deviceLost)
        return;

    auto setup = deviceManager.getAudioDeviceSetup();
    const auto* type = currentOrFirstDeviceType();

    // When a JACK device's ports go away, the device manager copies the device's active
    // channels, none, into its setup: reopening that (and storing it as the user's
    // choice) would give a device that never calls back. Keep the channels the same
    // device last ran with.
    if (setup.outputDeviceName == workingSetup.outputDeviceName
        && setup.inputDeviceName == workingSetup.inputDeviceName)
    {
        if (setup.inputChannels.isZero())
        {
            setup.inputChannels = workingSetup.inputChannels;
            setup.useDefaultInputChannels = workingSetup.useDefaultInputChannels;
        }
        if (setup.outputChannels.isZero())
        {
            setup.outputChannels = workingSetup.outputChannels;
            setup.useDefaultOutputChannels = workingSetup.useDefaultOutputChannels;
        }
    }

    enterRecovery (setup, type != nullptr ? type->getTypeName() : savedDeviceType);
    if (std::exchange (channelNoticeShown, false))
        setAudioNotice ({});
    juce::Logger::writeToLog ("[AUDIO] Device lost - entering silent recovery. Saved setup: device='"
                              + savedSetup.outputDeviceName + "' sr=" + juce::String (savedSetup.sampleRate, 0)
                              + " buf=" + juce::String (savedSetup.bufferSize) + " type='" + savedDeviceType
                              + "'. Polling every 3 s with full reset (close + scan + reopen).");

    deviceManager.closeAudioDevice();
}

void AudioEngine::enterRecovery (const juce::AudioDeviceManager::AudioDeviceSetup& setup, const juce::String& typeName)
{
    deviceLost = true;
    channelWaitStarted = false;
    recoveryAttempts = 0;
    secondsSinceLoss = 0;
    recoveryIntervalSec = 3;
    savedSetup = setup;
    savedDeviceType = typeName;

    rackEngine.outputSilenced.store (true, std::memory_order_release);
    lastHeartbeatCount = heartbeatCount.load();
    silentTicks = 0;
}

bool AudioEngine::recoverDeviceFromSettings()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (deviceLost || deviceIsOpen())
        return false;

    std::unique_ptr<juce::XmlElement> state;
    if (auto* file = settings.getUserSettings())
        state = file->getXmlValue ("audioDeviceState");
    if (state == nullptr || ! state->hasTagName ("DEVICESETUP"))
        return false;

    return recoverDeviceOfState (*state, "' of the settings is not open - entering silent recovery. Polling every 3 s "
                                         "until it opens.");
}

bool AudioEngine::recoverDeviceOfState (const juce::XmlElement& stateToUse, const juce::String& why)
{
    const auto* state = &stateToUse;

    // Read as the device manager reads a stored setup.
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.inputDeviceName = state->getStringAttribute ("audioInputDeviceName");
    setup.outputDeviceName = state->getStringAttribute ("audioOutputDeviceName");
    if (state->getStringAttribute ("audioDeviceName").isNotEmpty())
        setup.inputDeviceName = setup.outputDeviceName = state->getStringAttribute ("audioDeviceName");
    if (setup.inputDeviceName.isEmpty() && setup.outputDeviceName.isEmpty())
        return false;
    setup.bufferSize = state->getIntAttribute ("audioDeviceBufferSize", setup.bufferSize);
    setup.sampleRate = state->getDoubleAttribute ("audioDeviceRate", setup.sampleRate);
    setup.inputChannels.parseString (state->getStringAttribute ("audioDeviceInChans", "11"), 2);
    setup.outputChannels.parseString (state->getStringAttribute ("audioDeviceOutChans", "11"), 2);
    setup.useDefaultInputChannels = ! state->hasAttribute ("audioDeviceInChans");
    setup.useDefaultOutputChannels = ! state->hasAttribute ("audioDeviceOutChans");

    const auto* type = currentOrFirstDeviceType();
    enterRecovery (setup, type != nullptr ? type->getTypeName() : state->getStringAttribute ("deviceType"));
    juce::Logger::writeToLog ("[AUDIO] The device '"
                              + (setup.outputDeviceName.isNotEmpty() ? setup.outputDeviceName : setup.inputDeviceName)
                              + why);
    return true;
}

void AudioEngine::watchStuckJackCall()
{
    const int stuckMs = jackCallIsStuck() ? platform::JackCalls::get().stuckForMs() : 0;
    if (restartAsked || stuckMs < stuckJackCallBoundMs)
        return;

    if (jackServerAnswersOthers == nullptr)
    {
        if (! std::exchange (unaskedLogged, true))
            juce::Logger::writeToLog ("[AUDIO] Recovery: " + platform::JackCalls::get().describeStuck()
                                      + " in this process; nobody can be asked whether the JACK server answers "
                                        "other clients - still polling.");
        return;
    }

    if (serverProbe != nullptr)
    {
        // The probe's thread has the answer taken at once; this is in case that never came.
        takeProbeAnswer();
        return;
    }

    if (juce::Time::getMillisecondCounter() < nextProbeMs)
        return;

    // Said once: while the answers come, the notice says what they are.
    if (audioNoticeText.isEmpty())
        setAudioNotice (TRANS ("Audio is stopped: a call into the JACK library has not returned. "
                               "Checking whether the JACK server still answers..."));

    serverProbe = std::make_shared<ProbeState>();
    serverProbe->onAnswer = [this] { takeProbeAnswer(); };
    std::thread (
        [probe = serverProbe, ask = jackServerAnswersOthers]
        {
            probe->answer = (int) ask();
            juce::MessageManager::callAsync (
                [probe]
                {
                    // A copy: taking the answer clears the probe's own.
                    if (auto onAnswer = probe->onAnswer)
                        onAnswer();
                });
        })
        .detach();
}

void AudioEngine::takeProbeAnswer()
{
    JUCE_ASSERT_MESSAGE_THREAD

    using Answer = platform::JackServerProbe::Answer;
    if (serverProbe == nullptr || serverProbe->answer.load() < 0)
        return;
    const auto answer = (Answer) serverProbe->answer.load();
    dropServerProbe();

    // The call returned meanwhile, or the audio is back: the recovery goes on as after any loss.
    if (restartAsked || ! deviceLost || ! jackCallIsStuck())
        return;

    // The next question goes at the next tick: the notice follows the server within about
    // a second, and a server that answers again gets the restart as soon.
    nextProbeMs = 0;
    const auto stuck = platform::JackCalls::get().describeStuck();

    if (answer == Answer::notAsked)
    {
        // Nothing is known of the server: the notice stays as it was.
        if (++probesNotRun == 1 || probesNotRun % 60 == 0)
            juce::Logger::writeToLog ("[AUDIO] Recovery: " + stuck + " in this process; the JACK server could not be "
                                      "asked (the probe child could not be started or waited for, "
                                      + juce::String (probesNotRun) + " time(s)) - asking again.");
        return;
    }
    probesNotRun = 0;

    if (answer == Answer::noAnswer)
    {
        const auto text = TRANS ("Audio is stopped: the JACK server does not answer. "
                                 "The audio comes back as soon as it does.");
        if (! restartFailed && audioNoticeText != text)
        {
            juce::Logger::writeToLog ("[AUDIO] Recovery: " + stuck
                                      + " in this process, and the JACK server does not answer other clients either - "
                                        "still polling.");
            setAudioNotice (text);
        }
        return;
    }

    // The server answers others: our call waits on something inside this process that
    // will not come back. Only a new process brings the audio back.
    restartAsked = true;
    const auto why = stuck + " in this process while the JACK server answers other clients";
    juce::Logger::writeToLog ("[AUDIO] Recovery: " + why + " - the call will not return; "
                              + juce::String (secondsSinceLoss) + " s without audio. Starting the host again on the "
                                "open session.");
    // After a start that failed, the band keeps saying so until one works or the audio is back.
    if (! restartFailed)
        setAudioNotice (TRANS ("Audio is stopped: the JACK library in this program no longer returns, while the JACK "
                               "server answers. Corradine Stagebay starts again on the open session to bring the "
                               "audio back..."));
    if (onJackCallWillNotReturn != nullptr)
        onJackCallWillNotReturn (why);
}

void AudioEngine::dropServerProbe()
{
    if (serverProbe != nullptr)
        serverProbe->onAnswer = nullptr;
    serverProbe.reset();
}

void AudioEngine::jackRestartFailed()
{
    JUCE_ASSERT_MESSAGE_THREAD

    restartAsked = false;
    dropServerProbe();
    restartFailedAtMs = juce::Time::getMillisecondCounter();
    // The server is asked again a moment before the next try is due, so that the try
    // is made on time (delayBeforeRestartMs) with a fresh answer.
    nextProbeMs = restartFailedAtMs + (juce::uint32) (restartRetryMs - restartProbeLeadMs);
    if (! deviceLost)
        return;

    restartFailed = true;
    juce::Logger::writeToLog ("[AUDIO] Recovery: the host could not start again; still polling, and trying to start "
                              "again in " + juce::String (restartRetryMs / 1000) + " s.");
    setAudioNotice (TRANS ("Audio is stopped, and Corradine Stagebay could not start again to bring it back. "
                           "Save the session, then quit Corradine Stagebay and start it again. Until then it keeps "
                           "trying to bring the audio back."));
}

int AudioEngine::restartDelayMs (juce::uint32 nowMs, bool afterFailure, juce::uint32 failedAtMs)
{
    if (! afterFailure)
        return restartNoticeMs;
    // Counter values wrap: their difference does not.
    return juce::jmax (0, restartRetryMs - (int) (nowMs - failedAtMs));
}

int AudioEngine::delayBeforeRestartMs() const
{
    return restartDelayMs (juce::Time::getMillisecondCounter(), restartFailed, restartFailedAtMs);
}

void AudioEngine::setAudioNotice (const juce::String& text)
{
    if (text == audioNoticeText)
        return;
    audioNoticeText = text;
    // What the user was told, for whoever reads the log afterwards.
    juce::Logger::writeToLog (text.isEmpty() ? juce::String ("[AUDIO] Notice taken away")
                                             : "[AUDIO] Notice: " + text);
    if (showAudioNotice != nullptr)
        showAudioNotice (text);
}

void AudioEngine::onDeviceRecovered()
{
    deviceLost = false;
    channelWaitStarted = false;
    dropServerProbe();
    nextProbeMs = 0;
    unaskedLogged = false;
    restartFailed = false;
    probesNotRun = 0;
    setAudioNotice ({});
    recoveryAttempts = 0;
    secondsSinceLoss = 0;
    recoveryIntervalSec = 3;
    lastHeartbeatCount = heartbeatCount.load();
    silentTicks = 0;
    recoveredAtNanos = platform::nowNanos();
    firstBlockAfterRecovery = HeartbeatCallback::awaitingFirstBlock;

    if (auto* device = deviceManager.getCurrentAudioDevice())
        juce::Logger::writeToLog ("[AUDIO] Device recovered: '" + device->getName() + "' @ "
                                  + juce::String (device->getCurrentSampleRate(), 0) + " Hz, "
                                  + juce::String (device->getCurrentBufferSizeSamples()) + " samples");
    else
        juce::Logger::writeToLog ("[AUDIO] Device recovered - audio resumed.");

    rememberWorkingSetup();
    enforceBufferSizePolicy();
    announceMissingChannels = true;
    updateRackEngineDeviceCounts();
    announceMissingChannels = false;
    rackEngine.outputSilenced.store (false, std::memory_order_release);
}

void AudioEngine::enforceBufferSizePolicy()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return;

    // A device that is going away reports a size of 0: that says nothing about the
    // driver's setting and must not raise the buffer note at the moment of a loss.
    const int size = device->getCurrentBufferSizeSamples();
    if (size <= 0)
        return;

    if (size >= minimumLiveBufferSize && size <= maximumLiveBufferSize)
    {
        lastWarnedBufferSize = size;
        bufferNoteShown = false;
        return;
    }

    const bool tooSmall = size < minimumLiveBufferSize;
    if (size != lastWarnedBufferSize)
    {
        lastWarnedBufferSize = size;
        juce::Logger::writeToLog ("[WARN] Audio buffer is " + juce::String (size) + " samples"
                                  + (tooSmall ? " (smaller than the 16-sample floor)."
                                              : " (larger than the 256 recommended for live use).")
                                  + " Host keeps running; not forcing any change.");
    }

    if (std::exchange (bufferNoteShown, true))
        return;

    // The type is a proper name (JACK, ALSA): it goes into the translated text as it is.
    auto driver = deviceManager.getCurrentAudioDeviceType();
    if (driver.isEmpty())
        driver = device->getTypeName();

    const auto sizeText = tooSmall ? TRANS ("samples, which is smaller than the 16-sample minimum.")
                                   : TRANS ("samples, which is larger than the 256 recommended for live use.");
    const auto message = TRANS ("Your <driver> driver is running with a buffer size of").replace ("<driver>", driver)
        + " " + juce::String (size) + " " + sizeText + "\n\n"
        + TRANS ("You can keep working - the host will not change it. If you want lower latency, "
                 "set the <driver> buffer size to any value between 16 and 256.")
              .replace ("<driver>", driver);

    const auto note = juce::MessageBoxOptions()
                          .withIconType (juce::MessageBoxIconType::InfoIcon)
                          .withTitle (TRANS ("Corradine Stagebay - audio buffer note"))
                          .withMessage (message)
                          .withButton (TRANS ("OK"));
    if (showNote != nullptr)
        showNote (note);
    else
        juce::AlertWindow::showAsync (note, nullptr);
}

void AudioEngine::updateRackEngineDeviceCounts()
{
    int inputs = 0;
    int outputs = 0;

    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        inputs = countBits (device->getActiveInputChannels());
        outputs = countBits (device->getActiveOutputChannels());
        rackEngine.deviceCountsKnown = inputs > 0 || outputs > 0;
        rackEngine.deviceInputs = juce::jmax (inputs, 1);
        rackEngine.deviceOutputs = juce::jmax (outputs, 1);
    }
    else
    {
        rackEngine.deviceCountsKnown = false;
        rackEngine.deviceInputs = 1;
        rackEngine.deviceOutputs = 1;
    }

    // Such channels keep their routing and stay silent until a device with those
    // channels is active.
    juce::StringArray silent;
    const auto span = [] (const juce::String& what, int first, int width)
    { return what + " " + juce::String (first + 1) + (width > 1 ? "-" + juce::String (first + width) : juce::String()); };
    int number = 0;
    for (auto* channel : rackEngine.channels)
    {
        ++number;
        const int width = (int) channel->type;
        const int firstInput = channel->getFirstInputCh();
        const int firstOutput = channel->getFirstOutputCh();
        const bool inputMissing = firstInput >= 0 && firstInput + width > inputs;
        const bool outputMissing = firstOutput >= 0 && firstOutput + width > outputs;
        if (inputMissing || outputMissing)
        {
            juce::StringArray parts;
            if (inputMissing)
                parts.add (span (TRANS ("input"), firstInput, width));
            if (outputMissing)
                parts.add (span (TRANS ("output"), firstOutput, width));
            silent.add (juce::String (number) + (channel->name.isNotEmpty() ? " " + channel->name : juce::String()) + " ("
                        + parts.joinIntoString (", ") + ")");
        }

        if (firstInput >= 0 && firstInput + width > inputs)
            juce::Logger::writeToLog ("AudioEngine: channel " + juce::String (number) + " input "
                                      + juce::String (firstInput + 1) + " is beyond the active device ("
                                      + juce::String (inputs)
                                      + " in) - kept (silent) until a device with that channel is active.");
        if (firstOutput >= 0 && firstOutput + width > outputs)
            juce::Logger::writeToLog ("AudioEngine: channel " + juce::String (number) + " output "
                                      + juce::String (firstOutput + 1) + " is beyond the active device ("
                                      + juce::String (outputs)
                                      + " out) - kept (silent) until a device with that channel is active.");
    }

    if (announceMissingChannels || channelNoticeShown)
        showChannelsWithoutDevice (silent, inputs, outputs);
}

void AudioEngine::showChannelsWithoutDevice (const juce::StringArray& channels, int inputs, int outputs)
{
    channelNoticeShown = ! channels.isEmpty();
    if (channels.isEmpty())
    {
        setAudioNotice ({});
        return;
    }

    setAudioNotice (TRANS ("No device channel for:") + " " + channels.joinIntoString ("; ") + ". "
                    + TRANS ("They stay silent until the device has those channels: it has <ins> inputs and "
                             "<outs> outputs.")
                          .replace ("<ins>", juce::String (inputs))
                          .replace ("<outs>", juce::String (outputs)));
}
} // namespace ko
