#include <gtest/gtest.h>

#include "Catalogue/CatalogueFixture.h"
#include "Scanning/PreflightValidation.h"
#include "Scanning/ScanChildren.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "Support/PluginPaths.h"
#include "Support/ThreadRefusal.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace
{
namespace fx = ko::test::fixtures;
using Verdict = ko::PluginScanManager::PreflightVerdict;

struct Completion
{
    bool passed = false;
    juce::String message;
};

// Validation probes run by a catalogue manager whose probe child is the given executable,
// with the pipe folders in a temporary folder of the test's own.
class Preflight : public ko::test::CatalogueFixture
{
protected:
    ko::PluginScanManager& startManager (const juce::File& child = ko::test::hostExecutable())
    {
        auto& m = start();
        m.scannerChildExecutable = child;
        return m;
    }

    static juce::PluginDescription pluginAt (const juce::File& bundle, const juce::String& name = "Plugin")
    {
        return ko::test::makePlugin (name, bundle.getFullPathName(), 7);
    }

    // One probe, run to its completion on the message loop.
    static std::optional<Completion> probe (ko::PluginScanManager& m, const juce::PluginDescription& d,
                                            int timeoutMs = 8000)
    {
        std::optional<Completion> done;
        m.probePluginAsync (
            d,
            [&] (bool ok, const juce::String& message) {
                done = Completion { ok, message };
            },
            timeoutMs);
        ko::test::pumpUntil ([&] { return done.has_value(); }, timeoutMs + 10000);
        return done;
    }

    static bool noChildLeft()
    {
        return ko::test::waitUntil ([] { return ko::test::childrenOfThisProcess().empty(); }, 5000);
    }

    static juce::String noteOf (ko::PluginScanManager& m, const juce::PluginDescription& d)
    {
        const std::lock_guard<std::mutex> lock (m.preflightMutex);
        const auto found = m.preflightVerdicts.find (d.createIdentifierString().toStdString());
        return found != m.preflightVerdicts.end() ? juce::String (found->second.note) : juce::String ("<none>");
    }

    ko::test::ScopedTempDir tmp;
};

// Run in this order on one manager, so that each probe also shows what the previous one
// left of the probe child: kept after an answer, replaced after a crash or a time-out.
TEST_F (Preflight, ProbesRecordWhatTheChildShowsAndKeepOrReplaceIt)
{
    struct Case
    {
        juce::File bundle;
        int timeoutMs;
        bool passed;
        juce::String message; // the completion's, and the note
        Verdict verdict;
        bool childKept;
    };
    const Case cases[] = {
        { ko::test::fixturePlugin (fx::gain), 8000, true, {}, Verdict::Ok, true },
        { ko::test::fixturePlugin (fx::crashInConstructor), 8000, false, "subprocess died during plugin instantiation",
          Verdict::Failed, false },
        // The child's own refusal: nothing to build in a file that does not exist.
        { home.root().getChildFile ("Missing.vst3"), 8000, false, "no descriptions", Verdict::Failed, true },
        { ko::test::fixturePlugin (fx::hangInConstructor), 1500, false,
          "subprocess timed out (plugin probably crashed during init)", Verdict::Failed, false },
        { ko::test::fixturePlugin (fx::gain), 8000, true, {}, Verdict::Ok, true },
    };

    ko::test::LogCapture log;
    auto& m = startManager();
    m.setProbeConfigProvider ([] { return ko::PluginScanManager::ProbeConfig { 44100.0, 128 }; });

    std::vector<int> childBefore;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bundle.getFileName());
        const auto d = pluginAt (c.bundle, c.bundle.getFileNameWithoutExtension());
        const auto done = probe (m, d, c.timeoutMs);
        ASSERT_TRUE (done.has_value());
        EXPECT_EQ (done->passed, c.passed);
        EXPECT_EQ (done->message, c.message);
        EXPECT_EQ (m.getPreflightVerdict (d), c.verdict);
        EXPECT_EQ (noteOf (m, d), c.message);
        EXPECT_TRUE (log.contains (c.passed ? "[Preflight] '" + d.name + "' PASSED (44100 Hz / 128)"
                                            : "[Preflight] '" + d.name + "' FAILED validation: " + c.message));

        if (c.childKept)
        {
            const auto children = ko::test::childrenOfThisProcess();
            EXPECT_EQ (children.size(), 1u);
            // A child that answered serves the next probe too.
            if (! childBefore.empty())
            {
                EXPECT_EQ (children, childBefore);
            }
            childBefore = children;
        }
        else
        {
            EXPECT_TRUE (noChildLeft()) << "a crashed or hung probe child is left";
            childBefore.clear();
        }
    }

    stop();
    EXPECT_TRUE (noChildLeft());
    EXPECT_TRUE (tmp.leftovers().isEmpty()) << "a pipe file is left";
}

TEST_F (Preflight, RepliesThatAreNoProbeOutcomeFailButKeepTheChild)
{
    auto& m = startManager (juce::File (KO_TEST_FAKE_SCANNER));

    // "ok" answers with a plugin list, "garbage" with text that is not XML.
    std::vector<int> firstChild;
    for (const auto* name : { "ok.vst3", "garbage.vst3" })
    {
        SCOPED_TRACE (name);
        const auto d = pluginAt (home.root().getChildFile (name));
        const auto done = probe (m, d);
        ASSERT_TRUE (done.has_value());
        EXPECT_FALSE (done->passed);
        EXPECT_EQ (done->message, "malformed probe response");
        EXPECT_EQ (m.getPreflightVerdict (d), Verdict::Failed);

        const auto children = ko::test::childrenOfThisProcess();
        EXPECT_EQ (children.size(), 1u);
        if (! firstChild.empty())
        {
            EXPECT_EQ (children, firstChild);
        }
        firstChild = children;
    }
}

TEST_F (Preflight, AChildThatNeverStartsFailsTheProbeAndLeavesNothing)
{
    auto& m = startManager (home.root().getChildFile ("no-such-scanner"));
    const auto d = pluginAt (ko::test::fixturePlugin (fx::gain));

    const auto done = probe (m, d);
    ASSERT_TRUE (done.has_value());
    EXPECT_FALSE (done->passed);
    EXPECT_EQ (done->message, "could not send to subprocess");
    EXPECT_EQ (m.getPreflightVerdict (d), Verdict::Failed);
    EXPECT_TRUE (noChildLeft());
    EXPECT_TRUE (tmp.leftovers().isEmpty()) << "a pipe file is left";
}

// A system out of threads refuses the validation at once: no verdict, and nothing left in
// flight for a shutdown to wait on.
TEST_F (Preflight, AProbeWithoutAThreadFailsAtOnceAndLeavesNothingInFlight)
{
    auto& m = startManager();
    const auto d = pluginAt (ko::test::fixturePlugin (fx::gain), "Gain");
    auto* messages = juce::MessageManager::getInstance();

    ko::test::LogCapture log;
    std::optional<Completion> done;
    const auto refused = ko::test::runWhereThreadsCannotStart ([&] {
        // The probe is asked for on the message thread; this thread stands in for it.
        messages->setCurrentThreadAsMessageThread();
        m.probePluginAsync (
            d, [&] (bool ok, const juce::String& message) { done = Completion { ok, message }; }, 8000);
    });
    messages->setCurrentThreadAsMessageThread();
    if (! refused)
        GTEST_SKIP() << "the kernel takes no seccomp filter here";

    ASSERT_TRUE (ko::test::pumpUntil ([&] { return done.has_value(); }, 5000));
    EXPECT_FALSE (done->passed);
    EXPECT_EQ (done->message, "no thread for the probe");
    EXPECT_EQ (m.getPreflightVerdict (d), Verdict::None);
    EXPECT_EQ (m.preflightProbes->inFlight.load(), 0);
    EXPECT_TRUE (log.contains ("[Preflight] 'Gain' not validated - no thread for the probe ("));
}

// Without a provider the probe asks for nothing in particular, and says so.
TEST_F (Preflight, WithoutAProviderTheLogShowsZeros)
{
    ko::test::LogCapture log;
    auto& m = startManager();
    const auto done = probe (m, pluginAt (ko::test::fixturePlugin (fx::gain), "Gain"));
    ASSERT_TRUE (done.has_value());
    EXPECT_TRUE (done->passed);
    EXPECT_TRUE (log.contains ("[Preflight] 'Gain' PASSED (0 Hz / 0)"));
}

TEST_F (Preflight, APassHoldsForTheUnchangedFileAcrossRestarts)
{
    // A copy of the gain fixture whose binary the test may touch.
    const auto bundle = home.root().getChildFile ("plugins/KOFixtureGain.vst3");
    ASSERT_TRUE (bundle.getParentDirectory().createDirectory());
    ASSERT_TRUE (ko::test::fixturePlugin (fx::gain).copyDirectoryTo (bundle));
    const auto binary = bundle.getChildFile ("Contents/x86_64-linux/KOFixtureGain.so");
    ASSERT_TRUE (binary.existsAsFile());

    const auto gain = pluginAt (bundle, "Gain");
    const auto crasher = pluginAt (home.root().getChildFile ("Crasher.vst3"), "Crasher");
    const auto untested = pluginAt (home.root().getChildFile ("Untested.vst3"), "Untested");

    auto& m = startManager();
    m.setPreflightVerdict (crasher, Verdict::Failed, "it crashed");
    m.setPreflightVerdict (untested, Verdict::None, {});
    const auto done = probe (m, gain);
    ASSERT_TRUE (done.has_value());
    ASSERT_TRUE (done->passed);

    // The probe itself saved both values, the untested plugin left out.
    {
        juce::PropertiesFile onDisk (home.settingsFile(), {});
        const auto cache = onDisk.getXmlValue ("preflightValidatedCache");
        const auto verdicts = onDisk.getXmlValue ("preflightVerdicts");
        ASSERT_NE (cache, nullptr);
        ASSERT_NE (verdicts, nullptr);
        EXPECT_EQ (cache->getNumChildElements(), 1);
        EXPECT_EQ (verdicts->getNumChildElements(), 2);
    }

    auto* restarted = &restart();
    EXPECT_EQ (restarted->getPreflightVerdict (gain), Verdict::Ok);
    EXPECT_EQ (restarted->getPreflightVerdict (crasher), Verdict::Failed);
    EXPECT_EQ (noteOf (*restarted, crasher), "it crashed");
    EXPECT_EQ (restarted->getPreflightVerdict (untested), Verdict::None);

    // Same size, new modification time: the pass no longer counts.
    ASSERT_TRUE (binary.setLastModificationTime (binary.getLastModificationTime() + juce::RelativeTime::seconds (5)));
    EXPECT_EQ (restarted->getPreflightVerdict (gain), Verdict::None);
    EXPECT_EQ (restarted->getPreflightVerdict (crasher), Verdict::Failed) << "only a pass depends on the file";

    // Forgetting is saved as well.
    restarted->clearPreflightVerdicts ({ crasher });
    restarted = &restart();
    EXPECT_EQ (restarted->getPreflightVerdict (crasher), Verdict::None);
}

TEST_F (Preflight, AWavesShellIsSkippedWithoutAChild)
{
    auto& m = startManager();
    const auto shell = pluginAt (juce::File ("/opt/Waves/WaveShell1-VST3 14.0.vst3"), "C1 comp");

    std::optional<Completion> done;
    m.probePluginAsync (
        shell,
        [&] (bool ok, const juce::String& message) {
            done = Completion { ok, message };
        },
        8000);
    EXPECT_FALSE (done.has_value()) << "the completion is posted, not called from within";
    EXPECT_TRUE (ko::test::childrenOfThisProcess().empty());

    ASSERT_TRUE (ko::test::pumpUntil ([&] { return done.has_value(); }, 5000));
    EXPECT_TRUE (done->passed);
    EXPECT_EQ (done->message, "");
    EXPECT_EQ (m.getPreflightVerdict (shell), Verdict::Skipped);
    EXPECT_EQ (noteOf (m, shell), "Waves: no se puede validar fuera del host");
    EXPECT_TRUE (ko::test::childrenOfThisProcess().empty());
}

// Three probes of a hanging plugin would hold the probe lock for 8 s each; quitting must
// neither wait for them nor leave them a destroyed manager.
TEST_F (Preflight, QuittingWithThreeProbesPendingEndsThemAndLeavesNothing)
{
    auto& m = startManager();
    const auto hang = pluginAt (ko::test::fixturePlugin (fx::hangInConstructor), "Hang");

    std::vector<Completion> done;
    for (int i = 0; i < 3; ++i)
        m.probePluginAsync (
            hang,
            [&] (bool ok, const juce::String& message) {
                done.push_back ({ ok, message });
            },
            8000);

    // The first probe is talking to its child.
    ASSERT_TRUE (ko::test::waitUntil ([] { return ! ko::test::childrenOfThisProcess().empty(); }, 5000));
    juce::Thread::sleep (300);

    const auto quitStart = juce::Time::getMillisecondCounter();
    stop();
    EXPECT_LT (juce::Time::getMillisecondCounter() - quitStart, 8000u) << "quitting waited for a probe";

    ASSERT_TRUE (ko::test::pumpUntil ([&] { return done.size() == 3; }, 10000));
    for (const auto& c : done)
    {
        EXPECT_FALSE (c.passed);
        EXPECT_EQ (c.message, "host shutting down");
    }
    EXPECT_TRUE (noChildLeft());
    EXPECT_TRUE (tmp.leftovers().isEmpty()) << "a pipe file is left";

    // A probe cut short says nothing about the plugin.
    openSettings();
    EXPECT_EQ (start().getPreflightVerdict (hang), Verdict::None);
}
} // namespace
