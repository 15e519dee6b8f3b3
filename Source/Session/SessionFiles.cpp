#include "Session/SessionFiles.h"

#include "Foundation/BoundedInput.h"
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

void SessionFiles::rotateSessionBackups (const juce::File& file)
{
    // Only renames and a copy renamed into place: a save killed at any point leaves every
    // backup that exists a complete older version (one may be missing, none is cut short).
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

    const auto newest = getBackupFile (file, 1);
    if (file.getFileName().equalsIgnoreCase (newest.getFileName()))
        return;

    // Copied, not moved: the file stays in place until its new version replaces it.
    const auto partial = BoundedInput::sibling (file, newest.getFileName() + ".tmp");
    const bool copied = file.existsAsFile() && file.copyFileTo (partial) && renameOver (partial, newest);
    if (! copied)
    {
        partial.deleteFile();
        log ("[SessionBackup] failed to snapshot current session to " + newest.getFileName());
    }
}

bool SessionFiles::writeDocument (const juce::XmlElement& document, const juce::File& file, bool withBackups)
{
    const auto parent = file.getParentDirectory();
    if (! parent.isDirectory() && ! parent.createDirectory())
    {
        log ("SessionManager: cannot create folder " + parent.getFullPathName());
        return false;
    }

    const auto temporary = getTemporaryFile (file);
    bool written = false;

    {
        juce::FileOutputStream out (temporary);
        if (out.openedOk() && out.setPosition (0) && out.truncate().wasOk())
        {
            document.writeTo (out, juce::XmlElement::TextFormat());
            out.flush();
            written = out.getStatus().wasOk();
        }
    }

    if (! written)
    {
        log ("SessionManager: failed to write " + temporary.getFullPathName());
        if (temporary.existsAsFile())
            temporary.deleteFile();
        return false;
    }

    if (withBackups && file.existsAsFile())
        rotateSessionBackups (file);

    // rename() replaces the target in one step: readers see the old or the new file.
    if (! renameOver (temporary, file))
    {
        log ("SessionManager: failed to replace " + file.getFullPathName());
        temporary.deleteFile();
        return false;
    }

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
