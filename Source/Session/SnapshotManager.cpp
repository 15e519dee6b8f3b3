/*
 * Moves the snapshot list between memory and the "Snapshots" element of a session. Loading
 * replaces the whole list and then fits currentIndex to it, while saving writes copies, so the
 * list never shares XML nodes with a document.
 */
#include "Session/SnapshotManager.h"

#include "Rack/ChannelStateXml.h"

namespace ko
{
void SnapshotManager::clear()
{
    if (snapshots.isEmpty() && currentIndex == -1)
        return;

    snapshots.clear();
    currentIndex = -1;
    sendChangeMessage();
}

void SnapshotManager::loadFromXml (const juce::XmlElement& snapshotsElement)
{
    snapshots.clear();

    for (const auto* child : snapshotsElement.getChildIterator())
    {
        // Unknown children are skipped, and a snapshot without a "Rack" child is still kept, with
        // a null rackXml.
        if (! child->getTagName().equalsIgnoreCase ("Snapshot"))
            continue;

        auto* snapshot = snapshots.add (new Snapshot());
        snapshot->name = child->getStringAttribute ("name");

        for (const auto* inner : child->getChildIterator())
        {
            if (inner->getTagName().equalsIgnoreCase ("Rack"))
            {
                snapshot->rackXml = ChannelStateXml::copyForWritingBack (*inner);
                break;
            }
        }
    }

    // An index of 5 with three snapshots becomes 2, and with none it becomes -1. Negative values
    // pass unchanged.
    currentIndex = snapshotsElement.getIntAttribute ("currentIndex", -1);
    if (currentIndex >= snapshots.size())
        currentIndex = snapshots.size() - 1;

    sendChangeMessage();
}

std::unique_ptr<juce::XmlElement> SnapshotManager::createXml() const
{
    if (snapshots.isEmpty())
        return nullptr;

    auto element = std::make_unique<juce::XmlElement> ("Snapshots");
    element->setAttribute ("schemaVersion", 1);
    element->setAttribute ("currentIndex", currentIndex);

    for (const auto* snapshot : snapshots)
    {
        auto* child = element->createNewChildElement ("Snapshot");
        child->setAttribute ("name", snapshot->name);

        // addChildElement takes ownership, so the parent gets a deep copy.
        if (snapshot->rackXml != nullptr)
            child->addChildElement (new juce::XmlElement (*snapshot->rackXml));
    }

    return element;
}
} // namespace ko
