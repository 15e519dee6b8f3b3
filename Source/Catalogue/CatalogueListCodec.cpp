/*
 * Converts the catalogue's hash sets and maps to XML trees and back, one child element per key.
 * Encoders hand the caller a newly built root; decoders add to the container they are given
 * without clearing it, so what was there before stays unless the same key replaces it. Numbers
 * pass through readInt64 or readDouble, which flag damaged text while still yielding a value, and
 * the decoders add those flags up. The crasher list and My list reuse the plain set form and add
 * an attribute to it.
 */
#include "Catalogue/CatalogueListCodec.h"

#include <cstdlib>

namespace ko
{
namespace
{
std::unique_ptr<juce::XmlElement> makeRoot (const juce::String& tag)
{
    return std::make_unique<juce::XmlElement> (tag);
}

juce::String keyOf (const juce::XmlElement& e, const juce::String& attribute)
{
    return e.getStringAttribute (attribute);
}
} // namespace

bool CatalogueListCodec::isIntegerText (const juce::String& text)
{
    // One sign at most is removed, so "-" alone ends up empty and "+-5" keeps a character that is
    // no digit; both are refused.
    auto t = text.trim();
    if (t.startsWithChar ('-') || t.startsWithChar ('+'))
        t = t.substring (1);
    return t.isNotEmpty() && t.containsOnly ("0123456789");
}

bool CatalogueListCodec::isNumberText (const juce::String& text)
{
    const auto t = text.trim().toStdString();
    // strtod on empty text stops at once on the terminator, which the test below would take for a
    // number read whole.
    if (t.empty())
        return false;
    char* end = nullptr;
    std::strtod (t.c_str(), &end);
    // For "1.5x" end points at the x, and for "abc" at the a, since nothing was converted;
    // reaching the terminator means the whole text was used.
    return end != nullptr && *end == '\0';
}

// A missing attribute is simply 0, as the reading rules want; only text that is there
// and is not a number counts as damage.
juce::int64 CatalogueListCodec::readInt64 (const juce::XmlElement& e, const juce::String& attribute, int& damaged)
{
    if (! e.hasAttribute (attribute))
        return 0;
    const auto text = e.getStringAttribute (attribute);
    // The flag is set to 1, not incremented, and is not cleared here, so several bad numbers in
    // one entry count once. "12x" still reads as 12 and "abc" as 0.
    if (! isIntegerText (text))
        damaged = 1;
    return (juce::int64) std::atoll (text.toRawUTF8());
}

double CatalogueListCodec::readDouble (const juce::XmlElement& e, const juce::String& attribute, int& damaged)
{
    if (! e.hasAttribute (attribute))
        return 0.0;
    if (! isNumberText (e.getStringAttribute (attribute)))
        damaged = 1;
    return e.getDoubleAttribute (attribute);
}

//==============================================================================
std::unique_ptr<juce::XmlElement> CatalogueListCodec::encodeSet (const CatalogueKeySet& keys,
                                                                 const juce::String& rootTag,
                                                                 const juce::String& childTag,
                                                                 const juce::String& keyAttribute)
{
    auto root = makeRoot (rootTag);
    // The set is unordered, so the order of the children can differ between two saves of the same
    // content.
    for (const auto& key : keys)
        root->createNewChildElement (childTag)->setAttribute (keyAttribute, fromKey (key));
    return root;
}

int CatalogueListCodec::decodeSet (const juce::XmlElement& root, const juce::String& keyAttribute, CatalogueKeySet& out)
{
    for (auto* e : root.getChildIterator())
    {
        const auto key = keyOf (*e, keyAttribute);
        if (key.isNotEmpty())
            out.insert (toKey (key));
    }
    // Keys are plain text with no number to check, so there is no damage to count.
    return 0;
}

std::unique_ptr<juce::XmlElement> CatalogueListCodec::encodeCrashers (const CatalogueKeySet& ids,
                                                                      const CatalogueKeySet& whileLoading)
{
    auto root = encodeSet (ids, "InHostCrashers", "C", "id");
    // The flag goes on elements made from ids, so an id found in whileLoading alone is not
    // written.
    for (auto* e : root->getChildIterator())
        if (whileLoading.count (toKey (e->getStringAttribute ("id"))) > 0)
            e->setAttribute ("loading", 1);
    return root;
}

int CatalogueListCodec::decodeCrashers (const juce::XmlElement& root, CatalogueKeySet& ids,
                                        CatalogueKeySet& whileLoading)
{
    // The first pass takes the ids, the second the flagged ones, so an id this root adds to
    // whileLoading is in ids too. If an id appears twice, one flagged entry is enough.
    const auto damaged = decodeSet (root, "id", ids);
    for (auto* e : root.getChildIterator())
        if (const auto key = keyOf (*e, "id"); key.isNotEmpty() && e->getBoolAttribute ("loading", false))
            whileLoading.insert (toKey (key));
    return damaged;
}

//==============================================================================
std::unique_ptr<juce::XmlElement> CatalogueListCodec::encodeTimeBypass (const CatalogueKeyMap<double>& seconds)
{
    auto root = makeRoot ("TimeBypass");
    for (const auto& [id, sec] : seconds)
    {
        auto* e = root->createNewChildElement ("T");
        e->setAttribute ("id", fromKey (id));
        e->setAttribute ("sec", sec); // JUCE writes doubles in their shortest exact form
    }
    return root;
}

int CatalogueListCodec::decodeTimeBypass (const juce::XmlElement& root, CatalogueKeyMap<double>& out)
{
    int damagedEntries = 0;
    for (auto* e : root.getChildIterator())
    {
        // Damage is counted before the entry is judged. "12x" is kept as 12 and counted, "abc"
        // reads as 0, is counted and then dropped, and an entry without "sec" is dropped
        // uncounted.
        int damaged = 0;
        const auto sec = readDouble (*e, "sec", damaged);
        damagedEntries += damaged;

        const auto id = keyOf (*e, "id");
        if (id.isNotEmpty() && sec > 0.0)
            out[toKey (id)] = sec;
    }
    return damagedEntries;
}

//==============================================================================
std::unique_ptr<juce::XmlElement> CatalogueListCodec::encodeVersions (const CatalogueKeyMap<juce::int64>& versions)
{
    auto root = makeRoot ("AuComponentVersions");
    for (const auto& [id, version] : versions)
    {
        auto* e = root->createNewChildElement ("A");
        e->setAttribute ("id", fromKey (id));
        // Written as text because XmlElement takes int and double but has no 64-bit integer
        // overload; readInt64 gets the full value back.
        e->setAttribute ("v", juce::String (version));
    }
    return root;
}

int CatalogueListCodec::decodeVersions (const juce::XmlElement& root, CatalogueKeyMap<juce::int64>& out)
{
    int damagedEntries = 0;
    for (auto* e : root.getChildIterator())
    {
        int damaged = 0;
        const auto version = readInt64 (*e, "v", damaged);
        damagedEntries += damaged;

        const auto id = keyOf (*e, "id");
        // Zero is what a missing or unreadable number yields, so it cannot stand for a version.
        // Negative values pass.
        if (id.isNotEmpty() && version != 0)
            out[toKey (id)] = version;
    }
    return damagedEntries;
}

//==============================================================================
std::unique_ptr<juce::XmlElement> CatalogueListCodec::encodeBlacklist (const CatalogueKeyMap<std::string>& reasons)
{
    auto root = makeRoot ("UserBlacklist");
    for (const auto& [id, reason] : reasons)
    {
        auto* e = root->createNewChildElement ("B");
        e->setAttribute ("id", fromKey (id));
        if (! reason.empty())
            e->setAttribute ("reason", fromKey (reason));
    }
    return root;
}

int CatalogueListCodec::decodeBlacklist (const juce::XmlElement& root, CatalogueKeyMap<std::string>& out)
{
    for (auto* e : root.getChildIterator())
    {
        const auto id = keyOf (*e, "id");
        // An entry without a reason is still stored, with an empty string, because being in the
        // map is what marks the plugin. This mirrors the encoder, which leaves an empty reason
        // out.
        if (id.isNotEmpty())
            out[toKey (id)] = toKey (e->getStringAttribute ("reason"));
    }
    return 0;
}

//==============================================================================
std::unique_ptr<juce::XmlElement>
CatalogueListCodec::encodeFingerprints (const CatalogueKeyMap<FileFingerprint>& fingerprints)
{
    auto root = makeRoot ("ScannedFingerprints");
    for (const auto& [path, fp] : fingerprints)
    {
        auto* e = root->createNewChildElement ("F");
        e->setAttribute ("k", fromKey (path));
        e->setAttribute ("sz", juce::String (fp.size));
        e->setAttribute ("mt", juce::String (fp.modificationTime));
    }
    return root;
}

int CatalogueListCodec::decodeFingerprints (const juce::XmlElement& root, CatalogueKeyMap<FileFingerprint>& out)
{
    int damagedEntries = 0;
    for (auto* e : root.getChildIterator())
    {
        // Both numbers share one flag, so an entry with a bad size and a bad time adds 1 to the
        // count, not 2.
        int damaged = 0;
        FileFingerprint fp;
        fp.size = readInt64 (*e, "sz", damaged);
        fp.modificationTime = readInt64 (*e, "mt", damaged);
        damagedEntries += damaged;

        const auto path = keyOf (*e, "k");
        // Unlike the times and versions, a fingerprint of zeros is kept: it is the value for a
        // missing file.
        if (path.isNotEmpty())
            out[toKey (path)] = fp;
    }
    return damagedEntries;
}

//==============================================================================
std::unique_ptr<juce::XmlElement> CatalogueListCodec::encodeMyList (const CatalogueKeySet& ids, bool migrated)
{
    auto root = encodeSet (ids, "MyList", "M", "id");
    // Kept on the root so that a list emptied after the migration can still be told from one that
    // was not yet filled.
    root->setAttribute ("migrated", migrated ? 1 : 0);
    return root;
}

int CatalogueListCodec::decodeMyList (const juce::XmlElement& root, CatalogueKeySet& out, bool& migrated)
{
    // A root without the attribute reads as not migrated. decodeSet looks at the children alone,
    // so the flag has to be fetched here.
    migrated = root.getBoolAttribute ("migrated", false);
    return decodeSet (root, "id", out);
}
} // namespace ko
