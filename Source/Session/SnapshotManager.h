#pragma once

#include <juce_events/juce_events.h>

#include <memory>

namespace ko
{
class RackEngine;

/** The session's named rack snapshots: each is a name and a stored copy of a "Rack"
    element. They travel with the session file (its "Snapshots" element) and are cleared
    by a new session, a closed session and a bare rack file. Message thread only. */
class SnapshotManager : public juce::ChangeBroadcaster
{
public:
    struct Snapshot
    {
        juce::String name;
        std::unique_ptr<juce::XmlElement> rackXml; // may be empty
    };

    explicit SnapshotManager (RackEngine* rackToUse) : rack (rackToUse) {}
    ~SnapshotManager() override = default;

    /** Deletes every snapshot and sets currentIndex to -1; sends a change message unless
        there was nothing to clear. */
    void clear();

    /** Replaces all snapshots by the content of a "Snapshots" element and sends a change
        message. currentIndex is kept below the number of snapshots. */
    void loadFromXml (const juce::XmlElement& snapshotsElement);

    /** The "Snapshots" element for the session file; null when there are no snapshots. */
    std::unique_ptr<juce::XmlElement> createXml() const;

    RackEngine* rack;
    juce::OwnedArray<Snapshot> snapshots;
    int currentIndex = -1;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SnapshotManager)
};
} // namespace ko
