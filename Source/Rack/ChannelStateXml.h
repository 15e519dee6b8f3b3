#pragma once

#include "Rack/RackChannel.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace ko
{
/** The work behind a channel's saved form (RackChannel::createStateXml, restoreFromXml,
    createSlotStateXml, restoreSlotFromXml): one `Channel` element with eight `Slot`
    children. The same element is a channel inside a session, a channel preset, and
    (one `Slot`) a slot preset, drag or copied insert.

    Plugins named by an element are loaded only through the channel's plugin loading,
    so the catalogue decides whether they may be loaded at all. A channel restore keeps
    each slot's element (RackSlot::savedElement) until its plugin is in; a slot whose
    plugin could not be loaded stays missing and is written back from that element, as
    read, until the user clears or replaces it. Plugin states are fetched and applied
    under the rack lock and the fault guard. Message thread. */
class ChannelStateXml
{
public:
    static std::unique_ptr<juce::XmlElement> createChannelElement (const RackChannel& channel);
    static std::unique_ptr<juce::XmlElement> createSlotElement (const RackChannel& channel, int slot);
    /** False, changing nothing, unless fitsChannel; a type mismatch is logged. */
    static bool restoreChannel (RackChannel& channel, const juce::XmlElement& element);

    /** The channel type an element's `type` names: stereo for exactly "stereo" (compared
        with case), mono for anything else ("Stereo", "", a typo) and for no attribute at
        all. The one reading the session reader, the channel restore and the strip share. */
    static RackChannel::ChannelType readType (const juce::XmlElement& element);

    /** Whether restoreChannel takes the element for this channel: a `Channel` element (tag
        compared without regard to case) whose readType is the channel's type. The one test
        both the restore and the strip (before it closes the channel's editors) make. */
    static bool fitsChannel (const juce::XmlElement& element, const RackChannel& channel);
    /** completion (may be empty) runs once the load ended: "" after the plugin is in and
        the element's settings are applied, else the load's reason. */
    static bool restoreSlot (RackChannel& channel, int slot, const juce::XmlElement& element,
                             std::function<void (const juce::String&)> completion = {});

    /** The largest rack document that is read: a session file, or a channel preset (one
        channel of a session). A full rack is 48 channels of 8 slots; plugin states are
        stored as Base64, and even a few large ones (samplers, convolution reverbs with
        embedded data) keep a real session within a few MiB. 64 MiB leaves ample room for
        those while refusing what is not a session at all (a marker naming a device, a
        runaway file): the parsed document takes several times its text in memory, and the
        read happens while the show waits. */
    static constexpr juce::int64 maxDocumentBytes = 64 * 1024 * 1024;

    /** A channel preset file as the strip loads it: a regular file no larger than a session
        file may be (maxDocumentBytes), nested no deeper than BoundedInput allows, parsed. Null with
        the reason in error when it is none of these; whether the element fits a channel is
        restoreChannel's to say. */
    static std::unique_ptr<juce::XmlElement> readPresetFile (const juce::File& file, juce::String& error);

    /** Writes the channel's element as a preset file; the file is replaced only by
        renaming a complete new one over it. */
    static bool writePresetFile (const RackChannel& channel, const juce::File& file);

    /** A copy of an element read from a file, to be kept and written back later (a missing
        slot, a snapshot's rack) so that reading what is written gives the copy again: a
        carriage return in a text (only "&#13;" puts one there) is written by JUCE as it
        is, and a reader takes a bare one for a line end, so the copy holds line feeds. */
    static std::unique_ptr<juce::XmlElement> copyForWritingBack (const juce::XmlElement& element);

    /** "preAll", "postSlot1".."postSlot3"; "postAll" for 4 and any other value. */
    static juce::String tapToText (int tap);

    /** "preAll" and "input" 0, "postSlot1".."postSlot3" 1..3, anything else 4. */
    static int tapFromText (const juce::String& text);

    ChannelStateXml() = delete;
};
} // namespace ko
