#include "Foundation/SettingsFileCheck.h"

#include "Foundation/BoundedInput.h"

namespace ko::SettingsFileCheck
{
namespace
{
// The length JUCE's writer counts for one attribute (' name="escaped value"'), measured
// by that writer itself.
int writtenLength (const juce::String& name, const juce::String& value)
{
    juce::XmlElement probe ("x");
    probe.setAttribute (name, value);
    return probe.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()).getNumBytesAsUTF8() - 4;
}

// Follows XmlElement::writeElementAsText: the one-line form starts at level -1, and an
// element right after a text is written at level 0, where every line break the writer
// adds (wrapped attributes, a child element not after a text, the closing tag after one)
// is the missing one.
bool breaksAt (const juce::XmlElement& e, int level)
{
    constexpr int lineWrapLength = 60;

    if (level >= 0)
    {
        int lineLength = 0;
        for (int i = 0; i < e.getNumAttributes(); ++i)
        {
            if (lineLength > lineWrapLength)
                return true;
            lineLength += writtenLength (e.getAttributeName (i), e.getAttributeValue (i));
        }
    }

    bool lastWasText = false;
    for (auto* child = e.getFirstChildElement(); child != nullptr; child = child->getNextElement())
    {
        if (child->isTextElement())
        {
            lastWasText = true;
            continue;
        }

        if (level >= 0 && ! lastWasText)
            return true;
        if (breaksAt (*child, lastWasText ? 0 : (level >= 0 ? level + 2 : -1)))
            return true;
        lastWasText = false;
    }

    return e.getFirstChildElement() != nullptr && level >= 0 && ! lastWasText;
}
} // namespace

bool breaksOneLineWriter (const juce::XmlElement& element)
{
    return breaksAt (element, -1);
}

juce::String problemWith (const juce::File& file)
{
    const auto read = BoundedInput::readTextFile (file, maxSettingsBytes);
    if (! read.ok)
        return read.failure == BoundedInput::Failure::missing ? juce::String() : read.error;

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
    {
        if (BoundedInput::xmlDepth (value->getStringAttribute ("val")) > BoundedInput::maxNestingDepth)
            return "holds the value '" + value->getStringAttribute ("name").substring (0, 64)
                   + "' nested deeper than " + juce::String (BoundedInput::maxNestingDepth) + " levels";

        // JUCE's reader turns an element value back into text with its one-line writer.
        if (const auto* element = value->getFirstChildElement(); element != nullptr && breaksOneLineWriter (*element))
            return "holds the value '" + value->getStringAttribute ("name").substring (0, 64)
                + "' in a mixed-content form the settings reader cannot read";
    }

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
