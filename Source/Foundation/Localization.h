#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace ko::Localization
{
enum class Language
{
    English = 0,
    Spanish = 1
};

/** English without a user settings file; otherwise Spanish exactly when "uiLanguage"
    is "es" (case-sensitive). */
Language getLanguage (juce::ApplicationProperties& settings);

/** Makes the built-in Spanish table JUCE's current translation mappings, or, for
    English, removes every mapping so that juce::translate returns its input.
    Texts built before the call keep the language they were built in. */
void installLanguage (Language language);

/** The built-in Spanish table in JUCE's localised-strings text format. */
juce::String spanishTableText();
} // namespace ko::Localization
