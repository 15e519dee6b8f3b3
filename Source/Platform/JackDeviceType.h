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

    /** How the last scan went. A server that runs but was slow to take the scan's client,
        or refused it each time it was asked, finds no device either, yet is not "no
        server"; a libjack that cannot run devices is not asked at all, so nothing is left
        unanswered. */
    enum class Scan
    {
        notAsked,
        answered,
        unanswered,
        refused
    };

    /** How many times a scan asks a server that refuses its client. */
    static constexpr int scanTries = 3;
    Scan lastScan() const noexcept { return scan; }

private:
    juce::StringArray inputNames, outputNames;
    Scan scan = Scan::notAsked;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JackDeviceType)
};
} // namespace ko::platform
