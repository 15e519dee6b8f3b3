#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace ko::platform
{
/** The "JACK" device type of the host's device manager, in place of JUCE's: the same
    device names (one per JACK client with audio ports, the host's own client left out)
    and the same devices, but every libjack call that waits for the server runs on the
    JACK thread (JackCalls), and the message thread waits for it a bounded time. A scan
    the server does not answer finds no device; a device it does not answer for reports
    why instead of opening. */
class JackDeviceType : public juce::AudioIODeviceType
{
public:
    JackDeviceType();

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName,
                                       const juce::String& inputDeviceName) override;

    /** Whether the last scan had an answer in time: a server that runs but was slow to
        take the scan's client finds no device either, yet is not "no server". */
    bool lastScanAnswered() const noexcept { return answered; }

private:
    juce::StringArray inputNames, outputNames;
    bool answered = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JackDeviceType)
};
} // namespace ko::platform
