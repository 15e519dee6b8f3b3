#include <gtest/gtest.h>

#include "Platform/AudioUnitRegistry.h"
#include "Scanning/LatencyMeasurement.h"
#include "Scanning/PluginScannerCoordinator.h"
#include "Scanning/PluginScannerWorker.h"
#include "Scanning/ScanWindowContext.h"
#include "Scanning/ScannerProtocol.h"
#include "Support/PluginPaths.h"

#include <cstdlib>
#include <memory>
#include <vector>

// Last, for its macros: only the error handler is used.
#include <X11/Xlib.h>

namespace
{
using ko::ScannerProtocol;
using Kind = ScannerProtocol::Reply::Kind;

// Serves requests in this process through the worker's own request handling and keeps
// every reply it sends, as the host would receive them.
class ServedWorker
{
public:
    ServedWorker()
    {
        worker.setReplySink ([this] (const juce::MemoryBlock& message) { messages.push_back (message); });
    }

    std::vector<ScannerProtocol::Reply> serve (const ScannerProtocol::Request& request)
    {
        return serve (ScannerProtocol::writeRequest (request), request.fileOrIdentifier, request.formatName);
    }

    std::vector<ScannerProtocol::Reply> serve (const juce::MemoryBlock& request, const juce::String& file,
                                               const juce::String& format = "VST3")
    {
        messages.clear();
        worker.serveRequest (request);
        std::vector<ScannerProtocol::Reply> replies;
        for (const auto& m : messages)
            replies.push_back (ScannerProtocol::readReply (m, file, format));
        return replies;
    }

    ko::PluginScannerWorker worker;
    std::vector<juce::MemoryBlock> messages;
};

std::vector<Kind> kindsOf (const std::vector<ScannerProtocol::Reply>& replies)
{
    std::vector<Kind> kinds;
    for (const auto& r : replies)
        kinds.push_back (r.kind);
    return kinds;
}

juce::OwnedArray<juce::PluginDescription> frameworkScan (const juce::File& bundle)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundle.getFullPathName());
    return found;
}

juce::String pathOf (const juce::File& f)
{
    return f.getFullPathName();
}

// Replies of a real child to one request, until the expected number came, the child was
// lost, or timeoutMs passed.
std::vector<ScannerProtocol::Reply> askChild (ko::PluginScannerCoordinator& child,
                                              const ScannerProtocol::Request& request, size_t expected,
                                              int timeoutMs = 30000)
{
    std::vector<ScannerProtocol::Reply> replies;
    if (! child.sendMessageToWorker (ScannerProtocol::writeRequest (request)))
        return replies;

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (replies.size() < expected && juce::Time::getMillisecondCounter() < deadline)
    {
        auto response = child.waitForResponse();
        if (response.kind == ko::PluginScannerCoordinator::Response::lost)
            break;
        if (response.kind == ko::PluginScannerCoordinator::Response::message)
            replies.push_back (
                ScannerProtocol::readReply (response.xml.get(), request.fileOrIdentifier, request.formatName));
    }
    return replies;
}
} // namespace

// The child lists a bundle from its factory without constructing a plugin; the catalogue
// must see the very identities the framework's own scan gives, or a later load and a
// later framework scan would not find the entries again.
TEST (ScannerWorkerScan, EveryZamBundleListsTheFrameworksIdentitiesNamesAndMakers)
{
    const auto bundles = ko::test::zamPluginFolder().findChildFiles (juce::File::findDirectories, false, "*.vst3");
    ASSERT_EQ (bundles.size(), 17);

    ServedWorker child;
    for (const auto& bundle : bundles)
    {
        SCOPED_TRACE (bundle.getFileName().toStdString());
        const auto replies = child.serve (ScannerProtocol::scanRequest ("VST3", pathOf (bundle)));
        ASSERT_EQ (kindsOf (replies), std::vector<Kind> { Kind::list });
        const auto& list = replies[0];
        EXPECT_TRUE (list.fileMatches);
        EXPECT_FALSE (list.factoryEmpty);
        EXPECT_EQ (list.droppedPlugins, 0);

        const auto expected = frameworkScan (bundle);
        ASSERT_EQ ((int) list.plugins.size(), expected.size());
        ASSERT_FALSE (list.plugins.empty());
        for (size_t i = 0; i < list.plugins.size(); ++i)
        {
            const auto& ours = list.plugins[i];
            const auto& theirs = *expected[(int) i];
            EXPECT_EQ (ours.createIdentifierString(), theirs.createIdentifierString());
            EXPECT_EQ (ours.name, theirs.name);
            EXPECT_EQ (ours.manufacturerName, theirs.manufacturerName);
            EXPECT_EQ (ours.deprecatedUid, theirs.deprecatedUid);
            EXPECT_EQ (ours.isInstrument, theirs.isInstrument);
            EXPECT_EQ (ours.lastFileModTime, bundle.getLastModificationTime());
            // The framework initialises each component to count channels; the direct
            // read does not, which is how it shows it served the request.
            EXPECT_EQ (ours.numInputChannels, 0);
        }
    }
}

// The same requests through a real scanner child of the host executable.
TEST (ScannerWorkerScan, ARealChildAnswersOverItsPipe)
{
    ko::PluginScannerCoordinator child (ko::test::hostExecutable());
    ASSERT_TRUE (child.isConnected());

    const auto bundle = ko::test::zamPlugin ("ZaMaximX2");
    const auto listed = askChild (child, ScannerProtocol::scanRequest ("VST3", pathOf (bundle)), 1);
    ASSERT_EQ (kindsOf (listed), std::vector<Kind> { Kind::list });
    const auto expected = frameworkScan (bundle);
    ASSERT_EQ ((int) listed[0].plugins.size(), expected.size());
    EXPECT_EQ (listed[0].plugins[0].createIdentifierString(), expected[0]->createIdentifierString());

    // With a display (the test runs are under Xvfb) this shows the licence window in the child.
    const auto rich = askChild (child, ScannerProtocol::scanRequest ("VST3", pathOf (bundle), "SCANRICH"), 1);
    ASSERT_EQ (kindsOf (rich), std::vector<Kind> { Kind::list });
    EXPECT_EQ (rich[0].plugins.size(), 1u);

    const auto probed = askChild (child, ScannerProtocol::probeRequest ("VST3", pathOf (bundle)), 1);
    ASSERT_EQ (kindsOf (probed), std::vector<Kind> { Kind::probe });
    EXPECT_TRUE (probed[0].ok);
    EXPECT_EQ (probed[0].latency, 480);
}

// Listing reads the factory and constructs nothing: plugins that crash or hang when made
// are listed; only a probe, which makes one, costs the child.
TEST (ScannerWorkerScan, ConstructorFaultsAreListedAndOnlyAProbeCostsTheChild)
{
    ko::PluginScannerCoordinator child (ko::test::hostExecutable());
    ASSERT_TRUE (child.isConnected());

    for (const auto* name : { "KOFixtureCrashInConstructor", "KOFixtureHangInConstructor" })
    {
        SCOPED_TRACE (name);
        const auto listed = askChild (
            child, ScannerProtocol::scanRequest ("VST3", pathOf (ko::test::fixturePlugin (name))), 1, 10000);
        ASSERT_EQ (kindsOf (listed), std::vector<Kind> { Kind::list });
        ASSERT_EQ (listed[0].plugins.size(), 1u);
        EXPECT_EQ (listed[0].plugins[0].name, name);
    }

    const auto probed = askChild (
        child, ScannerProtocol::probeRequest ("VST3", pathOf (ko::test::fixturePlugin ("KOFixtureCrashInConstructor"))),
        1, 10000);
    EXPECT_TRUE (probed.empty());
    EXPECT_FALSE (child.isConnected());
}

// The direct read and the framework's loader share one loaded module per file: scanning a
// file the framework already holds must leave it usable, and the other way round.
TEST (ScannerWorkerScan, ScansAndProbesOfOneFileAlternate)
{
    ServedWorker child;
    const auto file = pathOf (ko::test::zamPlugin ("ZamDelay"));
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE (round);
        const auto probe = child.serve (ScannerProtocol::probeRequest ("VST3", file));
        ASSERT_EQ (kindsOf (probe), std::vector<Kind> { Kind::probe });
        EXPECT_TRUE (probe[0].ok);
        const auto scan = child.serve (ScannerProtocol::scanRequest ("VST3", file, "SCANPROBE"));
        ASSERT_EQ (kindsOf (scan), (std::vector<Kind> { Kind::list, Kind::lat, Kind::done }));
        EXPECT_EQ (scan[1].latency, 0);
        // A new file between rounds drops the probe's instance of this one.
        EXPECT_TRUE (
            child.serve (ScannerProtocol::probeRequest ("VST3", pathOf (ko::test::zamPlugin ("ZamTube"))))[0].ok);
    }
}

TEST (ScannerWorkerScan, UnknownFormatsAndMissingFilesGetEmptyReplies)
{
    ServedWorker child;
    const juce::String id = "aufx,abcd,xyzw";

    // Two fields only: a SCAN, answered by exactly one LIST.
    for (const auto* command : { "", "SCANRICH", "PROBE" })
    {
        SCOPED_TRACE (command);
        auto request = ScannerProtocol::scanRequest ("AudioUnit", id, command);
        if (juce::String (command) == "PROBE")
            request = ScannerProtocol::probeRequest ("AudioUnit", id, "x", 44100, 64);
        const auto replies = child.serve (request);
        ASSERT_EQ (kindsOf (replies), std::vector<Kind> { Kind::list });
        EXPECT_TRUE (replies[0].plugins.empty());
        EXPECT_EQ (replies[0].file, id);
    }

    const auto probe = child.serve (ScannerProtocol::scanRequest ("AudioUnit", id, "SCANPROBE"));
    EXPECT_EQ (kindsOf (probe), (std::vector<Kind> { Kind::list, Kind::done }));
    EXPECT_FALSE (child.messages.back().toString().contains ("dbKnown"));

    const juce::String missing = "/nonexistent/Nothing.vst3";
    const auto noPlugins = child.serve (ScannerProtocol::scanRequest ("VST3", missing, "SCANPROBE"));
    ASSERT_EQ (kindsOf (noPlugins), (std::vector<Kind> { Kind::list, Kind::done }));
    EXPECT_TRUE (noPlugins[0].plugins.empty());
    EXPECT_EQ (noPlugins[1].dbKnown, 0);
    EXPECT_FALSE (child.messages.back().toString().contains ("dbKnown"));
}

TEST (ScannerWorkerScan, ScanProbeMeasuresWhatTheFactoryRecordsDoNotFullyKnow)
{
    ServedWorker child;
    const auto file = pathOf (ko::test::zamPlugin ("ZaMaximX2"));
    const auto replies = child.serve (ScannerProtocol::scanRequest ("VST3", file, "SCANPROBE"));

    ASSERT_EQ (kindsOf (replies), (std::vector<Kind> { Kind::list, Kind::lat, Kind::done }));
    ASSERT_EQ (replies[0].plugins.size(), 1u);
    EXPECT_EQ (replies[1].pluginId, replies[0].plugins[0].createIdentifierString());
    EXPECT_TRUE (replies[1].fileMatches);
    EXPECT_EQ (replies[1].latency, 480);
    EXPECT_GE (replies[1].minLatency, 0);
    EXPECT_LE (replies[1].minLatency, 480);
    // Its factory record has a latency but no minimum: it is measured, not counted known.
    EXPECT_EQ (replies[2].dbKnown, 0);
}

TEST (ScannerWorkerProbe, ZaMaximX2AnswersItsLatency)
{
    ServedWorker child;
    const auto file = pathOf (ko::test::zamPlugin ("ZaMaximX2"));
    const auto replies = child.serve (ScannerProtocol::probeRequest ("VST3", file));
    ASSERT_EQ (kindsOf (replies), std::vector<Kind> { Kind::probe });
    EXPECT_TRUE (replies[0].ok);
    EXPECT_EQ (replies[0].latency, 480);
    EXPECT_GE (replies[0].minLatency, 0);
    EXPECT_TRUE (replies[0].err.isEmpty());
}

TEST (ScannerWorkerProbe, AbsentOrZeroRateAndBlockMeasureAt48000And256)
{
    ServedWorker child;
    const auto file = pathOf (ko::test::zamPlugin ("ZamComp"));

    struct Case
    {
        const char* what;
        juce::MemoryBlock request;
        double rate;
        int block;
    };
    juce::MemoryOutputStream zeros;
    zeros.writeString ("VST3");
    zeros.writeString (file);
    zeros.writeString ("PROBE");
    zeros.writeString ("");
    zeros.writeInt (0);
    zeros.writeInt (0);

    const Case cases[] = {
        { "four fields", ScannerProtocol::writeRequest (ScannerProtocol::probeRequest ("VST3", file)), 48000.0, 256 },
        { "rate and block 0", zeros.getMemoryBlock(), 48000.0, 256 },
        { "given", ScannerProtocol::writeRequest (ScannerProtocol::probeRequest ("VST3", file, {}, 44100, 128)),
          44100.0, 128 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto replies = child.serve (c.request, file);
        ASSERT_EQ (kindsOf (replies), std::vector<Kind> { Kind::probe });
        EXPECT_TRUE (replies[0].ok);
        ASSERT_NE (child.worker.getProbeInstance(), nullptr);
        EXPECT_EQ (child.worker.getProbeInstance()->getSampleRate(), c.rate);
        EXPECT_EQ (child.worker.getProbeInstance()->getBlockSize(), c.block);
    }
}

TEST (ScannerWorkerProbe, KeepsAFilesListingUntilAnotherFileIsProbed)
{
    ServedWorker child;
    const auto comp = pathOf (ko::test::zamPlugin ("ZamComp"));
    const auto gate = pathOf (ko::test::zamPlugin ("ZamGate"));

    // An identity that matches none of the file's plugins: the first effect is probed.
    EXPECT_TRUE (child.serve (ScannerProtocol::probeRequest ("VST3", comp, "VST3-None-0-0"))[0].ok);
    EXPECT_TRUE (child.serve (ScannerProtocol::probeRequest ("VST3", comp))[0].ok);
    EXPECT_EQ (child.worker.getProbeListingCount(), 1);
    ASSERT_NE (child.worker.getProbeInstance(), nullptr);
    EXPECT_EQ (child.worker.getProbeInstance()->getName(), "ZamComp");

    EXPECT_TRUE (child.serve (ScannerProtocol::probeRequest ("VST3", gate))[0].ok);
    EXPECT_EQ (child.worker.getProbeListingCount(), 2);
    EXPECT_EQ (child.worker.getProbeInstance()->getName(), "ZamGate");

    const auto none = child.serve (ScannerProtocol::probeRequest ("VST3", "/nonexistent/None.vst3"));
    ASSERT_EQ (kindsOf (none), std::vector<Kind> { Kind::probe });
    EXPECT_FALSE (none[0].ok);
    EXPECT_EQ (none[0].err, "no descriptions");
    EXPECT_EQ (child.worker.getProbeInstance(), nullptr);
}

// A plugin whose latency hangs on a parameter: the search must see the value it set,
// although the framework hands parameter values to a VST3 processor only with a block.
TEST (ScannerWorkerProbe, LatencyFixtureReachesZeroThroughLookAhead)
{
    ServedWorker child;
    const auto file = pathOf (ko::test::fixturePlugin ("KOFixtureLatency"));
    const auto replies = child.serve (ScannerProtocol::probeRequest ("VST3", file));
    ASSERT_EQ (kindsOf (replies), std::vector<Kind> { Kind::probe });
    EXPECT_TRUE (replies[0].ok);
    EXPECT_EQ (replies[0].latency, 512);
    EXPECT_EQ (replies[0].minLatency, 0);
    EXPECT_EQ (replies[0].minVia, "Look-Ahead = 0.0");
}

TEST (ScannerWorkerScan, ShellStandInsAndInstruments)
{
    ServedWorker child;

    {
        // A shell that declares nothing yet: no framework scan second-guesses it.
        const auto file = pathOf (ko::test::fixturePlugin ("KOFixtureWaveShell-VST3"));
        const auto replies = child.serve (ScannerProtocol::scanRequest ("VST3", file));
        ASSERT_EQ (kindsOf (replies), std::vector<Kind> { Kind::list });
        EXPECT_TRUE (replies[0].factoryEmpty);
        EXPECT_TRUE (replies[0].plugins.empty());
    }

    {
        const auto file = pathOf (ko::test::fixturePlugin ("KOFixtureCaseWaveShell-VST3"));
        const auto replies = child.serve (ScannerProtocol::scanRequest ("VST3", file));
        ASSERT_EQ (kindsOf (replies), std::vector<Kind> { Kind::list });
        EXPECT_EQ (replies[0].plugins.size(), 1u);
        EXPECT_FALSE (replies[0].factoryEmpty);
    }

    {
        const auto file = pathOf (ko::test::fixturePlugin ("KOFixtureInstrument"));
        const auto replies = child.serve (ScannerProtocol::scanRequest ("VST3", file, "SCANPROBE"));
        ASSERT_EQ (kindsOf (replies), (std::vector<Kind> { Kind::list, Kind::done }));
        ASSERT_EQ (replies[0].plugins.size(), 1u);
        EXPECT_TRUE (replies[0].plugins[0].isInstrument);
        EXPECT_FALSE (child.messages.back().toString().contains ("dbKnown"));
    }
}

namespace
{
juce::TopLevelWindow* licenceWindow()
{
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* w = juce::TopLevelWindow::getTopLevelWindow (i); w->getName() == ko::ScanWindowContext::windowTitle)
            return w;
    return nullptr;
}
} // namespace

// A licence engine can only prompt from a visible application: SCANRICH (and a probe of a
// heavy shell) shows a small window for the request, where a display exists at all.
TEST (ScannerWorkerScan, LicenceWindowOnlyWhenAskedAndADisplayExists)
{
    // The framework makes X errors non-fatal only in an application (as the scanner child
    // is); a test program gets Xlib's default handler, which exits on the first error a
    // display without a window manager raises.
    struct QuietXErrors
    {
        QuietXErrors()
            : previous (XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; }))
        {
        }
        ~QuietXErrors() { XSetErrorHandler (previous); }
        XErrorHandler previous;
    } quietXErrors;

    {
        const ko::ScanWindowContext quiet (false);
        EXPECT_FALSE (quiet.isShowingWindow());
        EXPECT_EQ (licenceWindow(), nullptr);
    }

    if (ko::ScanWindowContext::displayAvailable())
    {
        const ko::ScanWindowContext shown (true);
        ASSERT_TRUE (shown.isShowingWindow());
        auto* window = licenceWindow();
        ASSERT_NE (window, nullptr);
        EXPECT_TRUE (window->isVisible());
        EXPECT_EQ (window->getWidth(), 220);
        EXPECT_EQ (window->getHeight(), 60);
    }
    EXPECT_EQ (licenceWindow(), nullptr);

    const juce::String saved (std::getenv ("DISPLAY"));
    unsetenv ("DISPLAY");
    {
        const ko::ScanWindowContext headless (true);
        EXPECT_FALSE (headless.isShowingWindow());
    }
    if (saved.isNotEmpty())
        setenv ("DISPLAY", saved.toRawUTF8(), 1);

    ServedWorker child;
    const auto file = pathOf (ko::test::zamPlugin ("ZamEQ2"));
    const auto rich = child.serve (ScannerProtocol::scanRequest ("VST3", file, "SCANRICH"));
    ASSERT_EQ (kindsOf (rich), std::vector<Kind> { Kind::list });
    EXPECT_EQ (rich[0].plugins.size(), 1u);
    EXPECT_EQ (licenceWindow(), nullptr);
}

TEST (LatencyMeasurement, ParameterNamesThatCanLowerLatency)
{
    struct Case
    {
        const char* name;
        bool candidate;
    };
    const Case cases[] = {
        { "Look-Ahead", true },     { "LOOK-AHEAD time", true }, { "Lookahead", true },   { "Linear Phase", true },
        { "Phase (linear)", true }, { "Zero Latency", true },    { "Latency", true },     { "Processing Mode", true },
        { "Phase Mode", true },     { "Phase", false },          { "Look ahead?", true }, { "Gain", false },
        { "Linear", false },        { "Mode", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ko::isLatencyRelatedParameterName (c.name), c.candidate) << c.name;
}

TEST (AudioUnitRegistry, EmptyHereAndCodesReadAsLatinOneText)
{
    EXPECT_TRUE (ko::snapshotAuComponentRegistry().empty());

    EXPECT_EQ (ko::fourCharCodeToText (0x61756678), "aufx");
    EXPECT_EQ (ko::fourCharCodeToText (0x58795a00), "XyZ"); // stops at the first zero byte
    EXPECT_EQ (ko::fourCharCodeToText (0x00414243), "");    // even the first
    EXPECT_EQ (ko::fourCharCodeToText (0xe9414243),
               juce::String::fromUTF8 ("\xc3\xa9"
                                       "ABC"));
    EXPECT_EQ (ko::auComponentKey (0x61756678, 0x41624364, 0x58795a77), "aufx,abcd,xyzw");
}
