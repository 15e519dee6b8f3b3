#pragma once

#include "Tuning/ResourceRegistry.h"

#include <cstdint>

namespace ko::ResourceRegistry
{
/** The whole snapshot as lines for a person to read: a version line, seven header lines
    ("@host ...") and, for each reading in id order, "<id>.<field> = <value>" lines; the
    ".divergence" line only for a divergent reading. Preference, live value, live detail
    and divergence are escaped (backslash, line feed and carriage return) so that each
    value stays on its line. Every line ends with a line feed. Pure. */
juce::String serialise (const Snapshot& snapshot);

/** The escaping used for the values of the text form. */
juce::String escapeValue (const juce::String& value);

/** The two vocabularies of the enumerations: the text form's ("not-applicable") and the
    key form of record keys and fingerprint rows ("not_applicable"). Unknown values read
    "unavailable" and "available". */
juce::String liveStatusText (LiveStatus status);
juce::String liveStatusKey (LiveStatus status);
juce::String availabilityText (Availability availability);
juce::String availabilityKey (Availability availability);
} // namespace ko::ResourceRegistry

namespace ko::bench
{
/** One tab-separated, line-feed-ended row per reading in stored order: id, preference
    flag, effective preference, live status (key form), live value, availability (key
    form), divergent flag. Live detail and divergence text are left out on purpose: they
    are prose that may change wording without the configuration changing. */
juce::String registryFingerprintRows (const ResourceRegistry::Snapshot& snapshot);

/** The CRC-32 of the rows' UTF-8 bytes; 0 for a snapshot without readings. */
std::uint32_t registryFingerprint (const ResourceRegistry::Snapshot& snapshot);

/** "0x" and eight lower-case hexadecimal digits. */
juce::String formatFingerprint (std::uint32_t fingerprint);
} // namespace ko::bench
