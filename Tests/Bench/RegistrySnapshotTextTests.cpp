/*
 * Checks the text form of a resource snapshot and the CRC-32 fingerprint taken from its readings.
 * Most tests start from a fixed header or from two hand-made readings and compare exact text,
 * which shows where the two forms differ: the text sorts by id and escapes its values, while the
 * fingerprint rows keep stored order and raw values. A table test covers the enumeration names
 * both forms use. The last test writes settings, reads a snapshot of the host and checks its
 * structure only, since the values differ between machines.
 */
#include <gtest/gtest.h>

#include "Bench/RegistrySnapshotText.h"
#include "Foundation/SettingsOptions.h"
#include "Support/HomeTest.h"

#include <functional>

namespace ko
{
namespace
{
namespace rr = ResourceRegistry;

// The text for headerOnly(), field by field, so the two must change together. The "@cpu " line
// keeps its blank after the key because headerOnly() gives it no value. The same text is the
// expected prefix once readings follow.
const char* const emptyHeader = "KOSB-RESOURCE-SNAPSHOT v1\n"
                                "@host 1.1.1\n"
                                "@platform linux\n"
                                "@machine rig\n"
                                "@cpu \n"
                                "@logicalCores 8\n"
                                "@capturedAtUtc 2026-01-02T03:04:05.006Z\n"
                                "@hostProcessAlive true\n";

rr::Snapshot headerOnly()
{
    rr::Snapshot s;
    s.host = "1.1.1";
    s.platform = "linux";
    s.machine = "rig";
    s.logicalCores = 8;
    s.capturedAtUtc = "2026-01-02T03:04:05.006Z";
    s.hostProcessAlive = true;
    return s;
}

// Stored out of id order. The first has no preference (its default is "false") and a
// live status outside the known ones; the second carries every character that needs
// escaping and is divergent.
rr::Snapshot twoReadings()
{
    auto s = headerOnly();

    rr::Reading b;
    b.id = "reserve_ui_core";
    // The cast stores a number no named status has; both the text and the fingerprint rows must
    // show it as "unavailable".
    b.liveStatus = (rr::LiveStatus) 7;
    b.live = "x";
    b.liveDetail = "d";

    rr::Reading a;
    a.id = "a_row";
    a.prefPresent = true;
    a.pref = "p\nq";
    a.liveStatus = rr::LiveStatus::observed;
    a.live = "a\\b\n";
    a.liveDetail = "c\rd\te";
    a.availability = rr::Availability::notOnThisPlatform;
    a.divergent = true;
    a.divergence = "x\ny";

    // The order matters to the tests below: b comes before a although its id sorts later, and
    // index 1 is the divergent row with a preference.
    s.readings = { b, a };
    return s;
}

TEST (RegistrySnapshotText, EmptySnapshotIsTheHeaderAndFingerprintZero)
{
    const auto s = headerOnly();
    EXPECT_EQ (rr::serialise (s), emptyHeader);
    // Without readings there are no row bytes, and the CRC-32 of empty input is 0. The header
    // fields therefore do not enter the fingerprint.
    EXPECT_EQ (bench::registryFingerprint (s), 0u);
    EXPECT_EQ (bench::formatFingerprint (bench::registryFingerprint (s)), "0x00000000");
    // 0x1ab has three digits, so this shows the padding to eight and the lower-case letters.
    EXPECT_EQ (bench::formatFingerprint (0x1abu), "0x000001ab");
}

TEST (RegistrySnapshotText, ReadingsAreSortedEscapedAndDivergenceOnlyWhenDivergent)
{
    const auto s = twoReadings();
    const auto text = rr::serialise (s);

    // A backslash, line feed or carriage return in a value becomes a two-character escape, which
    // keeps each field on one line; the tab in liveDetail stays a real tab. A reading gives seven
    // lines, and a divergent one an eighth with its divergence text.
    EXPECT_EQ (text,
               juce::String (emptyHeader)
                   + "a_row.prefPresent = true\n"
                     "a_row.pref = p\\nq\n"
                     "a_row.liveStatus = observed\n"
                     "a_row.live = a\\\\b\\n\n"
                     "a_row.liveDetail = c\\rd\te\n"
                     "a_row.availability = not-on-this-platform\n"
                     "a_row.divergent = true\n"
                     "a_row.divergence = x\\ny\n"
                     "reserve_ui_core.prefPresent = false\n"
                     "reserve_ui_core.pref = \n"
                     "reserve_ui_core.liveStatus = unavailable\n"
                     "reserve_ui_core.live = x\n"
                     "reserve_ui_core.liveDetail = d\n"
                     "reserve_ui_core.availability = available\n"
                     "reserve_ui_core.divergent = false\n");

    // The text sorts a copy: the snapshot keeps its stored order.
    EXPECT_EQ (s.readings[0].id, "reserve_ui_core");
}

TEST (RegistrySnapshotText, FingerprintRowsKeepStoredOrderAndCarryTheDefault)
{
    const auto s = twoReadings();
    // Each row is id, preference flag, preference, status key, live value, availability key and
    // divergent flag, split by tabs. Values go in unescaped, so "p\nq" holds a real line break
    // here. The reading without a preference shows its default "false", where the text form leaves
    // pref empty.
    const juce::String rows = "reserve_ui_core\t0\tfalse\tunavailable\tx\tavailable\t0\n"
                              "a_row\t1\tp\nq\tobserved\ta\\b\n\tnot_on_this_platform\t1\n";
    EXPECT_EQ (bench::registryFingerprintRows (s), rows);
    // The CRC-32 of those bytes as zlib computes it.
    EXPECT_EQ (bench::registryFingerprint (s), 0x30d698c1u);

    // Swapping the readings leaves the sorted text alike but changes the order of the bytes that
    // are hashed.
    auto swapped = s;
    std::swap (swapped.readings[0], swapped.readings[1]);
    EXPECT_EQ (rr::serialise (swapped), rr::serialise (s));
    EXPECT_NE (bench::registryFingerprint (swapped), bench::registryFingerprint (s));
}

TEST (RegistrySnapshotText, FingerprintFollowsConfigurationNotProse)
{
    const auto base = bench::registryFingerprint (twoReadings());

    // One field is changed per case. The two prose fields, liveDetail and divergence, are not part
    // of the rows and must leave the fingerprint alone; a change in the other six must alter it.
    const struct
    {
        const char* what;
        std::function<void (rr::Reading&)> change;
        bool changesFingerprint;
    } cases[] = {
        { "live detail", [] (rr::Reading& r) { r.liveDetail = "other"; }, false },
        { "divergence text", [] (rr::Reading& r) { r.divergence = "other"; }, false },
        { "preference", [] (rr::Reading& r) { r.pref = "p"; }, true },
        { "preference flag", [] (rr::Reading& r) { r.prefPresent = false; }, true },
        { "live value", [] (rr::Reading& r) { r.live = "a"; }, true },
        { "live status", [] (rr::Reading& r) { r.liveStatus = rr::LiveStatus::requiresHostAlive; }, true },
        { "availability", [] (rr::Reading& r) { r.availability = rr::Availability::available; }, true },
        { "divergent flag", [] (rr::Reading& r) { r.divergent = false; }, true },
    };

    for (const auto& c : cases)
    {
        auto s = twoReadings();
        // Index 1 is "a_row", whose values differ from all the replacements. On the other reading,
        // setting prefPresent or divergent to false would change nothing and the case would fail.
        c.change (s.readings[1]);
        EXPECT_EQ (bench::registryFingerprint (s) != base, c.changesFingerprint) << c.what;
    }
}

TEST (RegistrySnapshotText, EnumerationVocabularies)
{
    // The text spelling has hyphens and goes into the serialised form; the key spelling has
    // underscores and goes into the fingerprint rows. Codes outside the range, above or below,
    // fall back to "unavailable".
    const struct
    {
        int code;
        const char* text;
        const char* key;
    } statuses[] = {
        { 0, "observed", "observed" },
        { 1, "unavailable", "unavailable" },
        { 2, "not-applicable", "not_applicable" },
        { 3, "requires-host-alive", "requires_host_alive" },
        { 7, "unavailable", "unavailable" },
        { -1, "unavailable", "unavailable" },
    };

    for (const auto& c : statuses)
    {
        EXPECT_EQ (rr::liveStatusText ((rr::LiveStatus) c.code), c.text) << c.code;
        EXPECT_EQ (rr::liveStatusKey ((rr::LiveStatus) c.code), c.key) << c.code;
    }

    // Unlike the statuses, an unknown availability code falls back to the first value,
    // "available".
    const struct
    {
        int code;
        const char* text;
        const char* key;
    } availabilities[] = {
        { 0, "available", "available" },
        { 1, "not-on-this-platform", "not_on_this_platform" },
        { 2, "not-applicable-here", "not_applicable_here" },
        { 5, "available", "available" },
    };

    for (const auto& c : availabilities)
    {
        EXPECT_EQ (rr::availabilityText ((rr::Availability) c.code), c.text) << c.code;
        EXPECT_EQ (rr::availabilityKey ((rr::Availability) c.code), c.key) << c.code;
    }
}

class RegistrySnapshotOfThisHost : public ko::test::HomeTest
{
};

TEST_F (RegistrySnapshotOfThisHost, EveryLineOfARealSnapshotIsOneField)
{
    juce::ApplicationProperties properties;
    properties.setStorageParameters (ko::settingsOptions());
    // These two entries contradict each other: pausing is off, yet two process ids are stored as
    // suspended. That yields at least one divergent reading, so the divergence counts below cannot
    // agree merely by both being zero.
    properties.getUserSettings()->setValue ("hardenPauseProcesses", false);
    properties.getUserSettings()->setValue ("harden.procs.suspendedPids", "812,913");

    const auto snapshot = rr::readSnapshot (properties, nullptr);
    const auto text = rr::serialise (snapshot);
    ASSERT_TRUE (text.startsWith ("KOSB-RESOURCE-SNAPSHOT v1\n@host ")) << text;
    ASSERT_TRUE (text.endsWith ("\n"));

    // The last line break is dropped first because fromLines would turn it into an extra empty
    // entry, which would fail the field check and the line count.
    auto lines = juce::StringArray::fromLines (text.dropLastCharacters (1));
    // The header takes eight lines, the version line and seven "@" lines, so more than eight means
    // at least one reading follows.
    ASSERT_GT (lines.size(), 8);
    int divergences = 0;

    for (int i = 8; i < lines.size(); ++i)
    {
        const auto& line = lines[i];
        EXPECT_TRUE (line.containsChar ('.') && line.contains (" = ")) << line;
        // The part before the first dot must be a known id. A line break left unescaped in a value
        // would produce a stray line that fails here or in the check above.
        EXPECT_NE (rr::findDescriptor (line.upToFirstOccurrenceOf (".", false, false)), nullptr) << line;

        if (line.contains (".divergence = "))
            ++divergences;
    }

    int divergent = 0;

    for (const auto& r : snapshot.readings)
        divergent += r.divergent ? 1 : 0;

    EXPECT_GE (divergent, 1); // the paused processes against the switched-off preference
    EXPECT_EQ (divergences, divergent);
    // Ten readings with one divergent among them would give 8 + 70 + 1 = 79 lines.
    EXPECT_EQ (lines.size(), 8 + 7 * (int) snapshot.readings.size() + divergent);
    EXPECT_NE (bench::registryFingerprint (snapshot), 0u);
}
} // namespace
} // namespace ko
