/*
 * Maps the stored language setting to a Language and swaps JUCE's process-wide translation table
 * to match.
 */
#include "Foundation/Localization.h"

#include "KoResources.h"

namespace ko::Localization
{
Language getLanguage (juce::ApplicationProperties& settings)
{
    if (auto* user = settings.getUserSettings())
        return user->getValue ("uiLanguage", "en") == "es" ? Language::Spanish : Language::English;

    return Language::English;
}

void installLanguage (Language language)
{
    // JUCE takes ownership of the new mappings and deletes those they replace; false keeps the
    // lookup of keys case-sensitive.
    if (language == Language::Spanish)
        juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings (spanishTableText(), false));
    else
        juce::LocalisedStrings::setCurrentMappings (nullptr);
}

juce::String spanishTableText()
{
    return juce::String::fromUTF8 (KoResources::spanishtable_txt, KoResources::spanishtable_txtSize);
}
} // namespace ko::Localization
