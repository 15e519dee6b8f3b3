#include "Catalogue/PluginDefaultsManager.h"

#include "Foundation/BoundedInput.h"
#include "Foundation/SehGuard.h"

namespace ko
{
namespace
{
juce::String hexId (int id)
{
    return juce::String::toHexString ((juce::int64) (juce::uint32) id).toLowerCase();
}
} // namespace

PluginDefaultsManager::PluginDefaultsManager()
{
    getDefaultsDir().createDirectory();
}

juce::File PluginDefaultsManager::getDefaultsDir()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Corradine")
        .getChildFile ("KOStagebay")
        .getChildFile ("plugin-defaults");
}

juce::File PluginDefaultsManager::fileFor (const juce::PluginDescription& d)
{
    const auto leaf = juce::File::createLegalFileName (d.pluginFormatName + "-" + d.manufacturerName + "-" + d.name
                                                       + "-" + hexId (d.uniqueId))
        + ".xml";

    // The legal name holds no separator and, with its dashes and extension, is never "." or "..".
    // It is joined to the folder's path as text: getChildFile would read a leading "~" as a
    // home folder and leave the defaults folder.
    return juce::File (getDefaultsDir().getFullPathName() + juce::File::getSeparatorString() + leaf);
}

bool PluginDefaultsManager::hasDefault (const juce::PluginDescription& d) const
{
    return fileFor (d).existsAsFile();
}

PluginDefaultsManager::DefaultData PluginDefaultsManager::loadDefaultData (const juce::PluginDescription& d) const
{
    DefaultData result;

    const auto file = fileFor (d);
    if (! file.existsAsFile())
        return result;

    // Size and depth are bounded before the parser sees the text: it recurses once per
    // level on the message thread. The file itself is left as it is: only the user's next
    // "save as default" replaces it.
    juce::String why;
    std::unique_ptr<juce::XmlElement> xml;
    if (const auto read = BoundedInput::readTextFile (file, maxFileBytes); ! read.ok)
        why = read.error;
    else
        xml = BoundedInput::parseXml (read.text, why);

    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (rootTag))
    {
        juce::Logger::writeToLog ("[Defaults] ignoring unreadable default for '" + d.name + "': "
                                  + file.getFullPathName() + (why.isNotEmpty() ? " (" + why + ")" : juce::String()));
        return result;
    }

    const auto text = xml->getAllSubText().trim();
    if (text.isNotEmpty())
    {
        // A damaged text decodes part-way before it fails: keep nothing of it.
        juce::MemoryOutputStream decoded;
        if (juce::Base64::convertFromBase64 (decoded, text))
        {
            result.state = decoded.getMemoryBlock();
        }
        else
        {
            juce::Logger::writeToLog ("[Defaults] ignoring damaged state in the default for '" + d.name
                                      + "': " + file.getFullPathName());
        }
    }

    result.windowWidth = juce::jmax (0, xml->getIntAttribute ("windowWidth"));
    result.windowHeight = juce::jmax (0, xml->getIntAttribute ("windowHeight"));
    return result;
}

bool PluginDefaultsManager::saveDefault (const juce::PluginDescription& d, juce::AudioPluginInstance& instance,
                                         int windowWidth, int windowHeight)
{
    juce::MemoryBlock state;

    const bool captured = SehGuard::runProtected (
        [&] { instance.getStateInformation (state); },
        [&] (const juce::String& fault)
        {
            juce::Logger::writeToLog ("[Watchdog] getStateInformation() crashed for '" + d.name
                                      + "' while saving user default: " + fault + " - default NOT updated.");
        });

    if (! captured || state.isEmpty())
        return false;

    int w = juce::jmax (0, windowWidth);
    int h = juce::jmax (0, windowHeight);

    // Saved while the editor is closed: keep the size the previous default recorded.
    if (windowWidth < 1 || windowHeight < 1)
    {
        const auto previous = loadDefaultData (d);
        if (windowWidth < 1)
            w = previous.windowWidth;
        if (windowHeight < 1)
            h = previous.windowHeight;
    }

    juce::XmlElement root (rootTag);
    root.setAttribute ("schemaVersion", 2);
    root.setAttribute ("plugin", d.name);
    root.setAttribute ("manufacturer", d.manufacturerName);
    root.setAttribute ("format", d.pluginFormatName);
    root.setAttribute ("uniqueId", hexId (d.uniqueId));
    if (w > 0)
        root.setAttribute ("windowWidth", w);
    if (h > 0)
        root.setAttribute ("windowHeight", h);
    root.addTextElement (juce::Base64::toBase64 (state.getData(), state.getSize()));

    const auto file = fileFor (d);
    file.getParentDirectory().createDirectory();

    // writeTo goes through a temporary file and renames it into place only after a clean write.
    return root.writeTo (file);
}
} // namespace ko
