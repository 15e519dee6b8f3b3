/*
 * Owns the link between the audio device and the rack: it opens a device, registers three audio
 * callbacks plus MIDI input, and saves the device state on shutdown. When the device manager
 * reports a change, the buffer size is checked again and the active channel counts are copied into
 * the rack engine. Buffer sizes outside the recommended range are only reported, by log and
 * dialog, and the device keeps its setting. Construction and destruction belong on the message
 * thread, and teardown undoes the registrations in reverse.
 */
#include "Rack/AudioEngine.h"


namespace ko
{
namespace
{
    // Both ends count as acceptable: 16 and 256 pass without a warning, 15 and 257 do not.
    constexpr int minimumLiveBufferSize = 16;
    constexpr int maximumLiveBufferSize = 256;

    int countBits (const juce::BigInteger& bits) { return bits.countNumberOfSetBits(); }
} // namespace

// Produces no sound; its use is the counter, which advances once per device callback, so a count
// that stands still means the device has stopped calling.
void AudioEngine::HeartbeatCallback::audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs,
                                                                        int numOutputs, int numSamples,
                                                                        const juce::AudioIODeviceCallbackContext&)
{
    // The device manager adds this callback's output to the device's: contribute silence.
    for (int channel = 0; channel < numOutputs; ++channel)
        if (outputs[channel] != nullptr)
            juce::FloatVectorOperations::clear (outputs[channel], numSamples);

    counter->fetch_add (1);
}

AudioEngine::AudioEngine (juce::ApplicationProperties& settingsToUse, bool openAudioDevice)
    : settings (settingsToUse)
{
    JUCE_ASSERT_MESSAGE_THREAD

    // Audio Units do not exist on this platform: VST3 is the only plugin format.
    formatManager.addFormat (new juce::VST3PluginFormat());

    rackEngine.watchdogConfig = &watchdogConfig;

    // Giving the tamer its settings also undoes what an earlier run left tamed.
    backgroundTamer.setSettings (&settings);
    rackEngine.backgroundTamer = &backgroundTamer;

    // The device is opened before the rack is attached to the player, so the channel counts are in
    // the rack engine before its first block.
    if (openAudioDevice)
        openDevice();

    player.setProcessor (&rackEngine);
    // A negative audioCore becomes core 0.
    affinitySetter.audioCore = juce::jmax (0, rackEngine.audioCore);

    // The first callback gets the device's own buffers; the others run on scratch
    // buffers whose output the device manager adds.
    deviceManager.addAudioCallback (&affinitySetter);
    // The player already holds the rack here, so adding it as a callback lets it prepare the rack
    // for the device that is running.
    deviceManager.addAudioCallback (&player);
    deviceManager.addAudioCallback (&heartbeat);
    deviceManager.addMidiInputDeviceCallback ({}, &player);

    deviceManager.addChangeListener (this);

    // Starting values for watching the device: whether one was present, the heartbeat count so
    // far, and a grace period that ends 3000 ms from now.
    hadDevice = deviceManager.getCurrentAudioDevice() != nullptr;
    deviceChangeGraceEndMs = juce::Time::getMillisecondCounter() + 3000;
    lastHeartbeatCount = heartbeatCount.load();
}

AudioEngine::~AudioEngine()
{
    JUCE_ASSERT_MESSAGE_THREAD

    deviceManager.removeChangeListener (this);

    // Callbacks come off before the rack is detached from the player, so no device or MIDI
    // callback can reach the rack through it afterwards.
    deviceManager.removeMidiInputDeviceCallback ({}, &player);
    deviceManager.removeAudioCallback (&heartbeat);
    deviceManager.removeAudioCallback (&player);
    deviceManager.removeAudioCallback (&affinitySetter);

    player.setProcessor (nullptr);

    if (auto* file = settings.getUserSettings())
    {
        // createStateXml() gives null when no device was explicitly chosen; the stored setting is
        // then left as it was.
        if (auto state = deviceManager.createStateXml())
        {
            file->setValue ("audioDeviceState", state.get());
            file->saveIfNeeded();
        }
    }
}

void AudioEngine::openDevice()
{
    std::unique_ptr<juce::XmlElement> savedState;
    if (auto* file = settings.getUserSettings())
        savedState = file->getXmlValue ("audioDeviceState");

    // Runs even when a saved state exists, because the manager needs a current type before it
    // initialises; a saved state can still name another type.
    auto* chosenType = chooseDeviceType();

    // JUCE only records a state to save when the device was chosen explicitly, and
    // making the already-current type current again changes nothing. Without a usable
    // saved state, name the chosen type and its default devices as that explicit choice,
    // so the next start finds the same setup.
    if ((savedState == nullptr || ! savedState->hasTagName ("DEVICESETUP")) && chosenType != nullptr)
    {
        const auto outputs = chosenType->getDeviceNames (false);
        const auto inputs = chosenType->getDeviceNames (true);
        savedState = std::make_unique<juce::XmlElement> ("DEVICESETUP");
        savedState->setAttribute ("deviceType", chosenType->getTypeName());
        // A default index outside the list yields an empty name, since StringArray returns an
        // empty string there.
        savedState->setAttribute ("audioOutputDeviceName", outputs[chosenType->getDefaultDeviceIndex (false)]);
        savedState->setAttribute ("audioInputDeviceName", inputs[chosenType->getDefaultDeviceIndex (true)]);
    }

    // Asks for up to 128 inputs and 128 outputs. The false argument means that a saved device
    // which cannot be opened is reported as an error instead of being replaced by the default one.
    const auto error = deviceManager.initialise (128, 128, savedState.get(), false, {}, nullptr);
    if (error.isNotEmpty())
        juce::Logger::writeToLog ("AudioEngine: device init error: " + error);

    if (auto* device = deviceManager.getCurrentAudioDevice())
        juce::Logger::writeToLog ("AudioEngine: active device '" + device->getName() + "' @ "
                                  + juce::String (device->getCurrentSampleRate(), 0) + " Hz, "
                                  + juce::String (device->getCurrentBufferSizeSamples()) + " samples");
    else
        juce::Logger::writeToLog ("AudioEngine: WARNING - no active device after initialise");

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
            // Scanned first so that the name list is current. JACK counts as usable only if it
            // lists at least one output.
            type->scanForDevices();
            if (! type->getDeviceNames (false).isEmpty())
                chosen = type;
        }
    }

    if (chosen == nullptr)
        for (auto* type : types)
            if (type->getTypeName() == "ALSA")
                chosen = type;

    if (chosen != nullptr)
        deviceManager.setCurrentAudioDeviceType (chosen->getTypeName(), true);
    else
        juce::Logger::writeToLog ("AudioEngine: WARNING - no Core Audio device type available (unexpected on macOS). "
                                  "Proceeding with JUCE's default.");
    return chosen;
}

void AudioEngine::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source != &deviceManager)
        return;

    if (deviceManager.getCurrentAudioDevice() != nullptr)
        enforceBufferSizePolicy();
    // Also runs without a device, so that the rack falls back to its one-in, one-out defaults.
    updateRackEngineDeviceCounts();
}

void AudioEngine::enforceBufferSizePolicy()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return;

    const int size = device->getCurrentBufferSizeSamples();
    if (size >= minimumLiveBufferSize && size <= maximumLiveBufferSize)
    {
        // Back in range: both records are re-armed, so the next bad size is logged and shown
        // again.
        lastWarnedBufferSize = size;
        bufferNoteShown = false;
        return;
    }

    const bool tooSmall = size < minimumLiveBufferSize;
    // Each change to another bad size is logged, but the dialog appears once per excursion. Sizes
    // 512, 1024, 128, 512 give a log and a dialog, a log only, a re-arm, then a log and a dialog.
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

    const auto sizeText = tooSmall ? TRANS ("samples, which is smaller than the 16-sample minimum.")
                                   : TRANS ("samples, which is larger than the 256 recommended for live use.");
    const auto message = (TRANS ("Your ASIO driver is running with a buffer size of") + " " + juce::String (size) + " "
                          + sizeText + "\n\n"
                          + TRANS ("You can keep working - the host will not change it. If you want lower latency, "
                                   "open your audio interface's ASIO control panel and pick any value between 16 and "
                                   "256."))
                             .replace ("ASIO", "Core Audio");

    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::InfoIcon)
                                      .withTitle (TRANS ("Corradine Stagebay - audio buffer note"))
                                      .withMessage (message)
                                      .withButton (TRANS ("OK")),
                                  nullptr);
}

void AudioEngine::updateRackEngineDeviceCounts()
{
    int inputs = 0;
    int outputs = 0;

    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        inputs = countBits (device->getActiveInputChannels());
        outputs = countBits (device->getActiveOutputChannels());
        // The flag keeps the real answer while the counts never drop below 1. An output-only
        // device with 0 in and 2 out is stored as known, 1 in, 2 out.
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
    int number = 0;
    for (auto* channel : rackEngine.channels)
    {
        ++number;
        // The channel type's numeric value serves as its width in device channels. First channels
        // count from 0 and a negative one skips the check. A width of 2 starting at 1 needs 3
        // channels, so on a 2-input device it is logged as input 2. The comparison uses the real
        // counts, not the ones raised to 1.
        const int width = (int) channel->type;
        const int firstInput = channel->getFirstInputCh();
        const int firstOutput = channel->getFirstOutputCh();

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
}
} // namespace ko
