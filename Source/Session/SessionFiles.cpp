#include "Session/SessionFiles.h"

#include "Foundation/BoundedInput.h"
#include "Platform/DurableFile.h"
#include "Rack/RackEngine.h"

#include <cstdio>

namespace ko
{
namespace
{
    void log (const juce::String& line) { juce::Logger::writeToLog (line); }

    /** rename(2): replaces `to` in one step, so a reader (or a process killed here) sees
        either the old or the new file under that name, never a part of one. */
    bool renameOver (const juce::File& from, const juce::File& to)
    {
        return std::rename (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0;
    }
} // namespace

juce::File SessionFiles::getBackupFile (const juce::File& file, int index)
{
    return BoundedInput::sibling (file, file.getFileName() + ".bak" + juce::String (index));
}

juce::File SessionFiles::getTemporaryFile (const juce::File& file)
{
    return BoundedInput::sibling (file, file.getFileName() + ".tmp");
}

void SessionFiles::rotateSessionBackups (const juce::File& file, const juce::File& newest)
{
    // Renames only: a save killed at any point leaves every backup that exists a complete
    // older version (one may be missing, none is cut short).
    for (int index = numBackups - 1; index >= 1; --index)
    {
        const auto from = getBackupFile (file, index);
        const auto to = getBackupFile (file, index + 1);

        if (! from.existsAsFile())
        {
            if (index + 1 == numBackups)
                to.deleteFile();
            continue;
        }

        if (! renameOver (from, to))
            log ("[SessionBackup] failed to rotate " + from.getFileName() + " -> " + to.getFileName());
    }

    const auto first = getBackupFile (file, 1);
    if (! renameOver (newest, first))
    {
        log ("[SessionBackup] failed to snapshot current session to " + first.getFileName());
        newest.deleteFile();
    }
}

bool SessionFiles::holdsExactly (const juce::File& file, const juce::MemoryBlock& bytes)
{
    if (! file.existsAsFile() || file.getSize() != (juce::int64) bytes.getSize())
        return false;

    juce::MemoryBlock current;
    return file.loadFileAsData (current) && current == bytes;
}

bool SessionFiles::writeDocument (const juce::XmlElement& document, const juce::File& file, bool withBackups)
{
    const auto parent = file.getParentDirectory();
    if (! parent.isDirectory() && ! parent.createDirectory())
    {
        log ("SessionManager: cannot create folder " + parent.getFullPathName());
        return false;
    }

    juce::MemoryOutputStream text;
    document.writeTo (text, juce::XmlElement::TextFormat());
    const auto bytes = text.getMemoryBlock();

    // Saving what the file already holds changes nothing: no write, and above all no
    // rotation, which would push the older versions out for a copy of this one.
    if (holdsExactly (file, bytes))
    {
        log ("SessionManager: " + file.getFullPathName() + " already holds this session - nothing written");
        return true;
    }

    const auto temporary = getTemporaryFile (file);
    const std::string content (static_cast<const char*> (bytes.getData()), bytes.getSize());
    juce::String failedAt;

    if (! platform::writeAndSync (temporary, content, failedAt))
    {
        log ("SessionManager: failed to write " + temporary.getFullPathName() + " (" + failedAt + ")");
        if (temporary.existsAsFile())
            temporary.deleteFile();
        return false;
    }

    // The version being replaced becomes backup 1. It gets its second name before the new
    // version takes the file's: a hard link, so no room is needed for a copy of it. When
    // that cannot be had (a file system out of inodes refuses even the link), the session
    // is still saved: losing the new version to save an old one would be the worse loss.
    // Backup 1 is then simply not made, and the older backups stay where they are rather
    // than make room for a version that never comes.
    const auto first = getBackupFile (file, 1);
    const auto newest = BoundedInput::sibling (file, first.getFileName() + ".tmp");
    bool backUp = withBackups && file.existsAsFile() && ! file.getFileName().equalsIgnoreCase (first.getFileName());
    if (backUp)
    {
        // Left by a save killed half-way through its rotation: it finishes here.
        if (newest.existsAsFile() && ! first.exists())
            renameOver (newest, first);
        newest.deleteFile();

        if (! platform::keepUnderSecondName (file, newest, failedAt))
        {
            log ("[SessionBackup] failed to snapshot current session to " + first.getFileName());
            log ("SessionManager: " + file.getFullPathName() + " is saved without a new backup (" + failedAt + ")");
            if (newest.existsAsFile())
                newest.deleteFile();
            backUp = false;
        }
    }

    // rename() replaces the target in one step: readers see the old or the new file.
    if (! renameOver (temporary, file))
    {
        log ("SessionManager: failed to replace " + file.getFullPathName());
        temporary.deleteFile();
        if (backUp)
            newest.deleteFile();
        return false;
    }

    if (backUp)
        rotateSessionBackups (file, newest);

    platform::syncFolder (parent);
    return true;
}

std::unique_ptr<juce::XmlElement> SessionFiles::createChannelXml (RackChannel& channel)
{
    return channel.createStateXml();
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

    for (const auto* notPlayed : rack.channelsNotPlayed)
        element->addChildElement (new juce::XmlElement (*notPlayed));

    return element;
}

std::unique_ptr<juce::XmlElement> SessionFiles::createDeviceInfo (const juce::XmlElement& deviceSetup)
{
    auto driver = deviceSetup.getStringAttribute ("audioOutputDeviceName");
    if (driver.isEmpty())
        driver = deviceSetup.getStringAttribute ("audioInputDeviceName");
    if (driver.isEmpty())
        driver = deviceSetup.getStringAttribute ("deviceType");

    auto info = std::make_unique<juce::XmlElement> ("DeviceInfo");
    info->setAttribute ("driver", driver);
    info->setAttribute ("sampleRate", deviceSetup.getStringAttribute ("audioDeviceRate"));
    info->setAttribute ("bufferSize", deviceSetup.getStringAttribute ("audioDeviceBufferSize"));
    return info;
}

const juce::XmlElement* SessionFiles::findChild (const juce::XmlElement& parent, juce::StringRef tag)
{
    for (const auto* child : parent.getChildIterator())
        if (child->getTagName().equalsIgnoreCase (tag))
            return child;

    return nullptr;
}
} // namespace ko
