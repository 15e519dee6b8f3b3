/*
 * Compares the latency document compiled into the binary with latencies read from plugins loaded
 * on the spot. Measurements are taken once and shared: the first test checks them against a
 * database filled from the resource and, on a difference, turns the same measurements into a new
 * document. The second test needs no plugins, since it parses the resource text and writes it out
 * again with the same documentFor call. The last one pins down the lookup answers for one plugin
 * before and after the resource is loaded.
 */
#include <gtest/gtest.h>

#include "Catalogue/LatencyDatabase.h"
#include "KoResources.h"
#include "Support/PluginPaths.h"
#include "VstLoader.h"

// The factory latency document lists what the zam-plugins VST3s report at 48000 Hz.
// These tests measure them again, so a changed package (or a hand-edited document)
// shows up; on a mismatch the document the plugins call for is written into the build
// folder, ready to replace Resources/latency-db-factory.json.

namespace
{
constexpr int factoryRate = 48000;
constexpr int factoryBlock = 256;
const char* const factoryGenerator = "KO Stagebay 1.0.96 (factory)";

struct Measured
{
    juce::PluginDescription description;
    int latency = -1;
};

const std::vector<Measured>& measuredZamPlugins()
{
    // The static is filled on the first call and reused afterwards, so loading the plugins is paid
    // for once per process and the comparison and the generated document see identical numbers.
    static const std::vector<Measured> measured = []
    {
        std::vector<Measured> result;

        auto bundles = ko::test::zamPluginFolder().findChildFiles (juce::File::findDirectories, false, "*.vst3");
        // Directory listings come in no guaranteed order; sorting keeps the sequence of loads and
        // failure messages the same between runs.
        bundles.sort();

        for (const auto& bundle : bundles)
        {
            for (const auto& description : ko::test::describeVst3 (bundle))
            {
                auto loaded = ko::test::loadVst3 (description, factoryRate, factoryBlock);
                // A plugin that does not load adds no entry, so it surfaces as a wrong count in
                // the size check instead of as a latency of -1.
                if (loaded.instance == nullptr)
                    continue;

                // The latency is read between prepareToPlay and releaseResources because a plugin
                // may settle it only once it knows the rate and block size.
                loaded.instance->prepareToPlay (factoryRate, factoryBlock);
                result.push_back ({ description, loaded.instance->getLatencySamples() });
                loaded.instance->releaseResources();
            }
        }

        return result;
    }();

    return measured;
}

juce::String generatedDocument()
{
    // Going through user records gives documentFor the RecordMap it takes, with each latency
    // stored under the 48000 key.
    ko::LatencyDatabase measuredDb;
    for (const auto& m : measuredZamPlugins())
        measuredDb.setUser (m.description, m.latency, factoryRate);

    return ko::LatencyDatabase::documentFor (measuredDb.getUserRecords(), factoryGenerator);
}

juce::String compiledDocument()
{
    return juce::String (juce::CharPointer_UTF8 (KoResources::latencydbfactory_json),
                         (size_t) KoResources::latencydbfactory_jsonSize);
}
} // namespace

TEST (FactoryLatencyDocument, MatchesWhatTheZamPluginsReport)
{
    const auto& measured = measuredZamPlugins();
    ASSERT_EQ (measured.size(), 17u) << "expected the 17 zam-plugins VST3s in /usr/lib/vst3";

    ko::LatencyDatabase db;
    db.loadFactoryFromBinaryData();

    // A failed EXPECT does not stop the test or hand back a result, so this flag collects the
    // outcome that decides whether a document gets written.
    bool allMatch = (size_t) db.getNumFactoryRecords() == measured.size();
    EXPECT_EQ ((size_t) db.getNumFactoryRecords(), measured.size())
        << "the document holds entries no plugin here confirms";

    for (const auto& m : measured)
    {
        const int recorded = db.find (m.description);
        EXPECT_EQ (recorded, m.latency) << m.description.name;
        allMatch = allMatch && recorded == m.latency;
    }

    if (! allMatch)
    {
        const auto out = ko::test::buildFolder().getChildFile ("latency-db-factory.generated.json");
        out.replaceWithText (generatedDocument());
        ADD_FAILURE() << "the measured document is in " << out.getFullPathName();
    }
}

TEST (FactoryLatencyDocument, IsTheCanonicalTextOfItsRecords)
{
    // Byte-equal to what the generator writes: no hand edits, no duplicate keys,
    // and the generator text the catalogue expects.
    const auto json = compiledDocument();
    EXPECT_EQ (juce::JSON::parse (json)["generator"].toString(), factoryGenerator);
    EXPECT_EQ ((int) juce::JSON::parse (json)["schema"], 1);

    // Parsing into a map and writing it again drops duplicate keys and normalises order and
    // spacing, so such differences in the resource show up as unequal text.
    ko::LatencyDatabase::RecordMap records;
    ASSERT_TRUE (ko::LatencyDatabase::parseInto (json, records));
    EXPECT_EQ (ko::LatencyDatabase::documentFor (records, factoryGenerator), json);

    for (const auto& [key, r] : records)
    {
        EXPECT_EQ (r.fmt, "VST3") << key;
        // This has to be an ASSERT: the next line dereferences begin(), which is invalid on an
        // empty map.
        ASSERT_EQ (r.lat.size(), 1u) << key;
        EXPECT_EQ (r.lat.begin()->first, factoryRate) << key;
    }
}

TEST (FactoryLatencyDocument, KnowsZaMaximX2Lookahead)
{
    const auto types = ko::test::describeVst3 (ko::test::zamPlugin ("ZaMaximX2"));
    ASSERT_EQ (types.size(), 1);

    ko::LatencyDatabase db;
    // The -1 from an empty database shows that the 480 below comes from the compiled-in document.
    EXPECT_EQ (db.find (types[0]), -1);
    db.loadFactoryFromBinaryData();
    EXPECT_EQ (db.find (types[0]), 480);
    EXPECT_EQ (db.find (types[0], 96000), 480) << "the rate asked for does not change the answer";
    EXPECT_EQ (db.findMin (types[0]), -1);
}
