/*
 * Exercises the latency database from building keys to lookups, updates, parsing, file handling
 * and concurrent use. Descriptions from plugin() identify records, while document() and parse()
 * turn short JSON texts into the map that setFactoryRecords takes. User records arrive through
 * setUser and setUserMin, mark the database dirty when they change something, and reach the disk
 * through saveUserToFileIfDirty. Lookups combine both sets, with -1 standing for no answer and -2
 * for a plugin that cannot be measured. Tests that touch the disk share the LatencyUserFile
 * fixture, whose paths lie under the home root.
 */
#include <gtest/gtest.h>

#include "Catalogue/LatencyDatabase.h"
#include "Foundation/ProcessMode.h"
#include "Support/HomeTest.h"
#include "Support/LogCapture.h"

#include <thread>

using ko::LatencyDatabase;

namespace
{
// Fills the fields that keyFor reads. The version is part of the key, so the default "1.0"
// matters: a factory entry written with "ver":"1" is not found by a description that leaves the
// version out.
juce::PluginDescription plugin (const juce::String& fmt, const juce::String& mfr, const juce::String& name, int uid,
                                const juce::String& ver = "1.0", int deprecatedUid = 0)
{
    juce::PluginDescription d;
    d.pluginFormatName = fmt;
    d.manufacturerName = mfr;
    d.name = name;
    d.uniqueId = uid;
    d.deprecatedUid = deprecatedUid;
    d.version = ver;
    return d;
}

// A document of entries written as JSON object texts.
juce::String document (std::initializer_list<const char*> entries)
{
    // Entries are joined as they are, without any check, so a test can pass incomplete or odd ones
    // and see what the parser makes of them.
    return "{\"schema\":1,\"generator\":\"test\",\"entries\":["
        + juce::StringArray (entries.begin(), (int) entries.size()).joinIntoString (",") + "]}";
}

// Failure is reported with EXPECT, so the caller still gets the map, possibly empty, and its later
// checks run as well.
LatencyDatabase::RecordMap parse (const juce::String& json)
{
    LatencyDatabase::RecordMap records;
    EXPECT_TRUE (LatencyDatabase::parseInto (json, records)) << json;
    return records;
}

// Names the files that a load or save can leave beside the database: the temporary file of a
// write, and the first two names used for setting a damaged file aside.
class LatencyUserFile : public ko::test::HomeTest
{
protected:
    juce::File file() const { return home.root().getChildFile (LatencyDatabase::userFileName); }
    juce::File bad() const { return home.root().getChildFile ("latency-db.json.bad"); }
    juce::File bad2() const { return home.root().getChildFile ("latency-db.json.bad2"); }
    juce::File temp() const { return home.root().getChildFile ("latency-db.json.tmp"); }
};

// The Audio Unit and VST3 spellings of one vendor's mono variant.
const auto auMono = plugin ("AudioUnit", "Waves", "C1 comp (m)", 0x41555531, "14.0");
// The ids and the name spellings differ between the two, while manufacturer and version agree. A
// match between them therefore depends on "C1 comp (m)" being rewritten to "C1 comp Mono". The id
// here equals the "56535431" in the factory texts, which is read as hex.
const auto vstMono = plugin ("VST3", "Waves", "C1 comp Mono", 0x56535431, "14.0");
} // namespace

//==============================================================================
TEST (LatencyDatabaseKeys, KeyIsLowerCasedWithTheUnsignedHexId)
{
    struct Case
    {
        juce::PluginDescription d;
        const char* key;
    };
    // The id cases show the choice between the two ids. A uniqueId of 0 falls back to
    // deprecatedUid, so 0x1A2B becomes 1a2b, and 0 for both gives a plain 0. A non-zero uniqueId
    // wins, so 0x10 beside 0x77 gives 10, without padding. Negative ids print as unsigned, so -1
    // becomes ffffffff.
    const Case cases[] = {
        { plugin ("VST3", "Damien Zammit", "ZaMaximX2", 0x5A4D5832, "4.1"),
          "vst3|damien zammit|zamaximx2|5a4d5832|4.1" },
        { plugin ("VST3", "M", "N", 0, "1", 0x1A2B), "vst3|m|n|1a2b|1" },
        { plugin ("VST3", "M", "N", 0, "1", 0), "vst3|m|n|0|1" },
        { plugin ("VST3", "M", "N", -1, "1"), "vst3|m|n|ffffffff|1" },
        { plugin ("VST3", "M", "N", 0x00000010, "1", 0x77), "vst3|m|n|10|1" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (LatencyDatabase::keyFor (c.d), c.key);
}

TEST (LatencyDatabaseKeys, VariantNamesMapToTheirVst3Spelling)
{
    // An empty result means the name is no variant. The suffix must stand at the very end and in
    // lower case, which is why "(M)" and "(m) x" give nothing.
    const std::pair<const char*, const char*> cases[] = {
        { "C1 comp (m->s)", "C1 comp Mono/Stereo" },
        { "C1 comp (m)", "C1 comp Mono" },
        { "C1 comp (s)", "C1 comp Stereo" },
        { "C1 comp (M)", "" },
        { "C1 comp (m) x", "" },
        { "C1 comp", "" },
    };

    for (const auto& [name, expected] : cases)
        EXPECT_EQ (LatencyDatabase::wavesVariantNormalised (name), expected) << name;
}

//==============================================================================
TEST (LatencyDatabaseLookup, ChoosesTheAnyRateValueElseTheLargest)
{
    struct Case
    {
        const char* lat;
        int expected;
    };
    // Key 0 holds a value for any rate and wins even when another is larger, so 256 beats 1024.
    // Without it the largest value is taken, here 128 from 64, 128 and 32. A -2 is passed through
    // as it is.
    const Case cases[] = {
        { R"({"48000":512})", 512 },
        { R"({"0":256,"96000":1024})", 256 },
        { R"({"44100":64,"48000":128,"96000":32})", 128 },
        { R"({"0":-2})", -2 },
    };

    for (const auto& c : cases)
    {
        LatencyDatabase db;
        // The pointer from toRawUTF8 belongs to a temporary string that lives until the end of
        // this statement; document() has copied the text by then. Storing the pointer in a
        // variable first would leave it dangling.
        db.setFactoryRecords (parse (document (
            { (juce::String (R"({"fmt":"VST3","mfr":"M","name":"P","uid":"7","ver":"1","lat":)") + c.lat + "}")
                  .toRawUTF8() })));
        const auto d = plugin ("VST3", "M", "P", 7, "1");
        // Asking at two rates shows that the rate does not select the value: 44100 gets 128 in the
        // third case although 64 is recorded for it.
        EXPECT_EQ (db.find (d, 44100), c.expected) << c.lat;
        EXPECT_EQ (db.find (d, 96000), c.expected) << c.lat;
    }
}

TEST (LatencyDatabaseLookup, UserRecordsHideFactoryRecords)
{
    // The id 7 and version "1" must match the JSON entry below, since both sides meet at the key
    // vst3|m|p|7|1.
    const auto d = plugin ("VST3", "M", "P", 7, "1");
    LatencyDatabase db;
    db.setFactoryRecords (parse (document (
        { R"({"fmt":"VST3","mfr":"M","name":"P","uid":"7","ver":"1","lat":{"0":64},"minLat":{"0":8},"minVia":"Lookahead = Off"})" })));

    EXPECT_EQ (db.find (d), 64);
    EXPECT_EQ (db.findMin (d), 8);
    EXPECT_EQ (db.findMinVia (d), "Lookahead = Off");

    // A user record with only a minimum hides the factory latency, but not the factory minimum's absence.
    db.setUserMin (d, 0, "Mode = Live", 48000);
    // A user record replaces the factory record as a whole. Its missing latency is not filled in
    // from the factory's 64, so the answer is -1 until setUser adds one.
    EXPECT_EQ (db.find (d), -1);
    EXPECT_EQ (db.findMin (d), 0);
    EXPECT_EQ (db.findMinVia (d), "Mode = Live");

    db.setUser (d, -2, 48000);
    EXPECT_EQ (db.find (d), -2) << "unmeasurable is an answer of its own";

    // Erasing removes latency and minimum together, which brings all the factory answers back. The
    // second call returns false because no user record is left.
    EXPECT_TRUE (db.eraseUser (d));
    EXPECT_EQ (db.find (d), 64);
    EXPECT_EQ (db.findMinVia (d), "Lookahead = Off");
    EXPECT_FALSE (db.eraseUser (d));

    // Exact lookups: another version is another plugin.
    EXPECT_EQ (db.find (plugin ("VST3", "M", "P", 7, "1.1")), -1);
}

TEST (LatencyDatabaseLookup, AudioUnitsBorrowFromAgreeingVst3Twins)
{
    LatencyDatabase db;
    db.setFactoryRecords (parse (document ({
        R"({"fmt":"VST3","mfr":"Waves","name":"C1 comp Mono","uid":"56535431","ver":"14.0","lat":{"0":64},"minLat":{"48000":0},"minVia":"Latency = Low"})",
        R"({"fmt":"VST3","mfr":"Waves","name":"Twin","uid":"1","ver":"2","lat":{"48000":32}})",
    })));

    // Nothing is stored under the Audio Unit's own key; latency, minimum and the text for reaching
    // it all come from the VST3 entry.
    EXPECT_EQ (db.find (auMono), 64);
    EXPECT_EQ (db.findMin (auMono), 0);
    EXPECT_EQ (db.findMinVia (auMono), "Latency = Low");

    // Same manufacturer, name and version, and not an Audio Unit: no borrowing.
    EXPECT_EQ (db.find (plugin ("VST3", "Waves", "Twin", 2, "2")), -1);
    // The ids differ, 2 against 1, and play no part in finding a twin. The version does: the same
    // plugin with version "3" gets -1.
    EXPECT_EQ (db.find (plugin ("AudioUnit", "Waves", "Twin", 2, "2")), 32);
    EXPECT_EQ (db.find (plugin ("AudioUnit", "Waves", "Twin", 2, "3")), -1);

    // A user twin that disagrees with the factory twin leaves the answer open.
    db.setUser (vstMono, 0, 0);
    // The VST3 itself answers 0 from its user record. Its twin sees 0 from the user and 64 from
    // the factory, and two different values yield no answer.
    EXPECT_EQ (db.find (vstMono), 0);
    EXPECT_EQ (db.find (auMono), -1);

    // An unmeasurable twin is no evidence either way.
    db.setUser (vstMono, -2, 0);
    EXPECT_EQ (db.find (auMono), 64);

    // A record of its own always wins over the twins.
    db.setUser (auMono, 12, 48000);
    EXPECT_EQ (db.find (auMono), 12);
}

//==============================================================================
TEST (LatencyDatabaseUpdates, RealRateReplacesTheAnyRateValue)
{
    const auto d = plugin ("VST3", "M", "P", 7);
    LatencyDatabase db;

    // Rate 0 stores 256 for any rate. The measurement at 48000 then removes it, because a leftover
    // 0 entry would go on winning over the real one in find.
    db.setUser (d, 256, 0);
    db.setUser (d, 300, 48000);
    auto r = db.getUserRecords().at (LatencyDatabase::keyFor (d));
    EXPECT_EQ (r.lat, (std::map<int, int> { { 48000, 300 } }));
    // The record keeps the name in its original case, while the key it is stored under is
    // lower-cased. The id is kept as hex text.
    EXPECT_EQ (r.name, "P");
    EXPECT_EQ (r.uid, "7");

    db.setUser (d, 300, 96000);
    // A negative rate counts as unknown and is stored under 0. Unlike the step from unknown to
    // known, this leaves the values for 48000 and 96000 in place.
    db.setUser (d, 128, -5);
    r = db.getUserRecords().at (LatencyDatabase::keyFor (d));
    EXPECT_EQ (r.lat, (std::map<int, int> { { 0, 128 }, { 48000, 300 }, { 96000, 300 } }));
    // The any-rate 128 is chosen although both real rates hold the larger 300.
    EXPECT_EQ (db.find (d), 128);
}

TEST_F (LatencyUserFile, SameValueTwiceMarksDirtyOnce)
{
    // The this-> is needed because the new variable is already in scope in its own initialiser and
    // would hide the member function.
    const auto file = this->file();
    const auto d = plugin ("VST3", "M", "P", 7);
    LatencyDatabase db;

    // A database without changes does not even create the file.
    EXPECT_EQ (db.saveUserToFileIfDirty (file), LatencyDatabase::nothingToSave);
    EXPECT_FALSE (file.exists());

    db.setUser (d, 300, 48000);
    EXPECT_EQ (db.saveUserToFileIfDirty (file), LatencyDatabase::saved);
    // Storing an equal value leaves the dirty flag alone, so repeated measurements cost no disk
    // writes.
    db.setUser (d, 300, 48000);
    EXPECT_EQ (db.saveUserToFileIfDirty (file), LatencyDatabase::nothingToSave);

    db.setUserMin (d, 0, "A = 1", 48000);
    db.setUserMin (d, 0, "A = 1", 48000);
    EXPECT_EQ (db.saveUserToFileIfDirty (file), LatencyDatabase::saved);
    // The minimum is still 0; only the text differs. That text is part of the saved record, so it
    // has to count as a change.
    db.setUserMin (d, 0, "A = 2", 48000);
    EXPECT_TRUE (db.isUserDirty()) << "a new way to the same minimum is a change";

    EXPECT_EQ (db.saveUserToFileIfDirty (file), LatencyDatabase::saved);
    // An erase that finds nothing must not mark the database dirty.
    EXPECT_FALSE (db.eraseUser (plugin ("VST3", "M", "Other", 7)));
    EXPECT_FALSE (db.isUserDirty());
}

//==============================================================================
TEST (LatencyDatabaseParsing, AcceptsOnlyAnObjectWithAnEntriesArray)
{
    // Beyond the outer shape little is checked: schema 99 passes and entries that are no objects
    // are skipped. The digit limit looks at the value's whole part, so leading zeros and long
    // fractions are fine, as are long digit runs inside strings in either kind of quotes. A bare
    // number of 20 digits is refused wherever it stands.
    const std::pair<const char*, bool> cases[] = {
        { "", false },
        { "{\"entries\": [", false },
        { "[]", false },
        { "{}", false },
        { "{\"entries\": {}}", false },
        { "{\"entries\": \"x\"}", false },
        { "{\"entries\": []}", true },
        { "{\"schema\": 99, \"entries\": [1, \"x\", null]}", true },
        // The framework's reader would overflow on a whole part of more than 18 digits.
        { "{\"schema\": 99999999999999999999, \"entries\": []}", false },
        { "{\"entries\": [-12345678901234567890]}", false },
        { "{\"schema\": -000000000000000000001, \"entries\": []}", true },
        { "{\"schema\": 0.12345678901234567890123, \"entries\": []}", true },
        { "{\"note\": \"12345678901234567890\", \"n\": '12345678901234567890', \"entries\": []}", true },
    };

    for (const auto& [json, ok] : cases)
    {
        LatencyDatabase::RecordMap records;
        EXPECT_EQ (LatencyDatabase::parseInto (json, records), ok) << json;
        // The map stays empty in the accepted cases too, since none of them holds a usable entry.
        EXPECT_TRUE (records.empty()) << json;
    }

    // The compiled-in document goes through here too: nesting is refused before the
    // framework's recursive parser sees it.
    LatencyDatabase::RecordMap records;
    // The optional last argument receives the reason for a refusal; checking its text proves that
    // the depth limit, and not some later syntax error, stopped the 200000 brackets.
    juce::String why;
    EXPECT_FALSE (
        LatencyDatabase::parseInto ("{\"entries\": " + juce::String::repeatedString ("[", 200000), records, &why));
    EXPECT_TRUE (why.contains ("nested deeper")) << why;
}

TEST (LatencyDatabaseParsing, SkipsIncompleteEntries)
{
    // Dropped are the entries without an id, with an empty name, or with no usable latency map:
    // for EmptyMaps, lat is empty and minLat is an array. MinOnly shows that a minimum alone is
    // enough.
    const auto records = parse (document ({
        R"({"fmt":"VST3","mfr":"M","name":"NoUid","ver":"1","lat":{"0":1}})",
        R"({"fmt":"VST3","mfr":"M","name":"","uid":"2","ver":"1","lat":{"0":1}})",
        R"({"fmt":"VST3","mfr":"M","name":"NoMaps","uid":"3","ver":"1"})",
        R"({"fmt":"VST3","mfr":"M","name":"EmptyMaps","uid":"4","ver":"1","lat":{},"minLat":[1]})",
        R"({"fmt":"VST3","mfr":"M","name":"MinOnly","uid":"5","ver":"1","minLat":{"0":0}})",
        R"({"name":"Bare","uid":"6","lat":{"48000":10,"abc":3,"48000":11}})",
        R"({"fmt":"VST3","mfr":"M","name":"Dup","uid":"7","ver":"1","lat":{"0":1}})",
        R"({"fmt":"vst3","mfr":"m","name":"DUP","uid":"7","ver":"1","lat":{"0":2}})",
        R"({"name":"Huge","uid":"8","lat":{"44100":64,"48000":1e300,"96000":-1e300,"0":2.9}})",
    }));

    // Nine entries leave four records: MinOnly, Bare, Huge, and one for Dup and DUP, whose keys
    // are equal once lower-cased.
    EXPECT_EQ (records.size(), 4u);
    // Missing format, manufacturer and version become empty parts of the key, hence the bare
    // separators.
    ASSERT_EQ (records.count ("||huge|8|"), 1u);
    // The fraction is cut off, so 2.9 becomes 2, while 1e300 and -1e300 are left out without
    // costing the record its other values.
    EXPECT_EQ (records.at ("||huge|8|").lat, (std::map<int, int> { { 0, 2 }, { 44100, 64 } }))
        << "values beyond the int range are no sample counts";
    EXPECT_EQ (records.count ("vst3|m|minonly|5|1"), 1u);
    ASSERT_EQ (records.count ("||bare|6|"), 1u);
    // The rate "abc" is not a number and ends up as 0, giving the any-rate value 3. Of the two
    // 48000 members the later one, 11, is kept.
    EXPECT_EQ (records.at ("||bare|6|").lat, (std::map<int, int> { { 0, 3 }, { 48000, 11 } }));
    EXPECT_EQ (records.at ("vst3|m|dup|7|1").lat.at (0), 2) << "a later entry with the same key wins";
}

//==============================================================================
TEST_F (LatencyUserFile, IsWrittenInItsExactForm)
{
    LatencyDatabase db;
    // Zed is stored first but expected last, because the document follows the order of the keys:
    // vst3|a|alpha, vst3|a|beta, vst3|b.
    db.setUser (plugin ("VST3", "B \"Quoted\" Mfr", "Zed", 0x10), 64, 48000);
    db.setUser (plugin ("VST3", "A", "Alpha", 0x20, "2"), 0, 0);
    db.setUserMin (plugin ("VST3", "A", "Alpha", 0x20, "2"), 0, "Lookahead = Off", 48000);
    db.setUserMin (plugin ("VST3", "A", "Beta", 0x30, "2"), -1, "", 0);
    ASSERT_EQ (db.saveUserToFileIfDirty (file()), LatencyDatabase::saved);

    // Lines end in \r\n. An empty lat is still written, as Beta shows, but an empty minLat or
    // minVia is left out, as with Zed and Beta. A change to the writer that alters any of this
    // breaks the comparison.
    const juce::String expected = juce::String ("{\r\n"
                                                "  \"schema\": 1,\r\n"
                                                "  \"generator\": \"KO Stagebay ")
        + JUCE_APPLICATION_VERSION_STRING
        + "\",\r\n"
          "  \"entries\": [\r\n"
          "  "
          "{\"fmt\":\"VST3\",\"mfr\":\"A\",\"name\":\"Alpha\",\"uid\":\"20\",\"ver\":\"2\",\"lat\":{\"0\":0},"
          "\"minLat\":{\"48000\":0},\"minVia\":\"Lookahead = Off\"},\r\n"
          "  "
          "{\"fmt\":\"VST3\",\"mfr\":\"A\",\"name\":\"Beta\",\"uid\":\"30\",\"ver\":\"2\",\"lat\":{},\"minLat\":{\"0\":"
          "-1}},\r\n"
          "  {\"fmt\":\"VST3\",\"mfr\":\"B \\\"Quoted\\\" "
          "Mfr\",\"name\":\"Zed\",\"uid\":\"10\",\"ver\":\"1.0\",\"lat\":{\"48000\":64}}\r\n"
          "  ]\r\n"
          "}\r\n";
    EXPECT_EQ (file().loadFileAsString(), expected);
    EXPECT_FALSE (temp().exists());
}

TEST_F (LatencyUserFile, RoundTripsEveryRecord)
{
    LatencyDatabase first;
    first.setUser (plugin ("VST3", "M", "Plain", 1), 480, 48000);
    first.setUser (plugin ("VST3", "M", "Plain", 1), 960, 96000);
    // The literals are split because a hex escape swallows every hex digit after it: \xb6 followed
    // directly by d would be read as one number. Together with the quotes, tab and backslash, the
    // text tests both UTF-8 and JSON escaping, and the id -1 tests the unsigned form.
    first.setUser (plugin ("VST3",
                           juce::String (juce::CharPointer_UTF8 ("\xc3\x9cn\xc3\xaf \\ c\xc3\xb6"
                                                                 "d\xc3\xa9")),
                           juce::String (juce::CharPointer_UTF8 ("N\xc3\xa4"
                                                                 "m\xc3\xa9\t\"x\" \xf0\x9f\x8e\xb8")),
                           -1, "1.0 beta"),
                   -2, 0);
    // With uniqueId 0 the record must carry the deprecated id as its uid text, or the reloaded key
    // would differ.
    first.setUserMin (plugin ("VST3", "M", "Min", 0, "3", 0x1A2B), 0, "Quality = \"Live\"", 44100);
    first.setUser (auMono, 32, 0);
    ASSERT_EQ (first.saveUserToFileIfDirty (file()), LatencyDatabase::saved);

    LatencyDatabase second;
    ASSERT_TRUE (second.loadUserFromFile (file()));
    const auto a = first.getUserRecords();
    const auto b = second.getUserRecords();
    ASSERT_EQ (a.size(), b.size());

    for (const auto& [key, r] : a)
    {
        ASSERT_EQ (b.count (key), 1u) << key;
        const auto& s = b.at (key);
        // std::tie compares all eight fields at once. A field added to the record has to be added
        // on both sides here, or its loss in a file would go unnoticed.
        EXPECT_EQ (std::tie (r.fmt, r.mfr, r.name, r.uid, r.ver, r.lat, r.minLat, r.minVia),
                   std::tie (s.fmt, s.mfr, s.name, s.uid, s.ver, s.lat, s.minLat, s.minVia))
            << key;
    }

    EXPECT_FALSE (second.isUserDirty());
    EXPECT_EQ (second.buildUserDocument(), file().loadFileAsString()) << "loading and saving again changes nothing";
}

TEST_F (LatencyUserFile, ReplacesTheOldFileOnlyAfterACompleteWrite)
{
    const auto d = plugin ("VST3", "M", "P", 7);
    LatencyDatabase db;
    db.setUser (d, 100, 0);
    ASSERT_EQ (db.saveUserToFileIfDirty (file()), LatencyDatabase::saved);
    const auto before = file().loadFileAsString();

    // Something in the way of the temporary file: the write fails, the file on disk
    // stays as it was and the change waits for the next save.
    ASSERT_TRUE (temp().getChildFile ("blocker").create().wasOk());
    db.setUser (d, 200, 0);
    EXPECT_EQ (db.saveUserToFileIfDirty (file()), LatencyDatabase::writeFailed);
    EXPECT_EQ (file().loadFileAsString(), before);
    EXPECT_TRUE (db.isUserDirty());

    // With the obstacle gone, the same database saves 200 without another setUser, because the
    // failed attempt kept the dirty flag.
    ASSERT_TRUE (temp().deleteRecursively());
    EXPECT_EQ (db.saveUserToFileIfDirty (file()), LatencyDatabase::saved);
    EXPECT_FALSE (temp().exists());

    LatencyDatabase reread;
    ASSERT_TRUE (reread.loadUserFromFile (file()));
    EXPECT_EQ (reread.find (d), 200);

    // A folder that cannot be written into at all: same outcome.
    LatencyDatabase elsewhere;
    // The parent folder "missing" does not exist, and saving reports failure instead of creating
    // it.
    elsewhere.setUser (d, 1, 0);
    EXPECT_EQ (elsewhere.saveUserToFileIfDirty (home.root().getChildFile ("missing/latency-db.json")),
               LatencyDatabase::writeFailed);
    EXPECT_TRUE (elsewhere.isUserDirty());
}

TEST_F (LatencyUserFile, DamagedFileIsMovedAsideAndFactoryRecordsStillAnswer)
{
    const auto factoryPlugin = plugin ("VST3", "M", "Factory", 9);
    // Held as std::string so that length and bytes can be compared exactly, including the \xff\xfe
    // that is not valid UTF-8. The samples cover an empty file, a cut-off text, wrong outer shapes
    // and extreme nesting.
    const std::string damaged[] = {
        "", "{\"entries\": [ {\"name\": ", "[]", "{\"entries\": {}}", "\xff\xfe garbage", std::string (200000, '[')
    };

    for (const auto& text : damaged)
    {
        ko::test::LogCapture log;
        // Occupying the first name forces the move to .bad2, which is cleared so that each round
        // starts alike.
        bad().replaceWithText ("an older bad file");
        bad2().deleteFile();
        // An empty file must really exist for the first sample, since the write below is skipped
        // for it and a missing file would be treated differently.
        ASSERT_TRUE (file().create().wasOk());
        if (! text.empty())
            file().replaceWithData (text.data(), text.size());

        LatencyDatabase db;
        db.setFactoryRecords (
            parse (document ({ R"({"fmt":"VST3","mfr":"M","name":"Factory","uid":"9","ver":"1.0","lat":{"0":17}})" })));
        db.setUser (plugin ("VST3", "M", "Stale", 1), 5, 0);

        EXPECT_FALSE (db.loadUserFromFile (file()));
        EXPECT_FALSE (file().exists()) << text;
        juce::MemoryBlock moved;
        // Read as raw bytes, because decoding to a string could alter the invalid sequences being
        // compared.
        bad2().loadFileAsData (moved);
        EXPECT_EQ (std::string (static_cast<const char*> (moved.getData()), moved.getSize()), text);
        EXPECT_EQ (bad().loadFileAsString(), "an older bad file") << "an earlier copy is never written over";
        EXPECT_TRUE (log.contains (
            "[Latency] user database is unreadable - moved to latency-db.json.bad2; starting a fresh one"))
            << log.snapshot().joinIntoString ("\n");
        EXPECT_EQ (db.find (factoryPlugin), 17);

        // The next save with changes writes a fresh file.
        db.setUser (plugin ("VST3", "M", "New", 2), 3, 0);
        EXPECT_EQ (db.saveUserToFileIfDirty (file()), LatencyDatabase::saved);
        LatencyDatabase reread;
        EXPECT_TRUE (reread.loadUserFromFile (file()));
        // Clears the freshly saved file before the next sample is put in its place.
        file().deleteFile();
    }
}

TEST_F (LatencyUserFile, DamagedFileThatCannotBeMovedIsNamedInTheLogAndNeverWrittenOver)
{
    ko::test::LogCapture log;
    file().replaceWithText ("not json");
    // Every name a copy could take is in use.
    ASSERT_TRUE (bad().getChildFile ("occupied").create().wasOk());
    // Together with the plain .bad above, this takes the suffixes 2 to 999, so the search for a
    // free name runs out.
    for (int n = 2; n < 1000; ++n)
        ASSERT_TRUE (home.root().getChildFile ("latency-db.json.bad" + juce::String (n)).create().wasOk());

    LatencyDatabase db;
    EXPECT_FALSE (db.loadUserFromFile (file()));
    EXPECT_TRUE (log.contains ("[Latency] user database is unreadable - COULD NOT move it aside: "
                               + file().getFullPathName() + "; starting a fresh one"));
    EXPECT_EQ (db.getNumUserRecords(), 0);

    // The damaged file is all there is of the user's records: saves leave it as it is.
    db.setUser (plugin ("VST3", "M", "P", 7), 64, 48000);
    // The folder is writable, so this failure comes from the earlier load: a database that could
    // not set its damaged file aside refuses to replace it.
    EXPECT_EQ (db.saveUserToFileIfDirty (file()), LatencyDatabase::writeFailed);
    EXPECT_EQ (file().loadFileAsString(), "not json");
    EXPECT_TRUE (db.isUserDirty());
    EXPECT_FALSE (temp().exists());
}

TEST_F (LatencyUserFile, MissingFileIsNoErrorAndAFolderInItsPlaceIsSetAside)
{
    {
        ko::test::LogCapture log;
        LatencyDatabase db;
        EXPECT_FALSE (db.loadUserFromFile (file()));
        // The same false is returned as for a damaged file; the silent log is what tells the two
        // cases apart.
        EXPECT_TRUE (log.lines.isEmpty()) << "a first run has no file yet";
    }

    ko::test::LogCapture log;
    ASSERT_TRUE (file().createDirectory().wasOk());
    // A file inside the folder makes it possible to check below that the folder was moved with its
    // contents and not deleted.
    ASSERT_TRUE (file().getChildFile ("inside").replaceWithText ("kept"));
    LatencyDatabase db;
    EXPECT_FALSE (db.loadUserFromFile (file()));
    EXPECT_FALSE (file().exists());
    EXPECT_EQ (bad().getChildFile ("inside").loadFileAsString(), "kept");
    EXPECT_TRUE (log.contains ("[Latency] " + file().getFullPathName() + " is not a regular file"))
        << log.snapshot().joinIntoString ("\n");
    EXPECT_TRUE (log.contains ("[Latency] user database is unreadable - moved to latency-db.json.bad; starting a fresh one"));

    db.setUser (plugin ("VST3", "M", "P", 7), 64, 48000);
    // Moving the folder away has freed the path, so the database can be written there as usual.
    EXPECT_EQ (db.saveUserToFileIfDirty (file()), LatencyDatabase::saved);
}

TEST_F (LatencyUserFile, AStartReadsAValidFileOnlyUpToTheBound)
{
    // Valid documents, each record a different plugin, as large as the bound allows and
    // just larger.
    const auto documentOfSize = [] (juce::int64 atLeast)
    {
        // Entries are added until the text comes within 128 bytes of the requested size. One entry
        // is shorter than that, so the result lands slightly below the request. The margins of
        // 1024 absorb this: a request of the bound plus 1024 still gives a text beyond the bound.
        std::string text ("{\"schema\":1,\"generator\":\"test\",\"entries\":[");
        for (int i = 0; (juce::int64) text.size() < atLeast - 128; ++i)
            text += (i > 0 ? "," : "") + std::string ("{\"fmt\":\"VST3\",\"mfr\":\"M\",\"name\":\"P")
                  + std::to_string (i) + "\",\"uid\":\"" + std::to_string (i + 1) + "\",\"ver\":\"1.0\",\"lat\":{\"48000\":64}}";
        return text + "]}";
    };

    const auto inside = documentOfSize (LatencyDatabase::maxUserFileBytes - 1024);
    ASSERT_TRUE (file().replaceWithData (inside.data(), inside.size()));
    LatencyDatabase db;
    EXPECT_TRUE (db.loadUserFromFile (file()));
    EXPECT_GT (db.getNumUserRecords(), 20000);

    // Just beyond the bound, and as large as a database that took a start to 384 MB.
    for (const juce::int64 size : { LatencyDatabase::maxUserFileBytes + 1024, (juce::int64) 27 * 1000 * 1000 })
    {
        ko::test::LogCapture log;
        // Frees the plain .bad name, so that the second round is moved there too and not to .bad2.
        bad().deleteFile();
        const auto beyond = documentOfSize (size);
        ASSERT_TRUE (file().replaceWithData (beyond.data(), beyond.size()));
        LatencyDatabase bounded;
        EXPECT_FALSE (bounded.loadUserFromFile (file())) << size;
        EXPECT_EQ (bounded.getNumUserRecords(), 0);
        juce::MemoryBlock kept;
        ASSERT_TRUE (bad().loadFileAsData (kept));
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text, as
        // EXPECT_EQ would.
        EXPECT_TRUE (std::string (static_cast<const char*> (kept.getData()), kept.getSize()) == beyond)
            << "set aside byte for byte";
        EXPECT_TRUE (log.contains ("[Latency] user database is unreadable - moved to latency-db.json.bad"))
            << log.snapshot().joinIntoString ("\n");
    }
}

TEST_F (LatencyUserFile, SuppressedWritesLeaveTheFilesAlone)
{
    // Ties the process-wide flag to a scope. If it stayed set, saves in later tests of the same
    // process would report nothingToSave.
    struct Suppress
    {
        Suppress() { ko::gSettingsWritesSuppressed = true; }
        ~Suppress() { ko::gSettingsWritesSuppressed = false; }
    };

    const auto d = plugin ("VST3", "M", "P", 7);
    LatencyDatabase db;
    db.setUser (d, 64, 48000);
    file().replaceWithText ("not json");

    {
        const Suppress suppress;
        ko::test::LogCapture log;
        // A change is pending, yet the result is nothingToSave and not writeFailed, so suppressed
        // writes do not look like a disk error to the caller.
        EXPECT_EQ (db.saveUserToFileIfDirty (file()), LatencyDatabase::nothingToSave);
        // The load still fails and logs the damage, but the usual move aside is itself a write and
        // is left out.
        EXPECT_FALSE (db.loadUserFromFile (file()));
        EXPECT_EQ (file().loadFileAsString(), "not json");
        EXPECT_FALSE (bad().exists());
        EXPECT_FALSE (temp().exists());
        EXPECT_TRUE (log.contains ("[Latency] user database is unreadable"));
    }

    db.setUser (d, 64, 48000);
    EXPECT_TRUE (db.isUserDirty()) << "the measurement waits for a process that may write";
    EXPECT_EQ (db.saveUserToFileIfDirty (file()), LatencyDatabase::saved);
}

//==============================================================================
TEST (LatencyDatabaseThreads, LookupsAndUpdatesFromSeveralThreads)
{
    // The plugin lists look up twins while measuring threads store results: the
    // cross-format index must never be read while it is rebuilt.
    LatencyDatabase db;
    db.setFactoryRecords (parse (document (
        { R"({"fmt":"VST3","mfr":"Waves","name":"C1 comp Mono","uid":"56535431","ver":"14.0","lat":{"0":64}})" })));

    // Worker threads only set this flag; the check is made once on the main thread after they have
    // ended. It is atomic because several threads may set it at the same time.
    std::atomic<bool> wrongAnswer { false };
    std::vector<std::thread> threads;

    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back (
            [&, t]
            {
                for (int i = 0; i < 500; ++i)
                {
                    // The thread number in the name keeps the threads' records apart, so no thread
                    // erases what another has just stored.
                    db.setUser (plugin ("VST3", "M", "P" + juce::String (t), i), i, 48000);
                    // The borrowed 64 must hold throughout, as the records being added have
                    // another manufacturer and are no twins of this Audio Unit.
                    const int v = db.find (auMono);
                    if (v != 64)
                        wrongAnswer = true;
                    db.findMinVia (auMono);
                    // Removes the record of the previous round. In the first round the id is -1,
                    // which was never stored, so the call finds nothing.
                    db.eraseUser (plugin ("VST3", "M", "P" + juce::String (t), i - 1));
                }
            });
    }

    // All threads have to be joined before the flag and the record count are final; destroying a
    // joinable std::thread would also end the process.
    for (auto& t : threads)
        t.join();

    EXPECT_FALSE (wrongAnswer);
    // Each of the four threads leaves just its last record, the one with id 499.
    EXPECT_EQ (db.getNumUserRecords(), 4);
}
