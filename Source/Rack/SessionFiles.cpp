/*
 * Builds the XML for a rack, its channels and a device note, and puts finished documents on disk
 * so that a failed write leaves the previous file alone. The disk side runs in a fixed order: a
 * temporary sibling is filled and checked, the numbered backups are rotated if asked, and only
 * then is the temporary renamed over the target. The XML side hands back owned elements, which the
 * caller attaches to its own document. The functions share no state between calls, so the order
 * that matters is the one inside writeDocument.
 */
#include "Rack/SessionFiles.h"

#include "Rack/RackEngine.h"

#include <cstdio>
#include <type_traits>
#include <utility>

namespace ko
{
namespace
{
    // The channel's own state writer, once RackChannel has one; until then the routing
    // the rack's restore reads back.
    template <typename Channel, typename = void>
    struct HasStateWriter : std::false_type
    {
    };

    // Picked when createStateXml() is a valid call on a non-const Channel; otherwise substitution
    // fails without an error and the false version above applies.
    template <typename Channel>
    struct HasStateWriter<Channel, std::void_t<decltype (std::declval<Channel&>().createStateXml())>> : std::true_type
    {
    };

    [[maybe_unused]] void writeRouting (juce::XmlElement& element, const RackChannel::RoutingPath& path)
    {
        element.setAttribute ("firstInputCh", path.firstInputCh.load());
        element.setAttribute ("firstOutputCh", path.firstOutputCh.load());
        element.setAttribute ("secondInputCh", path.secondInputCh.load());
        element.setAttribute ("secondOutputCh", path.secondOutputCh.load());
    }

    // Being a template is what lets the branch not taken be discarded. In a plain function
    // createStateXml() would have to exist even when the fallback is chosen.
    template <typename Channel>
    std::unique_ptr<juce::XmlElement> channelXml (Channel& channel)
    {
        if constexpr (HasStateWriter<Channel>::value)
        {
            return channel.createStateXml();
        }
        else
        {
            auto element = std::make_unique<juce::XmlElement> ("Channel");
            element->setAttribute ("type", channel.type == RackChannel::stereo ? "stereo" : "mono");
            writeRouting (*element, channel.paths[0]);
            element->setAttribute ("monoInputLink", channel.monoInputLink.load() ? 1 : 0);
            // The second path needs its own child element because both paths use the same four
            // attribute names; on one element it would overwrite the first.
            writeRouting (*element->createNewChildElement ("PathB"), channel.paths[1]);
            return element;
        }
    }
} // namespace

juce::File SessionFiles::getBackupFile (const juce::File& file, int index)
{
    // The suffix follows the whole name, extension included: "session.kosn" with index 2 gives
    // "session.kosn.bak2".
    return file.getSiblingFile (file.getFileName() + ".bak" + juce::String (index));
}

juce::File SessionFiles::getTemporaryFile (const juce::File& file)
{
    // A sibling is in the target's own folder, so the final rename does not have to cross volumes.
    return file.getSiblingFile (file.getFileName() + ".tmp");
}

void SessionFiles::rotateSessionBackups (const juce::File& file)
{
    getBackupFile (file, 3).deleteFile();

    // Goes from the oldest to the newest so that each move lands on a name already vacated. If
    // numBackups is 3, bak2 moves to bak3 and then bak1 to bak2.
    for (int index = numBackups - 1; index >= 1; --index)
    {
        const auto from = getBackupFile (file, index);
        const auto to = getBackupFile (file, index + 1);

        // A backup that does not exist yet is skipped silently. A move that fails is logged and
        // the rotation carries on.
        if (from.existsAsFile() && ! from.moveFileTo (to))
            juce::Logger::writeToLog ("[SessionBackup] failed to rotate " + from.getFileName() + " -> "
                                      + to.getFileName());
    }

    const auto newest = getBackupFile (file, 1);
    if (file.getFileName().equalsIgnoreCase (newest.getFileName()))
        return;

    // Copied, not moved: the file stays in place until its new version replaces it.
    const bool copied = file.existsAsFile() && (! newest.exists() || newest.deleteFile()) && file.copyFileTo (newest);
    // A failed snapshot is only logged, so the save that asked for the rotation still goes ahead.
    if (! copied)
        juce::Logger::writeToLog ("[SessionBackup] failed to snapshot current session to " + newest.getFileName());
}

bool SessionFiles::writeDocument (const juce::XmlElement& document, const juce::File& file, bool withBackups)
{
    const auto parent = file.getParentDirectory();
    if (! parent.isDirectory() && ! parent.createDirectory())
    {
        juce::Logger::writeToLog ("SessionManager: cannot create folder " + parent.getFullPathName());
        return false;
    }

    const auto temporary = getTemporaryFile (file);
    bool written = false;

    {
        juce::FileOutputStream out (temporary);
        // JUCE opens an existing file at its end, so a temporary left by an interrupted write must
        // be rewound and cut to nothing, or the new document would follow the old bytes.
        if (out.openedOk() && out.setPosition (0) && out.truncate().wasOk())
        {
            document.writeTo (out, juce::XmlElement::TextFormat());
            // Pushes out what is still buffered, so that the status read next also covers a
            // failure in the last bytes.
            out.flush();
            written = out.getStatus().wasOk();
        }
    }

    if (! written)
    {
        juce::Logger::writeToLog ("SessionManager: failed to write " + temporary.getFullPathName());
        if (temporary.existsAsFile())
            temporary.deleteFile();
        return false;
    }

    // Rotated only once the new document is completely written: a failed write must not use up an
    // old backup.
    if (withBackups && file.existsAsFile())
        rotateSessionBackups (file);

    // rename() replaces the target in one step: readers see the old or the new file.
    if (std::rename (temporary.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()) != 0)
    {
        juce::Logger::writeToLog ("SessionManager: failed to replace " + file.getFullPathName());
        temporary.deleteFile();
        return false;
    }

    return true;
}

std::unique_ptr<juce::XmlElement> SessionFiles::createChannelXml (RackChannel& channel)
{
    return channelXml (channel);
}

std::unique_ptr<juce::XmlElement> SessionFiles::createRackXml (RackEngine& rack)
{
    auto element = std::make_unique<juce::XmlElement> ("Rack");
    element->setAttribute ("schemaVersion", 1);

    if (rack.pathBMaterialised)
        element->setAttribute ("pathBMaterialised", 1);

    for (auto* channel : rack.channels)
        if (auto child = createChannelXml (*channel))
            element->addChildElement (child.release());

    return element;
}

std::unique_ptr<juce::XmlElement> SessionFiles::createDeviceInfo (const juce::XmlElement& deviceSetup)
{
    // The output name wins, then the input name, then the device type. An empty output name with
    // the input "Mic" gives the driver "Mic".
    auto driver = deviceSetup.getStringAttribute ("audioOutputDeviceName");
    if (driver.isEmpty())
        driver = deviceSetup.getStringAttribute ("audioInputDeviceName");
    if (driver.isEmpty())
        driver = deviceSetup.getStringAttribute ("deviceType");

    auto info = std::make_unique<juce::XmlElement> ("DeviceInfo");
    info->setAttribute ("driver", driver);
    // Rate and buffer size are copied as text, so a missing attribute becomes an empty string, not
    // a zero.
    info->setAttribute ("sampleRate", deviceSetup.getStringAttribute ("audioDeviceRate"));
    info->setAttribute ("bufferSize", deviceSetup.getStringAttribute ("audioDeviceBufferSize"));
    return info;
}

// Looks at direct children only and returns the first match. The result still belongs to parent
// and must not outlive it.
const juce::XmlElement* SessionFiles::findChild (const juce::XmlElement& parent, juce::StringRef tag)
{
    for (const auto* child : parent.getChildIterator())
        if (child->getTagName().equalsIgnoreCase (tag))
            return child;

    return nullptr;
}
} // namespace ko
