#include "Platform/JackDeviceType.h"

#include "Platform/JackCalls.h"
#include "Platform/JackDevice.h"
#include "Platform/JackHelperClient.h"
#include "Platform/LibJack.h"

#include <jack/types.h>

#include <utility>

namespace ko::platform
{
namespace
{
    constexpr const char* ownClientName = "JUCEJack";

    /** The clients owning ports with the given flag, in the server's order, ours left out. */
    juce::StringArray clientsWithPorts (jack_client_t* handle, unsigned long flags)
    {
        const auto& jack = LibJack::get();
        juce::StringArray names;
        if (const char** ports = jack.getPorts (handle, nullptr, nullptr, flags))
        {
            for (int i = 0; ports[i] != nullptr; ++i)
            {
                const auto owner = juce::String (juce::CharPointer_UTF8 (ports[i])).upToFirstOccurrenceOf (":", false, false);
                if (owner != ownClientName)
                    names.addIfNotAlreadyThere (owner);
            }
            jack.free (ports);
        }
        return names;
    }
} // namespace

JackDeviceType::JackDeviceType()
    : juce::AudioIODeviceType ("JACK")
{
}

void JackDeviceType::scanForDevices()
{
    inputNames.clear();
    outputNames.clear();
    scan = Scan::notAsked;

    const auto& jack = LibJack::get();
    if (! jack.canRunDevices())
        return;

    struct Found
    {
        juce::StringArray inputs, outputs;
        bool refused = false;
    };

    // A server that is there can refuse the scan's client and take the next one: libjack
    // names the socket on which a client hears from its server after the client alone, so
    // another program's scan opening at that moment (every JUCE program's is a
    // "JuceJackDummy") takes it, and a busy machine can miss the server's greeting. A
    // refused scan is asked again, a moment later, before it counts as finding nothing.
    for (int attempt = 1;; ++attempt)
    {
        const auto found = JackCalls::get().ask<Found> (
            []
            {
                // Asked through the helper client that stays open: a client opened and closed
                // for each scan could leave libjack's lock held (JackHelperClient).
                jack_status_t failed {};
                auto* handle = JackHelperClient::get (&failed);
                if (handle == nullptr)
                    return Found { {}, {}, (failed & JackServerError) != 0 };

                // A client's output ports make it an input device, and its input ports an output device.
                return Found { clientsWithPorts (handle, JackPortIsOutput),
                               clientsWithPorts (handle, JackPortIsInput) };
            },
            {});

        // No answer in time: the server is taken as gone for this scan.
        if (! found.has_value())
        {
            scan = Scan::unanswered;
            return;
        }
        if (! found->refused)
        {
            scan = Scan::answered;
            inputNames = found->inputs;
            outputNames = found->outputs;
            return;
        }
        if (attempt >= scanTries)
        {
            scan = Scan::refused;
            return;
        }
        juce::Thread::sleep (juce::Random::getSystemRandom().nextInt (juce::Range<int> (200, 500)));
    }
}

juce::StringArray JackDeviceType::getDeviceNames (bool wantInputNames) const
{
    return wantInputNames ? inputNames : outputNames;
}

int JackDeviceType::getDefaultDeviceIndex (bool) const
{
    return 0;
}

int JackDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    if (auto* jackDevice = dynamic_cast<JackDevice*> (device))
        return asInput ? inputNames.indexOf (jackDevice->inputName) : outputNames.indexOf (jackDevice->outputName);
    return -1;
}

juce::AudioIODevice* JackDeviceType::createDevice (const juce::String& outputDeviceName,
                                                   const juce::String& inputDeviceName)
{
    if (inputNames.indexOf (inputDeviceName) < 0 && outputNames.indexOf (outputDeviceName) < 0)
        return nullptr;

    juce::String error;
    auto client = JackDevice::openClient (inputDeviceName, outputDeviceName, error);
    return new JackDevice (inputDeviceName, outputDeviceName, std::move (client), error,
                           [this] { callDeviceChangeListeners(); });
}
} // namespace ko::platform
