// A channel preset file as the strip loads it (ChannelStateXml::readPresetFile, then
// RackChannel::restoreFromXml on the strip's channel), with a one-plugin catalogue, in
// a rack of a stereo, a mono and a stereo channel so that routes have sources to name.
// The preset goes to the first two channels: the one it does not fit must be left exactly
// as it was. Where it was taken, the rack is played for two blocks, the channel saved as a
// preset, that preset loaded back onto it and saved again: both saved presets must be the
// same.

#include "RackFuzzSupport.h"
#include "RackSeeds.h"

#include "Rack/ChannelStateXml.h"

namespace
{
juce::String stateOf (const ko::RackChannel& channel)
{
    return channel.createStateXml()->toString();
}

void resetChannel (ko::RackChannel& channel)
{
    channel.name = {};
    channel.colourTag = 0;
    channel.setMuted (false);
    channel.setChannelBypassed (false);
    for (int slot = 0; slot < ko::RackChannel::numSlots; ++slot)
        channel.clearSlot (slot);
}

void reportDifference (const juce::String& what, const juce::String& before, const juce::String& after)
{
    std::fprintf (stderr, "--- before:\n%s\n--- after:\n%s\n", before.toRawUTF8(), after.toRawUTF8());
    ko::fuzz::fail (what);
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    ko::fuzz::engine();
    ko::fuzz::writeSeedsIfAsked();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& engine = ko::fuzz::engine();
    auto& rack = engine.rackEngine;

    // The channels are made once (a channel's graph costs more than the rest of an input);
    // what a preset restores is put back to a new channel's values before each input.
    if (rack.channels.size() != 3)
    {
        rack.clearAllChannels();
        for (const auto type : { ko::RackChannel::stereo, ko::RackChannel::mono, ko::RackChannel::stereo })
            rack.addChannel (type);
    }

    for (auto* channel : rack.channels)
        resetChannel (*channel);

    const auto folder = ko::fuzz::freshFolder ("Presets");
    const auto file = ko::fuzz::writeFile (folder.getChildFile ("chosen.kocp"), data, size);

    juce::String error;
    const auto element = ko::ChannelStateXml::readPresetFile (file, error);
    if (element == nullptr)
    {
        KO_FUZZ_CHECK (error.isNotEmpty(), "a preset that does not read says why");
        return 0;
    }

    for (int index = 0; index < 2; ++index)
    {
        auto& channel = *rack.channels[index];
        const auto before = stateOf (channel);

        if (! channel.restoreFromXml (*element))
        {
            ko::fuzz::settle (engine);
            const auto after = stateOf (channel);
            if (after != before)
                reportDifference ("a refused preset changed the channel", before, after);
            continue;
        }

        ko::fuzz::settle (engine);
        ko::fuzz::checkRack (rack);
        ko::fuzz::playBlocks (rack);

        const auto first = folder.getChildFile ("first.kocp");
        const auto second = folder.getChildFile ("second.kocp");
        KO_FUZZ_CHECK (ko::ChannelStateXml::writePresetFile (channel, first), "a loaded preset saves");

        const auto reread = ko::ChannelStateXml::readPresetFile (first, error);
        KO_FUZZ_CHECK (reread != nullptr, "a saved preset reads: " + error);
        KO_FUZZ_CHECK (channel.restoreFromXml (*reread), "a saved preset fits the channel that saved it");
        ko::fuzz::settle (engine);
        KO_FUZZ_CHECK (ko::ChannelStateXml::writePresetFile (channel, second), "a preset loaded back saves");

        const auto firstText = first.loadFileAsString(), secondText = second.loadFileAsString();
        if (firstText != secondText)
            reportDifference ("read, write, read again gives another channel", firstText, secondText);
    }

    return 0;
}
