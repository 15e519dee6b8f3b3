#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ko
{
/** What the host knows about plugin latencies before a plugin is loaded: factory records
    compiled into the executable and user records measured on this machine
    ("latency-db.json" beside the settings file).

    Latencies are samples: 0 or more is a value on record, -1 means none is on record,
    -2 means the plugin was found unmeasurable. Values are kept per sample rate in Hz;
    rate 0 means "at any rate".

    Every member function except the static ones takes the database's mutex for its whole
    duration, so lookups, updates, loads and the snapshot a save takes never interleave.
    Never called from the audio thread. */
class LatencyDatabase
{
public:
    struct Record
    {
        juce::String fmt; // plugin format name ("VST3", "AudioUnit")
        juce::String mfr; // manufacturer
        juce::String name;
        juce::String uid;          // unique id, lower-case hex without leading zeros
        juce::String ver;          // version text
        std::map<int, int> lat;    // samples by sample rate (0 = any rate)
        std::map<int, int> minLat; // lowest reachable latency by sample rate
        juce::String minVia;       // the parameter setting that reaches minLat
    };

    struct KeyHash
    {
        size_t operator() (const juce::String& key) const noexcept { return (size_t) key.hashCode64(); }
    };

    using RecordMap = std::unordered_map<juce::String, Record, KeyHash>;

    /** The name of the user file, kept beside the settings file. */
    static constexpr const char* userFileName = "latency-db.json";

    /** "latency-db.json" beside the given settings file. */
    static juce::File userFileBeside (const juce::File& settingsFile);

    LatencyDatabase() = default;

    //==============================================================================
    /** format|manufacturer|name|hex id|version, lower case. The hex id is the unique id,
        or the deprecated id when the unique id is 0, as unsigned 32-bit without leading zeros. */
    static juce::String keyFor (const juce::PluginDescription&);

    /** manufacturer|name|version, lower case: how an Audio Unit finds its VST3 twin. */
    static juce::String crossFormatKeyFor (const juce::String& mfr, const juce::String& name, const juce::String& ver);

    /** The VST3 spelling of a mono/stereo variant suffix (" (m)" -> " Mono" etc.); empty
        when the name carries none of those suffixes. */
    static juce::String wavesVariantNormalised (const juce::String& name);

    /** The largest user file that is read. A record takes some 150 bytes, so this holds
        tens of thousands of plugins, ten times what a large studio has; and the start
        reads the whole file into memory, where its parsed form takes ten times its size. */
    static constexpr juce::int64 maxUserFileBytes = 4 * 1024 * 1024;

    /** Parses a latency document into target (not cleared first). False when the text is
        not JSON, is nested deeper than any latency document, the root is not an object or
        its "entries" is not an array; whyNot then says which. */
    static bool parseInto (const juce::String& json, RecordMap& target, juce::String* whyNot = nullptr);

    /** A latency document of the given records (one line per record, sorted, CR LF line ends),
        as the user file is written. */
    static juce::String documentFor (const RecordMap& records, const juce::String& generator);

    /** The record's value from a rate map: the rate-0 entry when there is one, else the
        largest value; -1 for an empty map. */
    static int chosenValue (const std::map<int, int>& byRate);

    //==============================================================================
    /** Latency in samples: user record, else factory record, else (Audio Units only) the
        agreeing value of the cross-format twins; -1 when nothing answers. The rate is not used. */
    int find (const juce::PluginDescription&, int sampleRate = 0) const;

    /** Lowest reachable latency, looked up the same way; negative when nothing is recorded. */
    int findMin (const juce::PluginDescription&, int sampleRate = 0) const;

    /** How the minimum is reached (a parameter setting text); empty when unknown. */
    juce::String findMinVia (const juce::PluginDescription&) const;

    /** Records a measured latency. A negative rate counts as 0; a real rate drops the
        record's any-rate entry. Storing the value already held changes nothing. */
    void setUser (const juce::PluginDescription&, int samples, int sampleRate);

    /** Records the lowest reachable latency and how it is reached, like setUser. */
    void setUserMin (const juce::PluginDescription&, int samples, const juce::String& via, int sampleRate);

    /** Removes the plugin's user record; true when there was one (the database is then dirty). */
    bool eraseUser (const juce::PluginDescription&);

    //==============================================================================
    /** Parses the compiled-in factory document again. A document that fails to parse
        leaves the factory records as they were. */
    void loadFactoryFromBinaryData();

    /** Replaces the user records with the file's. A file that cannot be read or parsed
        (larger than maxUserFileBytes, not UTF-8, not a latency document, nested too deep) is
        moved aside to "<name>.bad" ("<name>.bad2" ... when earlier copies exist; logged) and
        the user records are left empty; a folder or anything else that is not a regular file
        in its place is moved aside the same way. A missing file leaves them empty without a
        word. A damaged file that could not be moved aside is never written over by this
        database: its saves to that file fail. Returns true when the file was read. */
    bool loadUserFromFile (const juce::File& file);

    enum SaveResult
    {
        nothingToSave = 0,
        saved = 1,
        writeFailed = 2
    };

    /** Writes the user records when they changed since the last save: through a sibling
        "<name>.tmp" that then replaces the file in one rename, so a reader never sees a
        half-written file. A failed write keeps the changes for the next attempt.
        Writes nothing while settings writes are suppressed (returns nothingToSave). */
    int saveUserToFileIfDirty (const juce::File& file);

    /** The user file's text as it would be written now. */
    juce::String buildUserDocument() const;

    int getNumFactoryRecords() const;
    int getNumUserRecords() const;
    bool isUserDirty() const;

    /** Copies, for tools and tests. */
    RecordMap getUserRecords() const;
    RecordMap getFactoryRecords() const;

    /** Replaces the factory records (the scan tests and tools feed documents of their own). */
    void setFactoryRecords (RecordMap records);

private:
    using RecordRefs = std::vector<const Record*>;

    void invalidateIndexLocked() const;
    void rebuildCrossFormatIndexIfNeeded() const;
    int findCrossFormat (const juce::PluginDescription&, bool wantMinimum) const;
    int candidatesLocked (const juce::String& mfr, const juce::String& name, const juce::String& ver,
                          bool wantMinimum) const;
    const Record* findExactLocked (const RecordMap& records, const juce::PluginDescription&) const;
    Record& userRecordForLocked (const juce::PluginDescription&);
    juce::String buildUserDocumentLocked() const;

    mutable std::mutex mutex;
    juce::File heldUserFile; // a damaged user file that could not be moved aside
    RecordMap userRecords;
    RecordMap factoryRecords;
    bool userDirty = false;
    mutable std::unordered_map<juce::String, RecordRefs, KeyHash> crossFormatIndex;
    mutable bool crossFormatIndexValid = false;

    JUCE_DECLARE_NON_COPYABLE (LatencyDatabase)
};
} // namespace ko
