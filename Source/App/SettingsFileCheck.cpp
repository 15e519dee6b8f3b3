#include "App/SettingsFileCheck.h"

#include "App/BoundedInput.h"

namespace ko::SettingsFileCheck
{
juce::String problemWith (const juce::File& file)
{
    const auto read = BoundedInput::readTextFile (file, maxSettingsBytes);
    if (! read.ok)
        return read.error == "does not exist" ? juce::String() : read.error;

    // An empty file is not a first run: something wrote it and lost everything in it.
    if (read.text.trim().isEmpty())
        return "is empty";

    juce::String error;
    const auto document = BoundedInput::parseXml (read.text, error);
    if (document == nullptr)
        return error;

    // JUCE's reader accepts only this root and would silently start empty on any other.
    if (! document->hasTagName ("PROPERTIES"))
        return "is not a settings document (root element <" + document->getTagName() + ">)";

    // JUCE re-parses every plain value as XML each time it saves the file: one value
    // nested too deep would bring down the first save, whoever triggers it.
    for (const auto* value : document->getChildWithTagNameIterator ("VALUE"))
        if (BoundedInput::xmlDepth (value->getStringAttribute ("val")) > BoundedInput::maxNestingDepth)
            return "holds the value '" + value->getStringAttribute ("name").substring (0, 64)
                   + "' nested deeper than " + juce::String (BoundedInput::maxNestingDepth) + " levels";

    return {};
}

Outcome prepare (juce::PropertiesFile::Options& options, bool mayMove)
{
    Outcome outcome;
    const auto file = options.getDefaultFile();

    outcome.problem = problemWith (file);
    if (! outcome.damaged())
        return outcome;

    if (mayMove)
        outcome.setAsideAs = BoundedInput::setAside (file, true);

    if (outcome.setAsideAs == juce::File())
    {
        // The damaged file stays where it is, so JUCE must neither parse it (it may be too
        // deep or too large, or a device) nor save over it.
        outcome.inMemoryOnly = true;
        useNoFile (options);
    }

    return outcome;
}

void useNoFile (juce::PropertiesFile::Options& options)
{
    // A path below /dev/null can never exist: the settings object starts empty, and
    // doNotSave keeps it in memory.
    options.folderName = "/dev/null/KOStagebay-settings-in-memory";
    options.doNotSave = true;
}
} // namespace ko::SettingsFileCheck
