/*
 * Answers how much latency a plugin has, from two sets of records: the user's measurements and a
 * built-in factory set. A lookup tries the exact key in the user set, then in the factory set, and
 * for an Audio Unit then falls back to records that share its maker, name and version. That
 * fallback uses an index of pointers into both sets, built on demand and dropped whenever a set
 * changes. One mutex guards the sets, the index and the dirty flag; methods ending in Locked, and
 * the cross-format helpers, expect it to be held. Files are parsed and written outside the lock.
 */
#include "Catalogue/LatencyDatabase.h"

#include "Foundation/BoundedInput.h"
#include "Foundation/ProcessMode.h"
#include "Platform/DurableFile.h"

#include "KoResources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ko
{
namespace
{
juce::String hexId (int id)
{
    // The step through 32 unsigned bits keeps a negative id at eight digits: -1 gives "ffffffff",
    // not sixteen f's.
    return juce::String::toHexString ((juce::int64) (juce::uint32) id).toLowerCase();
}

juce::String hexIdFor (const juce::PluginDescription& d)
{
    // An id of 0 counts as not set, and the older id takes its place.
    return hexId (d.uniqueId != 0 ? d.uniqueId : d.deprecatedUid);
}

void readRateMap (const juce::var& source, std::map<int, int>& target)
{
    if (auto* object = source.getDynamicObject())
        for (const auto& property : object->getProperties())
        {
            // A value beyond the int range (1e300) is no sample count, and the framework's
            // own conversion of it is undefined: it is left out.
            const auto value = (double) property.value;
            // The limits are one wider than int because the cast drops the fraction: 2147483647.5
            // still becomes 2147483647. A rate name that is not a number reads as 0, the any-rate
            // key.
            if (std::isfinite (value) && value > (double) std::numeric_limits<int>::min() - 1.0
                && value < (double) std::numeric_limits<int>::max() + 1.0)
                target[property.name.toString().getIntValue()] = (int) value;
        }
}

juce::String rateMapText (const std::map<int, int>& byRate)
{
    // The map is sorted by rate, so equal contents give equal text: rates 0 and 48000 with 64 and
    // 128 samples become "0":64,"48000":128.
    juce::StringArray parts;
    for (const auto& [rate, samples] : byRate)
        parts.add ("\"" + juce::String (rate) + "\":" + juce::String (samples));
    return parts.joinIntoString (",");
}

// A JSON string literal escaped the way the framework's writer does it, except that
// characters beyond ASCII are written as UTF-8: the framework writes those outside the
// Basic Multilingual Plane as surrogate pairs that its own parser reads back as two
// broken characters, which would change the record's key across a save and a load.
juce::String jsonText (const juce::String& text)
{
    juce::String out ("\"");

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        // Works on whole code points, not bytes, so a character beyond ASCII is copied in one
        // piece by the default case.
        const auto c = p.getAndAdvance();

        switch (c)
        {
            case '\"':
                out << "\\\"";
                break;
            case '\\':
                out << "\\\\";
                break;
            case '\a':
                out << "\\a";
                break;
            case '\b':
                out << "\\b";
                break;
            case '\f':
                out << "\\f";
                break;
            case '\t':
                out << "\\t";
                break;
            case '\r':
                out << "\\r";
                break;
            case '\n':
                out << "\\n";
                break;
            default:
                if (c < 32 || c == 127)
                    out << "\\u" << juce::String::toHexString ((int) c).paddedLeft ('0', 4);
                else
                    out << juce::String::charToString (c);
                break;
        }
    }

    return out << "\"";
}

juce::String recordLine (const LatencyDatabase::Record& r)
{
    juce::String line;
    // "lat" is written even when empty, because a record may hold only a minimum; parseInto
    // accepts that as long as one of the two maps has a value.
    line << "  {\"fmt\":" << jsonText (r.fmt) << ",\"mfr\":" << jsonText (r.mfr) << ",\"name\":" << jsonText (r.name)
         << ",\"uid\":" << jsonText (r.uid) << ",\"ver\":" << jsonText (r.ver) << ",\"lat\":{" << rateMapText (r.lat)
         << "}";

    if (! r.minLat.empty())
    {
        line << ",\"minLat\":{" << rateMapText (r.minLat) << "}";
        if (r.minVia.isNotEmpty())
            line << ",\"minVia\":" << jsonText (r.minVia);
    }

    return line << "}";
}

bool storeValue (std::map<int, int>& byRate, int samples, int sampleRate)
{
    // Rates of 0 and below share key 0, which stands for any rate.
    const int rate = std::max (0, sampleRate);

    // Returns false when nothing changes, which spares the caller a save and an index rebuild.
    if (auto it = byRate.find (rate); it != byRate.end() && it->second == samples)
        return false;

    // A value for a real rate supersedes the any-rate guess.
    if (sampleRate > 0 && ! byRate.empty() && byRate.begin()->first <= 0)
        byRate.erase (byRate.begin());

    // With {0: 64} stored, 128 samples at 48000 leaves {48000: 128}. Had the any-rate entry
    // stayed, chosenValue would go on answering 64.
    byRate[rate] = samples;
    return true;
}
} // namespace

//==============================================================================
juce::File LatencyDatabase::userFileBeside (const juce::File& settingsFile)
{
    return settingsFile.getSiblingFile (userFileName);
}

juce::String LatencyDatabase::keyFor (const juce::PluginDescription& d)
{
    // parseInto joins the same five fields in the same order; change one and the other must
    // follow, or loaded records are no longer found. A VST3 "Comp" by "Acme" with id 6699 and
    // version 1.0 gives "vst3|acme|comp|1a2b|1.0".
    return (d.pluginFormatName + "|" + d.manufacturerName + "|" + d.name + "|" + hexIdFor (d) + "|" + d.version)
        .toLowerCase();
}

juce::String LatencyDatabase::crossFormatKeyFor (const juce::String& mfr, const juce::String& name,
                                                 const juce::String& ver)
{
    // Leaves out format and id, the two parts that differ between builds of one plugin for
    // different formats.
    return (mfr + "|" + name + "|" + ver).toLowerCase();
}

juce::String LatencyDatabase::wavesVariantNormalised (const juce::String& name)
{
    static const std::pair<const char*, const char*> kMaps[] = {
        { " (m->s)", " Mono/Stereo" },
        { " (m)", " Mono" },
        { " (s)", " Stereo" },
    };

    // "Comp (m->s)" loses its last seven characters and becomes "Comp Mono/Stereo". No suffix here
    // is the ending of another, so their order does not matter. The match is case-sensitive.
    for (const auto& [suffix, replacement] : kMaps)
        if (name.endsWith (suffix))
            return name.dropLastCharacters ((int) std::strlen (suffix)) + replacement;

    // Empty tells the callers that there is no second name to try.
    return {};
}

// Reduces the values of several rates to one: the any-rate value if there is one, else the
// largest. {44100: 64, 96000: 128} gives 128, while {0: 32, 96000: 128} gives 32. An empty map
// gives -1, which callers read as unknown; 0 is a real answer.
int LatencyDatabase::chosenValue (const std::map<int, int>& byRate)
{
    if (byRate.empty())
        return -1;

    if (auto it = byRate.find (0); it != byRate.end())
        return it->second;

    int largest = byRate.begin()->second;
    for (const auto& entry : byRate)
        largest = std::max (largest, entry.second);
    return largest;
}

namespace
{
// The framework's JSON reader gathers a number's whole part in a 64-bit integer without a
// bound: more than 18 significant digits overflow it. No writer of this document writes one.
bool holdsOverlongWholeNumber (const juce::String& json)
{
    // Any 18-digit number fits a signed 64-bit integer, whose limit is about 9.2e18; a 19-digit
    // one may not.
    constexpr int maxSignificantDigits = 18;
    juce::juce_wchar quote = 0;
    juce::juce_wchar before = 0, beforeThat = 0;

    for (auto p = json.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (quote != 0)
        {
            // Skips the character after a backslash, so an escaped quote does not end the string
            // and digits inside strings are not counted.
            if (c == '\\' && ! p.isEmpty())
                p.getAndAdvance();
            else if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (juce::CharacterFunctions::isDigit (c))
        {
            // A fraction or an exponent is read by the bounded floating-point reader.
            const bool wholePart = before != '.' && before != 'e' && before != 'E' && before != '+'
                && ! (before == '-' && (beforeThat == 'e' || beforeThat == 'E'));
            // Leading zeros do not count: 007 has one significant digit, and 0 has none.
            int significant = c != '0' ? 1 : 0;
            auto last = c;
            while (juce::CharacterFunctions::isDigit (*p))
            {
                last = p.getAndAdvance();
                if (significant > 0 || last != '0')
                    ++significant;
            }
            if (wholePart && significant > maxSignificantDigits)
                return true;
            // The digit run has consumed its own characters, so the two look-back variables are
            // set here and the shared update below is skipped. In 12e-7 the 7 then sees '-'
            // preceded by 'e' and is taken for an exponent.
            beforeThat = before;
            before = last;
            continue;
        }

        beforeThat = before;
        before = c;
    }
    return false;
}
} // namespace

// Adds the document's records to target. Each failure returns before the first record is stored,
// so a refused document leaves target as it was; a single bad entry is merely skipped.
bool LatencyDatabase::parseInto (const juce::String& json, RecordMap& target, juce::String* whyNot)
{
    auto fail = [whyNot] (const juce::String& why)
    {
        if (whyNot != nullptr)
            *whyNot = why;
        return false;
    };

    if (json.trim().isEmpty())
        return fail ("is empty");

    // Has to come before parseJson, since the overflow would happen inside the parser.
    if (holdsOverlongWholeNumber (json))
        return fail ("holds a number too long to read");

    // Bounded first: the framework's parser recurses once per level on this thread.
    juce::String error;
    const auto root = BoundedInput::parseJson (json, error);
    if (error.isNotEmpty())
        return fail (error);

    if (! root.isObject())
        return fail ("is not a latency document (its root is not an object)");

    const auto& entries = root["entries"];
    if (! entries.isArray())
        return fail ("is not a latency document (it has no \"entries\" list)");

    for (const auto& entry : *entries.getArray())
    {
        if (! entry.isObject())
            continue;

        Record r;
        r.fmt = entry["fmt"].toString();
        r.mfr = entry["mfr"].toString();
        r.name = entry["name"].toString();
        r.uid = entry["uid"].toString();
        r.ver = entry["ver"].toString();

        // A nameless record could not be told from a newly created one, because
        // userRecordForLocked recognises those by their empty name.
        if (r.name.isEmpty() || r.uid.isEmpty())
            continue;

        readRateMap (entry["lat"], r.lat);
        readRateMap (entry["minLat"], r.minLat);
        r.minVia = entry["minVia"].toString();

        // Without a value it could answer nothing, yet in the user set it would still hide the
        // factory record from find.
        if (r.lat.empty() && r.minLat.empty())
            continue;

        // Built before the move below empties r. If two entries share a key, the later one wins.
        const auto key = (r.fmt + "|" + r.mfr + "|" + r.name + "|" + r.uid + "|" + r.ver).toLowerCase();
        target[key] = std::move (r);
    }

    return true;
}

//==============================================================================
const LatencyDatabase::Record* LatencyDatabase::findExactLocked (const RecordMap& records,
                                                                 const juce::PluginDescription& d) const
{
    auto it = records.find (keyFor (d));
    // The pointer leads into the record map itself, so it may be used only while the mutex is
    // held.
    return it != records.end() ? &it->second : nullptr;
}

int LatencyDatabase::find (const juce::PluginDescription& d, int) const
{
    const std::lock_guard<std::mutex> lock (mutex);

    // A user record hides the factory one even when it carries only a minimum.
    if (auto* user = findExactLocked (userRecords, d))
        return chosenValue (user->lat);

    if (auto* factory = findExactLocked (factoryRecords, d))
        return chosenValue (factory->lat);

    // Reached only when neither set has the exact key. A user record with nothing but a minimum
    // has already returned -1 above.
    return findCrossFormat (d, false);
}

int LatencyDatabase::findMin (const juce::PluginDescription& d, int) const
{
    const std::lock_guard<std::mutex> lock (mutex);

    // Unlike find, a user record that has no minimum does not hide the factory one: the search
    // goes on to the next source.
    if (auto* user = findExactLocked (userRecords, d); user != nullptr && ! user->minLat.empty())
        return chosenValue (user->minLat);

    if (auto* factory = findExactLocked (factoryRecords, d); factory != nullptr && ! factory->minLat.empty())
        return chosenValue (factory->minLat);

    return findCrossFormat (d, true);
}

juce::String LatencyDatabase::findMinVia (const juce::PluginDescription& d) const
{
    // Follows the search order of findMin, so that for an exact match the text belongs to the
    // number findMin returned, even if that text is empty.
    const std::lock_guard<std::mutex> lock (mutex);

    if (auto* user = findExactLocked (userRecords, d); user != nullptr && ! user->minLat.empty())
        return user->minVia;

    if (auto* factory = findExactLocked (factoryRecords, d); factory != nullptr && ! factory->minLat.empty())
        return factory->minVia;

    if (d.pluginFormatName != "AudioUnit")
        return {};

    rebuildCrossFormatIndexIfNeeded();

    // Takes the first twin that has both a minimum and a text. The index lists user records ahead
    // of factory ones, so the user's text is preferred.
    auto firstVia = [this, &d] (const juce::String& name) -> juce::String
    {
        auto it = crossFormatIndex.find (crossFormatKeyFor (d.manufacturerName, name, d.version));
        if (it != crossFormatIndex.end())
            for (auto* r : it->second)
                if (! r->minLat.empty() && r->minVia.isNotEmpty())
                    return r->minVia;
        return {};
    };

    if (auto via = firstVia (d.name); via.isNotEmpty())
        return via;

    if (auto variant = wavesVariantNormalised (d.name); variant.isNotEmpty())
        return firstVia (variant);

    return {};
}

int LatencyDatabase::findCrossFormat (const juce::PluginDescription& d, bool wantMinimum) const
{
    // Only Audio Units borrow from other records; any other format without an exact match stays
    // unknown.
    if (d.pluginFormatName != "AudioUnit")
        return -1;

    rebuildCrossFormatIndexIfNeeded();

    // A result of 0 is accepted, as it means no latency. Both no twin and twins that disagree give
    // -1, and the variant name is tried next.
    if (const int r = candidatesLocked (d.manufacturerName, d.name, d.version, wantMinimum); r >= 0)
        return r;

    if (auto variant = wavesVariantNormalised (d.name); variant.isNotEmpty())
        return candidatesLocked (d.manufacturerName, variant, d.version, wantMinimum);

    return -1;
}

int LatencyDatabase::candidatesLocked (const juce::String& mfr, const juce::String& name, const juce::String& ver,
                                       bool wantMinimum) const
{
    auto it = crossFormatIndex.find (crossFormatKeyFor (mfr, name, ver));
    if (it == crossFormatIndex.end())
        return -1;

    // Doubles as the mark for no value yet. Twins with 64 and 64 give 64; twins with 64 and 128
    // give -1.
    int result = -1;
    for (auto* r : it->second)
    {
        const auto& byRate = wantMinimum ? r->minLat : r->lat;
        if (byRate.empty())
            continue;

        const int value = chosenValue (byRate);
        if (value < 0)
            continue;

        // Twins that disagree give no answer rather than a guess.
        if (result >= 0 && value != result)
            return -1;

        result = value;
    }

    return result;
}

void LatencyDatabase::rebuildCrossFormatIndexIfNeeded() const
{
    if (crossFormatIndexValid)
        return;

    crossFormatIndex.clear();

    // Stores addresses of records, not copies, which is why each change to either set must be
    // followed by invalidateIndexLocked. The user set goes first, and findMinVia depends on that
    // order.
    for (const auto* records : { &userRecords, &factoryRecords })
        for (const auto& [key, r] : *records)
            crossFormatIndex[crossFormatKeyFor (r.mfr, r.name, r.ver)].push_back (&r);

    crossFormatIndexValid = true;
}

void LatencyDatabase::invalidateIndexLocked() const
{
    crossFormatIndexValid = false;
    // Cleared at once, not at the next rebuild, so that no pointer to an erased or replaced record
    // is left behind.
    crossFormatIndex.clear();
}

//==============================================================================
LatencyDatabase::Record& LatencyDatabase::userRecordForLocked (const juce::PluginDescription& d)
{
    // Creates an empty record when the key is new; the empty name then shows that the descriptive
    // fields still need filling. They keep the case of the description, while the key is lower
    // case.
    auto& r = userRecords[keyFor (d)];

    if (r.name.isEmpty())
    {
        r.fmt = d.pluginFormatName;
        r.mfr = d.manufacturerName;
        r.name = d.name;
        r.uid = hexIdFor (d);
        r.ver = d.version;
    }

    return r;
}

void LatencyDatabase::setUser (const juce::PluginDescription& d, int samples, int sampleRate)
{
    const std::lock_guard<std::mutex> lock (mutex);

    auto& r = userRecordForLocked (d);
    // A record just created has an empty map, so its first value always counts as a change and the
    // new entry is marked for saving.
    if (! storeValue (r.lat, samples, sampleRate))
        return;

    userDirty = true;
    invalidateIndexLocked();
}

void LatencyDatabase::setUserMin (const juce::PluginDescription& d, int samples, const juce::String& via,
                                  int sampleRate)
{
    const std::lock_guard<std::mutex> lock (mutex);

    auto& r = userRecordForLocked (d);
    // Compares the text as well as the number, since storeValue knows only numbers: the same
    // minimum reached in another way must still be saved. The rate is clamped as storeValue does
    // it, so both look at the same key.
    const auto it = r.minLat.find (std::max (0, sampleRate));
    if (it != r.minLat.end() && it->second == samples && r.minVia == via)
        return;

    storeValue (r.minLat, samples, sampleRate);
    r.minVia = via;
    userDirty = true;
    invalidateIndexLocked();
}

bool LatencyDatabase::eraseUser (const juce::PluginDescription& d)
{
    const std::lock_guard<std::mutex> lock (mutex);

    // Removes the measured values and the minimum together; a factory record with the same key
    // becomes visible to lookups again.
    if (userRecords.erase (keyFor (d)) == 0)
        return false;

    userDirty = true;
    invalidateIndexLocked();
    return true;
}

//==============================================================================
void LatencyDatabase::loadFactoryFromBinaryData()
{
    const juce::String json (juce::CharPointer_UTF8 (KoResources::latencydbfactory_json),
                             (size_t) KoResources::latencydbfactory_jsonSize);

    // Parsed into a map of its own, so a document that cannot be read leaves the factory records
    // already in place.
    RecordMap fresh;
    if (! parseInto (json, fresh))
        return;

    setFactoryRecords (std::move (fresh));
}

void LatencyDatabase::setFactoryRecords (RecordMap records)
{
    const std::lock_guard<std::mutex> lock (mutex);
    factoryRecords = std::move (records);
    // Done under the same lock as the replacement, so no lookup can follow an index pointer into
    // the old records.
    invalidateIndexLocked();
}

// Returns true only when the file's records have replaced those in memory; they are not merged. On
// failure the records in memory stay as they are.
bool LatencyDatabase::loadUserFromFile (const juce::File& file)
{
    // Missing is a first run. Anything else under the name, a folder included, is read or
    // set aside like a damaged file: never passed over without a word.
    if (! file.exists())
        return false;

    RecordMap fresh;
    juce::String why;
    // Reading and parsing happen before the lock is taken, so lookups need not wait for the disk.
    const auto read = BoundedInput::readTextFile (file, maxUserFileBytes);
    if (! read.ok)
        why = read.error;
    else if (parseInto (read.text, fresh, &why))
    {
        const std::lock_guard<std::mutex> lock (mutex);
        userRecords = std::move (fresh);
        invalidateIndexLocked();
        return true;
    }

    juce::String detail ("[Latency] " + file.getFullPathName() + " " + why);
    juce::String message ("[Latency] user database is unreadable - ");

    if (gSettingsWritesSuppressed.load())
    {
        // A measure child never touches the host's files, not even to set a bad one aside.
        message << "left in place (settings writes are suppressed)";
    }
    else if (const auto bad = BoundedInput::setAside (file, true); bad != juce::File())
    {
        // A new name every time: an earlier damaged copy is never written over.
        message << "moved to " << bad.getFileName();
    }
    else
    {
        message << "COULD NOT move it aside: " << file.getFullPathName();
        detail << "; it is left as it is and not written over in this run";

        const std::lock_guard<std::mutex> lock (mutex);
        // Remembered so that saveUserToFileIfDirty refuses this path; the next save would
        // otherwise replace the only copy of the damaged file.
        heldUserFile = file;
    }

    juce::Logger::writeToLog (detail);
    juce::Logger::writeToLog (message + "; starting a fresh one");
    return false;
}

juce::String LatencyDatabase::documentFor (const RecordMap& records, const juce::String& generator)
{
    juce::StringArray lines;
    for (const auto& entry : records)
        lines.add (recordLine (entry.second));
    // Sorting the finished lines, case-sensitively, makes the file's order depend on the text of
    // the records and not on their keys.
    lines.sort (false);

    juce::String doc;
    doc << "{\r\n"
        << "  \"schema\": 1,\r\n"
        << "  \"generator\": " << jsonText (generator) << ",\r\n"
        << "  \"entries\": [\r\n";

    // JSON allows no comma after the last entry. With no records the loop adds nothing and the
    // list is an empty but valid array.
    for (int i = 0; i < lines.size(); ++i)
        doc << lines[i] << (i + 1 < lines.size() ? ",\r\n" : "\r\n");

    doc << "  ]\r\n"
        << "}\r\n";
    return doc;
}

juce::String LatencyDatabase::buildUserDocumentLocked() const
{
    // Kept apart from the public method because the save already holds the mutex, and a std::mutex
    // must not be locked twice by one thread.
    return documentFor (userRecords, juce::String ("KO Stagebay ") + JUCE_APPLICATION_VERSION_STRING);
}

juce::String LatencyDatabase::buildUserDocument() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return buildUserDocumentLocked();
}

int LatencyDatabase::saveUserToFileIfDirty (const juce::File& file)
{
    // A measure child keeps its measurements in memory: the host's file is not its to write.
    if (gSettingsWritesSuppressed.load())
        return nothingToSave;

    // Filled under the lock and written after it is released, so a slow disk does not hold up
    // lookups.
    juce::String doc;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (! userDirty)
            return nothingToSave;

        // The user's damaged file is all there is of their records: it stays as it was.
        if (heldUserFile != juce::File() && file == heldUserFile)
            return writeFailed;

        doc = buildUserDocumentLocked();
        // Cleared in the same locked step that takes the snapshot: a change made while the file is
        // being written sets the flag again and goes out with the next save.
        userDirty = false;
    }

    // Written and synced in full, then one rename puts it in place and the folder is synced.
    juce::String failedAt;
    const auto bytes = doc.toStdString();
    // The working file lies beside the target because a rename can replace a file only within one
    // file system.
    if (platform::replaceDurably (BoundedInput::sibling (file, file.getFileName() + ".tmp"), file, bytes, failedAt))
        return saved;

    juce::Logger::writeToLog ("[Latency] could not save " + file.getFullPathName() + " (" + failedAt + ")");

    const std::lock_guard<std::mutex> lock (mutex);
    // Set again so that the next call retries, even if no record changes in the meantime.
    userDirty = true;
    return writeFailed;
}

//==============================================================================
int LatencyDatabase::getNumFactoryRecords() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return (int) factoryRecords.size();
}

int LatencyDatabase::getNumUserRecords() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return (int) userRecords.size();
}

bool LatencyDatabase::isUserDirty() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return userDirty;
}

LatencyDatabase::RecordMap LatencyDatabase::getUserRecords() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    // Returns a copy, so the caller can go through the records without holding the mutex; later
    // changes do not show in it.
    return userRecords;
}

LatencyDatabase::RecordMap LatencyDatabase::getFactoryRecords() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return factoryRecords;
}
} // namespace ko
