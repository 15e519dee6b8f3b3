#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <memory>

namespace ko
{
/** The catalogue's access to the user settings file: typed reads that survive damaged
    values, and writes that become nothing in a measure child.

    A damaged value (text that should be XML and is not, a number or switch that is not
    one, a list whose entries could not all be read) is never silently dropped: the read
    falls back to the default, logs a "[WARN]" line naming the key, and, for the lists the
    catalogue rewrites, copies the stored text to "<key>.bad" in the same file first. The
    next full save may then rewrite the key itself; the user's data stays in the copy. */
class CatalogueStore
{
public:
    explicit CatalogueStore (juce::ApplicationProperties& properties);

    /** The user settings file, or null when the application has none. */
    juce::PropertiesFile* settings() const;

    /** A file in the same folder as the settings file; a default File without settings. */
    juce::File siblingOfSettings (const juce::String& fileName) const;

    /** The XML stored under key; null when the key is missing or empty. A value that does not
        parse is quarantined (see class comment) and also reads as null. */
    std::unique_ptr<juce::XmlElement> readXml (const juce::String& key);

    /** A switch: integers (non-zero is true) and "true"/"false" in any case. Anything else
        is logged and gives the default. */
    bool readBool (const juce::String& key, bool defaultValue) const;

    /** An integer; any other text is logged and gives the default. */
    int readInt (const juce::String& key, int defaultValue) const;

    /** Keeps a copy of the stored text of key under "<key>.bad" and logs why. The copy is
        skipped while settings writes are suppressed. A value JUCE's XML parser could not
        survive (which the properties file would parse at its next save) is instead written
        to "<settings file name>.<key>.bad" beside the settings file (a free name, see
        BoundedInput::setAside) and removed from the settings. */
    void quarantine (const juce::String& key, const juce::String& why);

    /** Quarantines (see quarantine) every settings value, the catalogue's or not, that
        JUCE's XML parser could not survive: the properties file parses every value when it
        saves, so one such value would end the process at the next save. Also those the save
        would store as an element that JUCE's one-line writer fails on when the next start
        reads the file (SettingsFileCheck::breaksOneLineWriter). Called before the catalogue
        writes anything. */
    void setAsideValuesTheParserCannotRead();

    /** Stores the element under key; nothing while settings writes are suppressed. */
    void writeXml (const juce::String& key, const juce::XmlElement& element);

    /** Stores a plain value under key; nothing while settings writes are suppressed. */
    void writeValue (const juce::String& key, const juce::var& value);

    /** Writes the settings file when something changed; nothing while suppressed. */
    bool saveIfNeeded();

    static juce::String quarantineKeyFor (const juce::String& key) { return key + ".bad"; }

private:
    // Writes the value to a file of its own and removes it (and its "<key>.bad") from the
    // settings, without saving them.
    void moveOutOfSettings (const juce::String& key, const juce::String& why);
    juce::File keepAsFile (const juce::String& key, const juce::String& text) const;

    juce::ApplicationProperties& properties;
};
} // namespace ko
