#include "Catalogue/CatalogueStore.h"

#include "Catalogue/CatalogueListCodec.h"
#include "Foundation/BoundedInput.h"
#include "Foundation/ProcessMode.h"
#include "Foundation/SettingsFileCheck.h"

#include <limits>

namespace ko
{
namespace
{
bool writesSuppressed()
{
    return gSettingsWritesSuppressed.load();
}

void warnFallback (const juce::String& key, const juce::String& value, const juce::String& fallback)
{
    juce::Logger::writeToLog ("[WARN] Catalogue: settings value \"" + key + "\" is unreadable ('"
                              + value.substring (0, 80) + "') - using " + fallback);
}
} // namespace

CatalogueStore::CatalogueStore (juce::ApplicationProperties& p)
    : properties (p)
{
}

juce::PropertiesFile* CatalogueStore::settings() const
{
    return properties.getUserSettings();
}

juce::File CatalogueStore::siblingOfSettings (const juce::String& fileName) const
{
    if (auto* file = settings())
        return BoundedInput::sibling (file->getFile(), fileName);
    return {};
}

std::unique_ptr<juce::XmlElement> CatalogueStore::readXml (const juce::String& key)
{
    auto* file = settings();
    if (file == nullptr || ! file->containsKey (key))
        return nullptr;

    const auto text = file->getValue (key);
    if (text.trim().isEmpty())
        return nullptr;

    // Depth-checked before the parser sees it: the parser recurses once per level.
    juce::String error;
    if (auto xml = BoundedInput::parseXml (text, error))
        return xml;

    quarantine (key, "it " + error);
    return nullptr;
}

bool CatalogueStore::readBool (const juce::String& key, bool defaultValue) const
{
    auto* file = settings();
    if (file == nullptr || ! file->containsKey (key))
        return defaultValue;

    const auto text = file->getValue (key).trim();
    if (CatalogueListCodec::isIntegerText (text))
        return text.getLargeIntValue() != 0;
    if (text.equalsIgnoreCase ("true"))
        return true;
    if (text.equalsIgnoreCase ("false"))
        return false;

    warnFallback (key, text, defaultValue ? "true" : "false");
    return defaultValue;
}

int CatalogueStore::readInt (const juce::String& key, int defaultValue) const
{
    auto* file = settings();
    if (file == nullptr || ! file->containsKey (key))
        return defaultValue;

    const auto text = file->getValue (key).trim();
    if (CatalogueListCodec::isIntegerText (text))
    {
        // Out-of-range texts saturate rather than wrap, so the caller's limits still apply.
        const auto value = text.getLargeIntValue();
        return (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(),
                                   (juce::int64) std::numeric_limits<int>::max(), value);
    }

    warnFallback (key, text, juce::String (defaultValue));
    return defaultValue;
}

void CatalogueStore::quarantine (const juce::String& key, const juce::String& why)
{
    auto* file = settings();
    if (file == nullptr)
        return;

    const auto badKey = quarantineKeyFor (key);
    if (writesSuppressed())
    {
        juce::Logger::writeToLog ("[WARN] Catalogue: settings value \"" + key + "\" is damaged (" + why
                                  + ") - read what could be read; left untouched (settings writes are off)");
        return;
    }

    const auto text = file->getValue (key);

    // JUCE's properties file runs every value through its XML parser whenever it saves. A
    // value that parser could not survive (nested too deep, or markup it might nest
    // without bound) must leave the settings before the next save: it is kept, byte for
    // byte, in a file of its own beside the settings file.
    if (BoundedInput::xmlDepth (text) > BoundedInput::maxNestingDepth)
    {
        moveOutOfSettings (key, why);
        file->saveIfNeeded();
        return;
    }

    file->setValue (badKey, text);
    file->saveIfNeeded();
    juce::Logger::writeToLog ("[WARN] Catalogue: settings value \"" + key + "\" is damaged (" + why
                              + ") - read what could be read; the stored value is kept as \"" + badKey + "\"");
}

void CatalogueStore::setAsideValuesTheParserCannotRead()
{
    auto* file = settings();
    if (file == nullptr)
        return;

    if (writesSuppressed())
        return; // nothing saves the settings in this process

    // All of them leave before the one save: it would parse those still there.
    bool moved = false;
    const auto keys = file->getAllProperties().getAllKeys(); // a copy: keys are removed
    for (const auto& key : keys)
    {
        const auto text = file->getValue (key);
        juce::String why;
        if (BoundedInput::xmlDepth (text) > BoundedInput::maxNestingDepth)
        {
            juce::String error;
            BoundedInput::parseXml (text, error); // refused before the parser: only the reason
            why = "it " + error;
        }
        else if (text.containsChar ('<'))
        {
            // The save stores a value that parses as an element, and the next start reads
            // it back through the one-line writer.
            juce::String error;
            if (const auto xml = BoundedInput::parseXml (text, error);
                xml != nullptr && SettingsFileCheck::breaksOneLineWriter (*xml))
                why = "it is XML in a mixed-content form the settings reader cannot read back";
        }

        if (why.isEmpty())
            continue;

        moveOutOfSettings (key, why);
        moved = true;
    }

    if (moved)
        file->saveIfNeeded();
}

void CatalogueStore::moveOutOfSettings (const juce::String& key, const juce::String& why)
{
    auto* file = settings();
    const auto kept = keepAsFile (key, file->getValue (key));
    file->removeValue (key);
    file->removeValue (quarantineKeyFor (key));
    juce::Logger::writeToLog ("[WARN] Catalogue: settings value \"" + key + "\" is damaged (" + why
                              + ") - removed from the settings; "
                              + (kept != juce::File() ? "the stored value is kept in " + kept.getFullPathName()
                                                      : juce::String ("COULD NOT keep a copy of it")));
}

juce::File CatalogueStore::keepAsFile (const juce::String& key, const juce::String& text) const
{
    // Written under a working name, then set aside under a name no earlier copy holds.
    const auto working = siblingOfSettings (settings()->getFile().getFileName() + "." + key);
    if (! working.replaceWithText (text, false, false, nullptr))
    {
        working.deleteFile();
        return {};
    }

    const auto kept = BoundedInput::setAside (working, true);
    if (kept == juce::File())
        working.deleteFile();
    return kept;
}

void CatalogueStore::writeXml (const juce::String& key, const juce::XmlElement& element)
{
    if (auto* file = settings(); file != nullptr && ! writesSuppressed())
        file->setValue (key, &element);
}

void CatalogueStore::writeValue (const juce::String& key, const juce::var& value)
{
    if (auto* file = settings(); file != nullptr && ! writesSuppressed())
        file->setValue (key, value);
}

bool CatalogueStore::saveIfNeeded()
{
    if (auto* file = settings(); file != nullptr && ! writesSuppressed())
        return file->saveIfNeeded();
    return false;
}
} // namespace ko
