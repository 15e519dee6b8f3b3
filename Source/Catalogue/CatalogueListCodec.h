#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace ko
{
/** Size and modification time of a plugin file (ms since 1970); both 0 for a missing file. */
struct FileFingerprint
{
    juce::int64 size = 0;
    juce::int64 modificationTime = 0;

    bool operator== (const FileFingerprint& other) const noexcept
    {
        return size == other.size && modificationTime == other.modificationTime;
    }
    bool operator!= (const FileFingerprint& other) const noexcept { return ! operator== (other); }
};

/** The catalogue's keyed lists: UTF-8 keys (plugin identifiers or file paths). */
using CatalogueKeySet = std::unordered_set<std::string>;
template <typename Value> using CatalogueKeyMap = std::unordered_map<std::string, Value>;

/** Turns the catalogue's keyed lists into the XML values kept in the settings file and back.

    Reading is tolerant: neither the root tag nor the child tags are checked, entries with an
    empty key are skipped, and a later entry replaces an earlier one with the same key. Every
    decoder returns how many entries carried a number that is not a number ("12x", "abc"):
    they are read the lenient way (atoll, JUCE's double reader) like every other entry, but the
    caller learns that the stored value was damaged and can keep a copy of it. */
class CatalogueListCodec
{
public:
    /** A set written as <rootTag><childTag keyAttribute="..."/>...</rootTag>. */
    static std::unique_ptr<juce::XmlElement> encodeSet (const CatalogueKeySet& keys, const juce::String& rootTag,
                                                        const juce::String& childTag, const juce::String& keyAttribute);
    static int decodeSet (const juce::XmlElement& root, const juce::String& keyAttribute, CatalogueKeySet& out);

    /** "TimeBypass"/"T" with "id" and "sec"; only values above 0 are kept. */
    static std::unique_ptr<juce::XmlElement> encodeTimeBypass (const CatalogueKeyMap<double>& seconds);
    static int decodeTimeBypass (const juce::XmlElement& root, CatalogueKeyMap<double>& out);

    /** "AuComponentVersions"/"A" with "id" and "v"; a version of 0 is not kept. */
    static std::unique_ptr<juce::XmlElement> encodeVersions (const CatalogueKeyMap<juce::int64>& versions);
    static int decodeVersions (const juce::XmlElement& root, CatalogueKeyMap<juce::int64>& out);

    /** "UserBlacklist"/"B" with "id" and "reason" (written only when not empty). */
    static std::unique_ptr<juce::XmlElement> encodeBlacklist (const CatalogueKeyMap<std::string>& reasons);
    static int decodeBlacklist (const juce::XmlElement& root, CatalogueKeyMap<std::string>& out);

    /** "ScannedFingerprints"/"F" with "k", "sz" and "mt". */
    static std::unique_ptr<juce::XmlElement> encodeFingerprints (const CatalogueKeyMap<FileFingerprint>& fingerprints);
    static int decodeFingerprints (const juce::XmlElement& root, CatalogueKeyMap<FileFingerprint>& out);

    /** "InHostCrashers"/"C" with "id", and "loading" (1) on the ids also in whileLoading: the
        plugins that brought the host down while being created for a slot, rather than while
        measured. A reader without the attribute reads every id as measured. */
    static std::unique_ptr<juce::XmlElement> encodeCrashers (const CatalogueKeySet& ids,
                                                             const CatalogueKeySet& whileLoading);
    static int decodeCrashers (const juce::XmlElement& root, CatalogueKeySet& ids, CatalogueKeySet& whileLoading);

    /** "MyList"/"M" with "id", and the root attribute "migrated" (1 or 0). */
    static std::unique_ptr<juce::XmlElement> encodeMyList (const CatalogueKeySet& ids, bool migrated);
    static int decodeMyList (const juce::XmlElement& root, CatalogueKeySet& out, bool& migrated);

    static std::string toKey (const juce::String& text) { return text.toStdString(); }
    /** The key of a per-file list: the path (or identifier) lower-cased. */
    static std::string toLowerKey (const juce::String& text) { return toKey (text.toLowerCase()); }
    static juce::String fromKey (const std::string& key)
    {
        return juce::String::fromUTF8 (key.data(), (int) key.size());
    }

    /** True for an optional sign followed by decimal digits, blanks around allowed. */
    static bool isIntegerText (const juce::String& text);

    /** True for any text a C number reader takes whole ("1.5", "-2", "1e-3"). */
    static bool isNumberText (const juce::String& text);

private:
    static juce::int64 readInt64 (const juce::XmlElement& e, const juce::String& attribute, int& damaged);
    static double readDouble (const juce::XmlElement& e, const juce::String& attribute, int& damaged);
};
} // namespace ko
