#include <gtest/gtest.h>

#include "Platform/ParentWatch.h"
#include "Platform/ProcessTable.h"
#include "Scanning/PluginScannerCoordinator.h"
#include "Scanning/ScanChildren.h"
#include "Scanning/ScannerProtocol.h"
#include "Scanning/SubprocessCustomScanner.h"
#include "Support/PluginPaths.h"
#include "Support/Subprocess.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using ko::PluginScannerCoordinator;
using Response = PluginScannerCoordinator::Response;

const juce::File fakeScanner { KO_TEST_FAKE_SCANNER };

juce::StringArray descriptorTargets (int pid)
{
    juce::StringArray targets;
    for (const auto& link :
         juce::File ("/proc/" + juce::String (pid) + "/fd").findChildFiles (juce::File::findFiles, false))
        targets.add (link.getLinkedTarget().getFullPathName());
    return targets;
}

// Waits up to timeoutMs for a response that is not "nothing yet".
Response nextResponse (PluginScannerCoordinator& coordinator, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 100)
        if (auto response = coordinator.waitForResponse(); response.kind != Response::none)
            return response;
    return {};
}

bool sendScan (PluginScannerCoordinator& coordinator, const juce::String& file)
{
    return coordinator.sendMessageToWorker (
        ko::ScannerProtocol::writeRequest (ko::ScannerProtocol::scanRequest ("VST3", file)));
}

// This process's peak virtual size: an allocation shows here even when its pages are
// never touched, as a 1 GiB calloc's are not.
juce::int64 peakVirtualBytes()
{
    const auto status = juce::File ("/proc/self/status").loadFileAsString();
    return status.fromFirstOccurrenceOf ("VmPeak:", false, false).trim().getLargeIntValue() * 1024;
}
} // namespace

TEST (ScannerCoordinator, ChildHoldsNoInheritedDescriptorAndLeavesNothingBehind)
{
    ko::test::ScopedTempDir tmp;
    const auto marker = tmp.get().getChildFile ("inherited-marker");
    ASSERT_TRUE (marker.replaceWithText ("x"));
    const int leaked = ::open (marker.getFullPathName().toRawUTF8(), O_RDONLY); // no O_CLOEXEC on purpose
    ASSERT_GE (leaked, 3);

    pid_t child = -1;
    {
        PluginScannerCoordinator coordinator { ko::test::hostExecutable() };
        ASSERT_TRUE (coordinator.isConnected());
        child = coordinator.getChildPid();
        ASSERT_GT (child, 0);
        EXPECT_EQ (ko::platform::describe (child)->parentPid, (int) ::getpid());

        const auto targets = descriptorTargets (child);
        EXPECT_FALSE (targets.contains (marker.getFullPathName())) << targets.joinIntoString ("\n");

        // The pipes: two fifos in a folder only this user can enter.
        const auto folder = coordinator.getPipeFolder();
        EXPECT_EQ (folder.getParentDirectory(), tmp.get());
        struct stat info
        {
        };
        ASSERT_EQ (::stat (folder.getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ (info.st_mode & 0777, 0700u);
        const auto pipes = folder.findChildFiles (juce::File::findFiles, false);
        ASSERT_EQ (pipes.size(), 2);
        for (const auto& pipe : pipes)
        {
            ASSERT_EQ (::stat (pipe.getFullPathName().toRawUTF8(), &info), 0);
            EXPECT_TRUE (S_ISFIFO (info.st_mode)) << pipe.getFullPathName();
        }

        // The child's command line carries the pipe's full path as one token.
        juce::MemoryBlock raw;
        juce::File ("/proc/" + juce::String (child) + "/cmdline").loadFileAsData (raw);
        for (size_t i = 0; i < raw.getSize(); ++i)
            if (raw[i] == 0)
                raw[i] = ' ';
        const auto cmdline = raw.toString();
        EXPECT_TRUE (cmdline.contains ("--KOStagebayPluginScanner:" + folder.getFullPathName() + "/p"));
    }
    ::close (leaked);

    // Killed and reaped with the coordinator: not even a zombie, no pipe file.
    EXPECT_FALSE (ko::platform::exists (child));
    EXPECT_TRUE (ko::test::childrenOfThisProcess().empty());
    EXPECT_EQ (tmp.leftovers().size(), 1) << "only the marker may remain";
}

TEST (ScannerCoordinator, ChildThatCannotStartFailsEverySendAtOnce)
{
    ko::test::ScopedTempDir tmp;
    {
        PluginScannerCoordinator coordinator { tmp.get().getChildFile ("no-such-program") };
        EXPECT_FALSE (coordinator.isConnected());
        EXPECT_FALSE (sendScan (coordinator, "/x/ok.vst3"));
    }
    EXPECT_TRUE (ko::test::childrenOfThisProcess().empty());
    EXPECT_TRUE (tmp.leftovers().isEmpty());
}

TEST (ScannerCoordinator, ReplySentJustBeforeExitComesBeforeTheLoss)
{
    ko::test::ScopedTempDir tmp;
    PluginScannerCoordinator coordinator { fakeScanner };
    ASSERT_TRUE (sendScan (coordinator, "/x/exit.vst3"));

    const auto reply = nextResponse (coordinator, 5000);
    ASSERT_EQ (reply.kind, Response::message);
    ASSERT_NE (reply.xml, nullptr);
    EXPECT_TRUE (reply.xml->hasTagName ("LIST"));

    // Reported well before the 8-second ping time-out: the coordinator sees the
    // process end.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ (nextResponse (coordinator, 5000).kind, Response::lost);
    EXPECT_LT (std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ (coordinator.waitForResponse().kind, Response::none) << "a loss is reported once";
    EXPECT_FALSE (sendScan (coordinator, "/x/ok.vst3"));
}

TEST (ScannerCoordinator, UnparsableReplyIsQueuedAsNull)
{
    ko::test::ScopedTempDir tmp;
    PluginScannerCoordinator coordinator { fakeScanner };
    ASSERT_TRUE (sendScan (coordinator, "/x/garbage.vst3"));
    const auto reply = nextResponse (coordinator, 5000);
    EXPECT_EQ (reply.kind, Response::message);
    EXPECT_EQ (reply.xml, nullptr);
}

// The child's frame header is checked before anything is allocated for the payload: a
// header declaring more than a reply may hold, or carrying another magic number, ends
// the link at once (well before the 8-second ping time-out) and costs the host no
// memory; a reply of exactly the largest size still arrives whole.
TEST (ScannerCoordinator, FrameHeaderOverTheCapOrWithAnotherMagicEndsTheLinkAtOnce)
{
    ko::test::ScopedTempDir tmp;
    struct Case
    {
        const char* behaviour;
        int expected;
    };
    for (const auto& c : { Case { "oversize", Response::lost }, Case { "overcap", Response::lost },
                           Case { "badmagic", Response::lost }, Case { "atcap", Response::message } })
    {
        SCOPED_TRACE (c.behaviour);
        const auto file = "/x/" + juce::String (c.behaviour) + ".vst3";
        const auto peakBefore = peakVirtualBytes();
        {
            PluginScannerCoordinator coordinator { fakeScanner };
            ASSERT_TRUE (sendScan (coordinator, file));

            const auto start = std::chrono::steady_clock::now();
            const auto response = nextResponse (coordinator, 6000);
            EXPECT_LT (std::chrono::steady_clock::now() - start, 3s);
            EXPECT_EQ (response.kind, c.expected);

            if (c.expected == Response::lost)
            {
                EXPECT_FALSE (coordinator.isConnected());
                EXPECT_FALSE (sendScan (coordinator, "/x/ok.vst3"));
                EXPECT_EQ (coordinator.waitForResponse().kind, Response::none) << "a loss is reported once";
            }
            else
            {
                ASSERT_NE (response.xml, nullptr);
                const auto reply = ko::ScannerProtocol::readReply (response.xml.get(), file, "VST3");
                EXPECT_EQ (reply.kind, ko::ScannerProtocol::Reply::Kind::list);
                EXPECT_EQ (reply.plugins.size(), 1u);
                EXPECT_TRUE (coordinator.isConnected());
            }
        }
        EXPECT_LT (peakVirtualBytes() - peakBefore, (juce::int64) 512 << 20);
        EXPECT_TRUE (ko::test::childrenOfThisProcess().empty());
        EXPECT_TRUE (tmp.leftovers().isEmpty());
    }
}

TEST (ScannerCoordinator, CrashedRealChildIsReportedLostAndReaped)
{
    ko::test::ScopedTempDir tmp;
    {
        PluginScannerCoordinator coordinator { ko::test::hostExecutable() };
        ASSERT_TRUE (coordinator.isConnected());
        const pid_t child = coordinator.getChildPid();
        std::this_thread::sleep_for (300ms); // its fatal-signal exit is installed after connecting

        ::kill (child, SIGSEGV);
        EXPECT_EQ (nextResponse (coordinator, 5000).kind, Response::lost);
        EXPECT_FALSE (coordinator.isConnected());
    }
    EXPECT_TRUE (ko::test::childrenOfThisProcess().empty());
    EXPECT_TRUE (tmp.leftovers().isEmpty());
}

// A process that holds a coordinator is killed with SIGKILL: its scanner child follows
// it, at once through the pidfd and within the 2-second check without one.
class ScannerChildOfKilledParent : public ::testing::TestWithParam<bool>
{
};

TEST_P (ScannerChildOfKilledParent, EndsPromptly)
{
    const bool pidfdDisabled = GetParam();
    ko::test::ScopedTempDir tmp;                      // the parent makes its pipe folder here
    ASSERT_EQ (prctl (PR_SET_CHILD_SUBREAPER, 1), 0); // the orphan comes to us, so it can be reaped

    std::vector<std::string> environment;
    if (pidfdDisabled)
        environment.push_back (std::string (ko::parentWatchPollOnlyVariable) + "=1");

    ko::test::Subprocess parent;
    ASSERT_TRUE (parent.start ({ KO_TEST_SCAN_PARENT, ko::test::hostExecutable().getFullPathName().toStdString() },
                               environment));

    int child = 0;
    juce::String pipeFolder;
    ASSERT_TRUE (ko::test::waitUntil (
        [&]
        {
            const auto out = parent.output();
            if (! out.contains ("PIPES "))
                return false;
            child = out.fromFirstOccurrenceOf ("CHILD ", false, false).getIntValue();
            pipeFolder = out.fromFirstOccurrenceOf ("PIPES ", false, false).trim();
            return true;
        },
        15000))
        << parent.output();
    ASSERT_GT (child, 0);
    std::this_thread::sleep_for (300ms); // the watch starts right after the child connects

    parent.sendSignal (SIGKILL);
    ASSERT_TRUE (parent.waitForExit (5000).has_value());
    const auto parentGone = std::chrono::steady_clock::now();

    int status = 0;
    const bool ended = ko::test::waitUntil ([&] { return ::waitpid (child, &status, WNOHANG) == child; }, 5000);
    const auto took = std::chrono::steady_clock::now() - parentGone;
    prctl (PR_SET_CHILD_SUBREAPER, 0);

    ASSERT_TRUE (ended);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
    EXPECT_LT (took, pidfdDisabled ? 3s : 1s);

    // The dead parent could not remove its pipe folder: the next coordinator does.
    ASSERT_TRUE (juce::File (pipeFolder).isAChildOf (tmp.get()));
    {
        PluginScannerCoordinator next { fakeScanner };
    }
    EXPECT_FALSE (juce::File (pipeFolder).exists()) << pipeFolder;
    for (const auto& left : tmp.leftovers())
        EXPECT_FALSE (left.getFileName().startsWith (ko::privatePipeFolderPrefix)) << left.getFullPathName();
}

INSTANTIATE_TEST_SUITE_P (Watch, ScannerChildOfKilledParent, ::testing::Values (false, true),
                          [] (const auto& info) { return info.param ? "PollOnly" : "Pidfd"; });

TEST (ScannerCoordinatorWithHostChild, ScanOfARealBundleGivesItsList)
{
    ko::test::ScopedTempDir tmp;
    PluginScannerCoordinator coordinator { ko::test::hostExecutable() };
    const auto bundle = ko::test::zamPlugin ("ZaMaximX2").getFullPathName();
    ASSERT_TRUE (sendScan (coordinator, bundle));

    const auto reply = nextResponse (coordinator, 30000);
    ASSERT_EQ (reply.kind, Response::message);
    ASSERT_NE (reply.xml, nullptr);
    const auto list = ko::ScannerProtocol::readReply (reply.xml.get(), bundle, "VST3");
    EXPECT_EQ (list.kind, ko::ScannerProtocol::Reply::Kind::list);
    EXPECT_TRUE (list.fileMatches);
    ASSERT_EQ (list.plugins.size(), 1u);
    EXPECT_EQ (list.plugins.front().name, "ZaMaximX2");
}

// A probe constructs the plugin: a constructor that crashes costs the child, one that
// hangs costs the time limit; either way the requester gets a clear outcome.
TEST (ScannerCoordinatorWithHostChild, ProbeOfAFaultyConstructorIsACrashOrATimeOut)
{
    ko::test::ScopedTempDir tmp;
    struct Case
    {
        const char* fixture;
        int expected; // Response kind at the end: lost, or none for the time limit
    };
    for (const auto& c : { Case { "KOFixtureCrashInConstructor", Response::lost },
                           Case { "KOFixtureHangInConstructor", Response::none } })
    {
        SCOPED_TRACE (c.fixture);
        PluginScannerCoordinator coordinator { ko::test::hostExecutable() };
        const auto file = ko::test::fixturePlugin (c.fixture).getFullPathName();
        ASSERT_TRUE (coordinator.sendMessageToWorker (
            ko::ScannerProtocol::writeRequest (ko::ScannerProtocol::probeRequest ("VST3", file))));

        const auto response = nextResponse (coordinator, 4000);
        EXPECT_EQ (response.kind, c.expected);
        if (response.kind == Response::message && response.xml != nullptr)
            ADD_FAILURE() << response.xml->toString();
    }
    EXPECT_TRUE (ko::test::childrenOfThisProcess().empty());
    EXPECT_TRUE (tmp.leftovers().isEmpty());
}

// The catalogue's own scanner runs through a child too: a good file is listed, a file
// whose module crashes on load is reported unscanned and costs only its child.
TEST (SubprocessCustomScanner, ListsGoodFilesAndRefusesCrashingOnes)
{
    ko::test::ScopedTempDir tmp;
    {
        ko::SubprocessCustomScanner scanner { ko::test::hostExecutable() };
        juce::VST3PluginFormat format;

        juce::OwnedArray<juce::PluginDescription> results;
        EXPECT_FALSE (scanner.findPluginTypesFor (
            format, results, ko::test::fixturePlugin ("KOFixtureCrashAtModuleLoad").getFullPathName()));
        EXPECT_TRUE (results.isEmpty());

        const auto zam = ko::test::zamPlugin ("ZaMaximX2").getFullPathName();
        EXPECT_TRUE (scanner.findPluginTypesFor (format, results, zam));
        ASSERT_EQ (results.size(), 1);
        EXPECT_EQ (results[0]->fileOrIdentifier, zam);
        scanner.scanFinished();
        EXPECT_TRUE (ko::test::childrenOfThisProcess().empty());
    }
    EXPECT_TRUE (tmp.leftovers().isEmpty());
}
