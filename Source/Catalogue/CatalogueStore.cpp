#include "Catalogue/CatalogueStore.h"

#include "App/ProcessMode.h"
#include "Catalogue/CatalogueListCodec.h"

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
        return file->getFile().getSiblingFile (fileName);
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

    if (auto xml = juce::parseXML (text))
        return xml;

    quarantine (key, "it is not readable XML");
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

    file->setValue (badKey, file->getValue (key));
    file->saveIfNeeded();
    juce::Logger::writeToLog ("[WARN] Catalogue: settings value \"" + key + "\" is damaged (" + why
                              + ") - read what could be read; the stored value is kept as \"" + badKey + "\"");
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
