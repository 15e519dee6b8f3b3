#pragma once

// The seed corpora of the session and channel preset targets are written by the host's own
// save paths from racks of real zam plugins (/usr/lib/vst3) with sidechain routes:
//
//   KO_FUZZ_WRITE_SEEDS=<folder> ASAN_OPTIONS=detect_leaks=0 build-fuzz/Fuzz/fuzz_session
//
// writes <folder>/session/*.kosn and <folder>/channel_preset/*.kocp and exits.

#include "RackFuzzSupport.h"

#include "Rack/ChannelStateXml.h"
#include "Session/SessionFiles.h"

#include <cstdlib>
#include <memory>
#include <optional>

namespace ko::fuzz
{
namespace seeds
{
    inline juce::PluginDescription describe (AudioEngine& engine, const juce::String& name)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        auto* format = engine.formatManager.getFormat (0);
        format->findAllTypesForFile (found, "/usr/lib/vst3/" + name + ".vst3");
        return found.isEmpty() ? juce::PluginDescription() : *found[0];
    }

    inline void load (RackChannel& channel, int slot, const juce::PluginDescription& description)
    {
        auto done = std::make_shared<std::optional<juce::String>>();
        channel.loadPluginInSlot (slot, description, [done] (const juce::String& text) { *done = text; }, false);

        for (int i = 0; i < 20000 && ! done->has_value(); ++i)
        {
            while (juce::dispatchNextMessageOnSystemQueue (true)) {}
            juce::Thread::sleep (1);
        }

        if (! done->has_value() || done->value().isNotEmpty())
            fail ("seed plugin " + description.name + " did not load: " + done->value_or ("timed out"));
    }

    inline void save (AudioEngine& engine, const juce::File& file)
    {
        if (! engine.sessionManager.writeRackToFile (file, false))
            fail ("could not write seed " + file.getFullPathName());
    }
} // namespace seeds

/** Writes the seeds when KO_FUZZ_WRITE_SEEDS names a folder, then ends the process. */
inline void writeSeedsIfAsked()
{
    const auto* where = std::getenv ("KO_FUZZ_WRITE_SEEDS");
    if (where == nullptr)
        return;

    const juce::File out (juce::String::fromUTF8 (where));
    const auto sessions = out.getChildFile ("session"), presets = out.getChildFile ("channel_preset");
    sessions.createDirectory();
    presets.createDirectory();

    auto& engine = fuzz::engine();
    auto& rack = engine.rackEngine;
    juce::Array<juce::PluginDescription> zam;

    for (const auto* name : { "ZamComp", "ZamCompX2", "ZamEQ2", "ZamGateX2", "ZamTube", "ZaMaximX2" })
    {
        const auto description = seeds::describe (engine, name);
        if (description.name.isEmpty())
            fail (juce::String ("zam plugin not found: ") + name);
        engine.scanManager.knownList.addType (description);
        zam.add (description);
    }

    // A show: two stereo channels and a mono one, compressors keyed from other channels.
    rack.clearAllChannels();
    auto& vocal = *rack.channels[rack.addChannel (RackChannel::stereo)];
    auto& keys = *rack.channels[rack.addChannel (RackChannel::stereo)];
    auto& kick = *rack.channels[rack.addChannel (RackChannel::mono)];
    vocal.name = "Lead vocal";
    vocal.colourTag = 0xffe53935u;
    kick.name = "Kick";

    seeds::load (vocal, 0, zam[2]); // ZamEQ2
    seeds::load (vocal, 1, zam[0]); // ZamComp
    seeds::load (vocal, 7, zam[5]); // ZaMaximX2, 480 samples of latency
    seeds::load (keys, 0, zam[1]);  // ZamCompX2, keyed from the vocal after its first slot
    seeds::load (keys, 2, zam[4]);  // ZamTube
    seeds::load (kick, 0, zam[3]);  // ZamGateX2, keyed from the vocal's input

    if (keys.setSlotSidechain (0, { 0, SidechainRoute::postSlot1 }).isNotEmpty()
        || kick.setSlotSidechain (0, { 0, SidechainRoute::preAll }).isNotEmpty()
        || vocal.setSlotSidechain (1, { 1, SidechainRoute::postAll }).isEmpty())
        fail ("the seed routes were not taken as expected");

    keys.slots[2].bypassed = true;
    keys.refreshSlotBypassNode (2);
    kick.setMuted (true);

    seeds::save (engine, sessions.getChildFile ("zam-sidechains.kosn"));
    ChannelStateXml::writePresetFile (vocal, presets.getChildFile ("vocal-stereo.kocp"));
    ChannelStateXml::writePresetFile (keys, presets.getChildFile ("keys-keyed-stereo.kocp"));
    ChannelStateXml::writePresetFile (kick, presets.getChildFile ("kick-keyed-mono.kocp"));

    // The same show with two snapshots of its rack and path B set up.
    auto& snapshots = engine.snapshotManager;
    for (const auto* name : { "Verse", "Chorus" })
    {
        auto* snapshot = snapshots.snapshots.add (new SnapshotManager::Snapshot());
        snapshot->name = name;
        snapshot->rackXml = SessionFiles::createRackXml (rack);
    }
    snapshots.currentIndex = 1;
    rack.pathBMaterialised = true;
    seeds::save (engine, sessions.getChildFile ("zam-snapshots-pathb.kosn"));
    snapshots.clear();
    rack.pathBMaterialised = false;

    // A gate keyed from a stereo channel's input; then the same file with that input at
    // the last number an int holds, as a crafted session may name it.
    rack.clearAllChannels();
    rack.addChannel (RackChannel::stereo);
    auto& gated = *rack.channels[rack.addChannel (RackChannel::mono)];
    seeds::load (gated, 0, seeds::describe (engine, sidechainPluginName));
    if (gated.setSlotSidechain (0, { 0, SidechainRoute::preAll }).isNotEmpty())
        fail ("the gate's sidechain route was not taken");

    const auto keyed = sessions.getChildFile ("gate-keyed-from-input.kosn");
    seeds::save (engine, keyed);
    const auto crafted = keyed.loadFileAsString().replaceFirstOccurrenceOf ("firstInputCh=\"0\"",
                                                                            "firstInputCh=\"2147483647\"");
    if (! sessions.getChildFile ("gate-keyed-from-last-int.kosn").replaceWithText (crafted, false, false, nullptr))
        fail ("could not write the crafted seed");

    // An empty rack and a one-channel rack without plugins.
    rack.clearAllChannels();
    seeds::save (engine, sessions.getChildFile ("empty.kosn"));
    rack.addChannel (RackChannel::mono);
    seeds::save (engine, sessions.getChildFile ("one-mono.kosn"));
    ChannelStateXml::writePresetFile (*rack.channels[0], presets.getChildFile ("empty-mono.kocp"));

    std::fprintf (stderr, "seeds written to %s\n", out.getFullPathName().toRawUTF8());
    std::_Exit (0);
}
} // namespace ko::fuzz
