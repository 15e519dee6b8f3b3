#include <gtest/gtest.h>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "Support/HeldInput.h"
#include "Support/HomeTest.h"
#include "Support/JackMetadataDatabase.h"
#include "Support/JackServer.h"
#include "Support/MessagePump.h"
#include "Support/PluginPaths.h"
#include "Support/PrivateDisplay.h"
#include "Support/Subprocess.h"
#include "Support/TempHome.h"
#include "Support/WaitFor.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace ko::test
{
namespace
{
// True once the pid is gone for good: neither running nor left as a zombie.
bool processIsGone (int pid)
{
    return ::kill (pid, 0) == -1 && errno == ESRCH;
}

juce::String environmentValue (const char* name)
{
    const char* value = std::getenv (name);
    return value != nullptr ? juce::String (value) : juce::String ("<unset>");
}

bool runs (const std::vector<std::string>& arguments)
{
    Subprocess probe;
    return probe.start (arguments) && probe.waitForExit (30000) == 0;
}

// JACK keeps its registry of eight servers and each user's metadata database in /dev/shm,
// where every JACK process of the machine sees them: a case that breaks them, or that other
// runs on the machine must not disturb, runs in a /dev/shm of its own (a mount namespace:
// root, or a user namespace). The case's program runs itself again there for that one
// case; `inside` tells the run in there from the run that started it, which checks it.
enum class PrivateShm
{
    inside,
    checked,
    unavailable
};

PrivateShm runInPrivateShm()
{
    if (std::getenv ("KO_TEST_PRIVATE_SHM") != nullptr)
        return PrivateShm::inside;

    const std::string namespaces = ::getuid() == 0 ? "--mount" : "--mount --map-root-user";
    if (! runs ({ "sh", "-c", "unshare " + namespaces + " sh -c 'mount -t tmpfs tmpfs /dev/shm'" }))
        return PrivateShm::unavailable;

    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto filter = std::string ("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const auto self = juce::File ("/proc/self/exe").getLinkedTarget().getFullPathName().toStdString();
    Subprocess inner;
    EXPECT_TRUE (inner.start ({ "sh", "-c",
                                "exec unshare " + namespaces
                                    + " sh -c 'mount -t tmpfs tmpfs /dev/shm && exec \"$0\" \"$1\"' \"$0\" \"$1\"",
                                self, filter },
                              { "KO_TEST_PRIVATE_SHM=1" }));
    const auto status = inner.waitForExit (240000);
    if (! status.has_value())
        inner.terminate (2000);
    EXPECT_EQ (status.value_or (-1), 0) << inner.output();
    EXPECT_TRUE (inner.output().contains ("[  PASSED  ] 1 test")) << inner.output();
    return PrivateShm::checked;
}

//==============================================================================
struct CountingCallback : public juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        for (int channel = 0; channel < numOutputs; ++channel)
            juce::FloatVectorOperations::clear (outputs[channel], numSamples);

        blocks.fetch_add (1, std::memory_order_relaxed);
    }

    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    std::atomic<int> blocks { 0 };
};

TEST (JackServer, DummyServerIsFoundByJuceAndByChildProcessesWithItsSettings)
{
    JackServer server;
    ASSERT_TRUE (server.start (44100, 128, 3, 5)) << server.log();
    EXPECT_TRUE (server.isRunning());
    EXPECT_EQ (environmentValue ("JACK_DEFAULT_SERVER"), server.name());

    // A child finds the server through the inherited environment alone.
    juce::String listed;
    ASSERT_TRUE (server.runClient ({ "jack_lsp" }, &listed));
    const auto ports = juce::StringArray::fromLines (listed.trim());
    EXPECT_TRUE (ports.contains ("system:capture_3"));
    EXPECT_FALSE (ports.contains ("system:capture_4"));
    EXPECT_TRUE (ports.contains ("system:playback_5"));
    EXPECT_FALSE (ports.contains ("system:playback_6"));

    // JUCE's JACK device opens on it and runs the audio callback.
    std::unique_ptr<juce::AudioIODeviceType> type (juce::AudioIODeviceType::createAudioIODeviceType_JACK());
    ASSERT_NE (type, nullptr);
    std::unique_ptr<juce::AudioIODevice> device;
    juce::BigInteger inputs, outputs;
    inputs.setRange (0, 3, true);
    outputs.setRange (0, 5, true);
    ASSERT_TRUE (server.openDevice (*type, device, inputs, outputs));
    EXPECT_EQ (device->getCurrentSampleRate(), 44100.0);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 128);
    // JUCE fills its active-channel masks from JACK's port callbacks, which may still be
    // arriving when open() returns.
    EXPECT_TRUE (waitFor ([&] { return device->getActiveOutputChannels().countNumberOfSetBits() == 5; }, 5000))
        << device->getActiveOutputChannels().countNumberOfSetBits();

    CountingCallback callback;
    device->start (&callback);
    EXPECT_TRUE (pumpUntil ([&] { return callback.blocks.load() >= 20; }, 10000));
    device->stop();
    device->close();
}

// The tries never pass an open that did not happen: one that never opens fails after three
// tries, naming each try's reason and the server's last lines; one that opens at a later
// try passes. A JACK tool whose client opened but that failed at its work is not tried again.
TEST (JackServer, AnOpenIsTriedThreeTimesAndOneThatNeverOpensFailsWithTheServersLog)
{
    JackServer server;
    ASSERT_TRUE (server.start (48000, 256, 2, 2)) << server.log();
    const auto serverLastLine
        = [&server] { return juce::StringArray::fromLines (server.log().trim()).strings.getLast(); };

    int tries = 0;
    const auto never = server.openWithRetries ([&tries] { return "refused " + juce::String (++tries); });
    EXPECT_FALSE (never);
    EXPECT_EQ (tries, 3);
    const juce::String neverSaid (never.message());
    EXPECT_TRUE (neverSaid.contains ("try 1: refused 1\ntry 2: refused 2\ntry 3: refused 3")) << neverSaid;
    EXPECT_TRUE (neverSaid.contains ("the server's last lines:\n")) << neverSaid;
    EXPECT_TRUE (neverSaid.contains (serverLastLine())) << neverSaid;

    tries = 0;
    EXPECT_TRUE (server.openWithRetries ([&tries] { return ++tries == 2; }));
    EXPECT_EQ (tries, 2);

    std::unique_ptr<juce::AudioIODeviceType> type (juce::AudioIODeviceType::createAudioIODeviceType_JACK());
    ASSERT_NE (type, nullptr);
    std::unique_ptr<juce::AudioIODevice> device;
    const auto missing = server.openDevice (*type, device, juce::BigInteger (3), juce::BigInteger (3), "Nowhere");
    EXPECT_FALSE (missing);
    EXPECT_EQ (device, nullptr);
    EXPECT_TRUE (juce::String (missing.message()).contains ("in 3 tries")) << missing.message();
    EXPECT_TRUE (juce::String (missing.message()).contains ("the scan found no such device, only 'system'"))
        << missing.message();

    const auto wrongPort = server.runClient ({ "jack_connect", "system:capture_1", "nowhere:in" });
    EXPECT_FALSE (wrongPort);
    EXPECT_TRUE (juce::String (wrongPort.message()).contains ("in 1 try:")) << wrongPort.message();

    server.stop();
    const auto noServer = server.runClient ({ "jack_lsp" });
    EXPECT_FALSE (noServer);
    EXPECT_TRUE (juce::String (noServer.message()).contains ("(not running) in 3 tries:")) << noServer.message();
    EXPECT_TRUE (juce::String (noServer.message()).contains (serverLastLine())) << noServer.message();
    std::unique_ptr<Subprocess> metronome;
    const auto noMetronome = server.startClient (metronome, { "jack_metro", "--bpm", "60" }, [] { return false; });
    EXPECT_FALSE (noMetronome);
    EXPECT_TRUE (juce::String (noMetronome.message()).contains ("(not running) in 3 tries:")) << noMetronome.message();
}

TEST (JackServer, StopLeavesNoProcessAndStartAgainBringsTheSameServerBack)
{
    const auto previousDefault = environmentValue ("JACK_DEFAULT_SERVER");
    {
        JackServer server;
        ASSERT_TRUE (server.start()) << server.log();
        const auto name = server.name();
        const int firstPid = server.pid();

        server.stop();
        EXPECT_FALSE (server.isRunning());
        EXPECT_TRUE (processIsGone (firstPid));
        EXPECT_FALSE (server.canConnect());

        ASSERT_TRUE (server.startAgain()) << server.log();
        EXPECT_EQ (server.name(), name);
        EXPECT_NE (server.pid(), firstPid);
        EXPECT_TRUE (server.openWithRetries ([&server] { return server.canConnect(); }));

        JackServer other;
        EXPECT_NE (other.name(), name);
    }
    EXPECT_EQ (environmentValue ("JACK_DEFAULT_SERVER"), previousDefault);
}

TEST (JackServer, DestructorStopsTheServer)
{
    int pid = -1;
    {
        JackServer server;
        ASSERT_TRUE (server.start (48000, 64, 2, 2)) << server.log();
        pid = server.pid();
    }
    EXPECT_TRUE (processIsGone (pid));
}

TEST (JackServer, AKilledServersPlaceInTheRegistryIsTakenBack)
{
    JackServer server;
    ASSERT_TRUE (server.start (48000, 256, 2, 2)) << server.log();
    const int pid = server.pid();
    ASSERT_EQ (::kill (pid, SIGKILL), 0);
    server.stop();
    ASSERT_TRUE (processIsGone (pid));
    EXPECT_TRUE (JackServer::abandonedServers().contains (server.name()));

    JackServer::reclaimAbandonedServers();
    EXPECT_FALSE (JackServer::abandonedServers().contains (server.name()));
}

// JACK's registry has places for eight servers on a machine. With eight servers of another
// program running, a test's server cannot start, and its failure says why: JACK's limit, how
// many places are held and by whom. The case fills a registry of its own, in a /dev/shm of
// its own, so that no other test of the machine is left without a place.
TEST (JackServer, AServerThatFindsTheRegistryFullSaysThatJackAllowsEightAndHowManyItHolds)
{
    const auto where = runInPrivateShm();
    if (where == PrivateShm::unavailable)
        GTEST_SKIP() << "no /dev/shm of its own here (no mount namespace)";
    if (where == PrivateShm::checked)
        return;

    std::vector<std::unique_ptr<Subprocess>> others;
    for (int i = 1; i <= JackServer::maxServers; ++i)
    {
        const auto name = "ko-other-" + std::to_string (i);
        others.push_back (std::make_unique<Subprocess>());
        ASSERT_TRUE (others.back()->start ({ "jackd", "--no-realtime", "--port-max", "16", "-n", name, "-d", "dummy" },
                                           { "JACK_NO_AUDIO_RESERVATION=1" }));
        ASSERT_TRUE (waitFor ([&] { return JackServer::canConnectTo (name); }, 20000)) << others.back()->output();
    }
    ASSERT_EQ ((int) JackServer::registeredServers().size(), JackServer::maxServers) << JackServer::registryReport();

    JackServer server;
    server.setWaitForAPlace (std::chrono::seconds (2));
    EXPECT_FALSE (server.start (48000, 256, 2, 2));
    EXPECT_TRUE (server.log().startsWith ("JACK allows 8 servers on one machine, and its registry holds 8 now: ko-other-1 (pid "))
        << server.log();
    EXPECT_TRUE (server.log().contains ("ko-other-8 (pid ")) << server.log();

    // An ended server's place, given back, is the test server's.
    others.back()->terminate (5000);
    others.pop_back();
    EXPECT_TRUE (server.start (48000, 256, 2, 2)) << server.log();
    EXPECT_EQ ((int) JackServer::registeredServers().size(), JackServer::maxServers);
    for (auto& other : others)
        other->terminate (5000);
}

// JACK's metadata database is shared by every JACK server and client of the user, tests running
// side by side included: a server that answers only late, as on a busy machine, must leave it
// where it is, under the running server of another test.
TEST (JackServer, AServerThatAnswersLateLeavesTheSharedMetadataDatabaseInPlace)
{
    // Other runs on the machine that set the database aside would move it too: where it can,
    // the case has the database (and JACK's registry) to itself, and `other` stands for the
    // running server of another test. Where it cannot, it runs beside whatever runs.
    if (runInPrivateShm() == PrivateShm::checked)
        return;

    JackServer other;
    ASSERT_TRUE (other.start (48000, 256, 2, 2)) << other.log();
    const auto database = JackMetadataDatabase::folder();
    struct stat before {};
    ASSERT_EQ (::stat (database.getFullPathName().toRawUTF8(), &before), 0) << "the server made no database";

    // The jackd that the helper starts first waits longer than the helper waits for an answer.
    juce::String realJackd;
    for (const auto& folder : juce::StringArray::fromTokens (environmentValue ("PATH"), ":", {}))
        if (realJackd.isEmpty() && folder.startsWithChar ('/') && juce::File (folder).getChildFile ("jackd").existsAsFile())
            realJackd = juce::File (folder).getChildFile ("jackd").getFullPathName();
    ASSERT_TRUE (realJackd.isNotEmpty());
    juce::TemporaryFile tools;
    ASSERT_TRUE (tools.getFile().createDirectory());
    const auto marker = tools.getFile().getChildFile ("started-once");
    const auto wrapper = tools.getFile().getChildFile ("jackd");
    ASSERT_TRUE (wrapper.replaceWithText ("#!/bin/sh\nif [ ! -e '" + marker.getFullPathName() + "' ]; then\n    : >'"
                                          + marker.getFullPathName() + "'\n    sleep 14\nfi\nexec '" + realJackd
                                          + "' \"$@\"\n",
                                          false, false, "\n"));
    ASSERT_TRUE (wrapper.setExecutePermission (true));
    const auto path = environmentValue ("PATH");
    ::setenv ("PATH", (tools.getFile().getFullPathName() + ":" + path).toRawUTF8(), 1);

    JackServer late;
    const bool started = late.start (48000, 256, 2, 2);
    ::setenv ("PATH", path.toRawUTF8(), 1);

    EXPECT_TRUE (started) << late.log();
    EXPECT_TRUE (marker.existsAsFile()) << "the late server never ran";
    struct stat after {};
    EXPECT_EQ (::stat (database.getFullPathName().toRawUTF8(), &after), 0);
    EXPECT_TRUE (after.st_dev == before.st_dev && after.st_ino == before.st_ino)
        << "the database was moved from under a running server";
    EXPECT_TRUE (other.openWithRetries ([&other] { return other.canConnect(); }));
    tools.getFile().deleteRecursively();
}

// A JACK server killed while it was making the metadata database leaves it half made: every
// server after it waits half a minute for it before it gives up on metadata. The helper's
// server waits inside the database, which no other process has open, so the helper sets the
// database aside and the next server answers at once. The database has one place per user,
// so the case runs in a /dev/shm of its own, where no other JACK process of the machine sees
// what it breaks, with gdb to stop the server.
TEST (JackServer, AServerHeldUpByADatabaseThatAnEndedServerLeftHalfMadeSetsItAside)
{
    if (! runs ({ "gdb", "--version" }))
        GTEST_SKIP() << "no gdb here";
    const auto where = runInPrivateShm();
    if (where == PrivateShm::unavailable)
        GTEST_SKIP() << "no /dev/shm of its own here (no mount namespace)";
    if (where == PrivateShm::checked)
        return;

    const auto database = JackMetadataDatabase::folder();
    ASSERT_FALSE (database.exists());
    Subprocess maker;
    ASSERT_TRUE (maker.start ({ "gdb", "-batch", "-ex", "set breakpoint pending on", "-ex",
                                "break __db_pthread_mutex_unlock", "-ex", "run", "-ex", "kill", "--args", "jackd",
                                "--no-realtime", "-n", "ko-half-made", "-d", "dummy" }));
    ASSERT_TRUE (maker.waitForExit (120000).has_value()) << maker.output();
    ASSERT_TRUE (database.getChildFile ("__db.001").existsAsFile()) << maker.output();

    JackServer server;
    EXPECT_TRUE (server.start (48000, 256, 2, 2)) << server.log();
    EXPECT_EQ (database.getParentDirectory()
                   .findChildFiles (juce::File::findDirectories, false, database.getFileName() + ".stuck-*")
                   .size(),
               1);
}

//==============================================================================
TEST (TempHome, JuceFoldersResolveInsideItAndEverythingIsRestoredAfter)
{
    const auto homeBefore = environmentValue ("HOME");
    const auto configBefore = environmentValue ("XDG_CONFIG_HOME");
    juce::File root;
    {
        TempHome home;
        root = home.root();
        using Location = juce::File::SpecialLocationType;
        EXPECT_EQ (juce::File::getSpecialLocation (Location::userHomeDirectory), home.root());
        EXPECT_EQ (juce::File::getSpecialLocation (Location::userDesktopDirectory), home.desktop());
        EXPECT_EQ (juce::File::getSpecialLocation (Location::userApplicationDataDirectory),
                   home.root().getChildFile (".config"));
        EXPECT_TRUE (home.desktop().isDirectory());
        EXPECT_EQ (environmentValue ("XDG_CONFIG_HOME"), home.root().getChildFile (".config").getFullPathName());

        // The settings file is where the application's properties file puts it.
        juce::PropertiesFile::Options options;
        options.applicationName = "KOStagebay";
        options.folderName = ".config/Corradine/KOStagebay";
        options.filenameSuffix = "settings";
        EXPECT_EQ (options.getDefaultFile(), home.settingsFile());
        EXPECT_EQ (home.logFolder(), home.desktop().getChildFile ("KO Stagebay Logs"));

        {
            TempHome inner;
            EXPECT_NE (inner.root(), home.root());
            EXPECT_EQ (juce::File::getSpecialLocation (Location::userHomeDirectory), inner.root());
        }
        EXPECT_EQ (juce::File::getSpecialLocation (Location::userHomeDirectory), home.root());
    }
    EXPECT_EQ (environmentValue ("HOME"), homeBefore);
    EXPECT_EQ (environmentValue ("XDG_CONFIG_HOME"), configBefore);
    EXPECT_FALSE (root.exists());
}

TEST (TempHome, EnvironmentPutsAChildIntoThatHome)
{
    TempHome childHome;
    TempHome current;

    Subprocess child;
    ASSERT_TRUE (child.start ({ "sh", "-c",
                                "printf '%s|%s|%s|%s' \"$HOME\" \"$XDG_CONFIG_HOME\" "
                                "\"$XDG_DATA_HOME\" \"$XDG_CACHE_HOME\"" },
                              childHome.environment()));
    ASSERT_EQ (child.waitForExit (5000), 0);

    const auto root = childHome.root().getFullPathName();
    EXPECT_EQ (child.output(), root + "|" + root + "/.config|" + root + "/.local/share|" + root + "/.cache");
}

TEST (TestEnvironment, EveryTestRunsInATemporaryHome)
{
    const auto home = environmentValue ("HOME");
    EXPECT_TRUE (home.contains ("/ko-home-")) << home;
    EXPECT_TRUE (juce::File (home).getChildFile ("Desktop").isDirectory());
}

TEST_F (HomeTest, FixtureHomeIsTheCurrentHome)
{
    EXPECT_EQ (juce::File::getSpecialLocation (juce::File::userHomeDirectory), home.root());
    EXPECT_EQ (juce::File::getSpecialLocation (juce::File::userDesktopDirectory), home.desktop());
    EXPECT_FALSE (home.settingsFile().exists());
}

//==============================================================================
struct ExitCase
{
    const char* label;
    const char* script;
    int expectedStatus;
};

void PrintTo (const ExitCase& exitCase, std::ostream* os)
{
    *os << exitCase.label;
}

class SubprocessExit : public ::testing::TestWithParam<ExitCase>
{
};

TEST_P (SubprocessExit, ReportsExitCodeOr128PlusSignal)
{
    Subprocess child;
    ASSERT_TRUE (child.start ({ "sh", "-c", GetParam().script }));
    EXPECT_EQ (child.waitForExit (5000), GetParam().expectedStatus);
    EXPECT_FALSE (child.isRunning());
    EXPECT_TRUE (processIsGone (child.pid()));
}

INSTANTIATE_TEST_SUITE_P (Subprocess, SubprocessExit,
                          ::testing::Values (ExitCase { "success", "exit 0", 0 }, ExitCase { "exitCode", "exit 3", 3 },
                                             ExitCase { "sigterm", "kill -TERM $$", 128 + SIGTERM },
                                             ExitCase { "sigsegv", "kill -SEGV $$", 128 + SIGSEGV },
                                             ExitCase { "execFails", "exec /nonexistent/program", 127 }),
                          [] (const auto& info) { return std::string (info.param.label); });

// A host that misses a test's deadline names what it waits for: every thread's stack, as
// gdb and the kernel see it, before anything kills it. A bench start without an audio
// server runs for half a minute, long enough to miss a short deadline.
TEST (Subprocess, AHostThatMissesItsDeadlineNamesEveryThread)
{
    const TempHome home;
    auto environment = home.environment();
    environment.push_back ("JACK_DEFAULT_SERVER=ko-absent-" + std::to_string (::getpid()));
    const auto spec = home.root().getChildFile ("bench.spec");
    ASSERT_TRUE (spec.replaceWithText ("passes=1\nsecs=5\n"));

    Subprocess host;
    ASSERT_TRUE (host.start ({ hostExecutable().getFullPathName().toStdString(),
                               "KOStagebayBench:" + spec.getFullPathName().toStdString() },
                             environment));
    EXPECT_EQ (host.waitForExit (1000), std::nullopt);

    const auto report = host.hangReport();
    EXPECT_TRUE (report.contains ("still runs after a wait of 1000 ms")) << report;
    EXPECT_TRUE (report.contains ("Thread 1 ")) << "gdb's stacks: " << report;
    EXPECT_TRUE (report.contains ("Threads as the kernel sees them:\n-- thread " + juce::String (host.pid()))) << report;

    // One report a host is enough; a child that is not the host gets none.
    EXPECT_EQ (host.waitForExit (100), std::nullopt);
    EXPECT_EQ (host.hangReport(), report);
    Subprocess sleeper;
    ASSERT_TRUE (sleeper.start ({ "sleep", "30" }));
    EXPECT_EQ (sleeper.waitForExit (50), std::nullopt);
    EXPECT_TRUE (sleeper.hangReport().isEmpty());
}

TEST (Subprocess, SignalsTimeoutsAndTheDestructorLeaveNoZombie)
{
    Subprocess sleeper;
    ASSERT_TRUE (sleeper.start ({ "sleep", "30" }));
    EXPECT_TRUE (sleeper.isRunning());
    EXPECT_EQ (sleeper.waitForExit (50), std::nullopt);
    sleeper.sendSignal (SIGKILL);
    EXPECT_EQ (sleeper.waitForExit (5000), 128 + SIGKILL);
    EXPECT_TRUE (processIsGone (sleeper.pid()));

    // A child that ignores SIGTERM is killed once the grace time is over.
    Subprocess stubborn;
    ASSERT_TRUE (stubborn.start ({ "sh", "-c", "trap '' TERM; while :; do :; done" }));
    pumpMessagesFor (100); // let the shell install its trap
    EXPECT_EQ (stubborn.terminate (200), 128 + SIGKILL);

    int abandoned = -1;
    {
        Subprocess child;
        ASSERT_TRUE (child.start ({ "sleep", "30" }));
        abandoned = child.pid();
    }
    EXPECT_TRUE (processIsGone (abandoned));
}

TEST (Subprocess, CapturesOutputPassesEnvironmentAndClosesInheritedDescriptors)
{
    ::setenv ("KO_TEST_REMOVED", "still here", 1);
    const int leaked = ::open ("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE (leaked, 3);

    const auto script
        = juce::String ("echo out; echo err >&2; echo \"$KO_TEST_ADDED\"; echo \"${KO_TEST_REMOVED-unset}\"; "
                        "test -e /proc/self/fd/1 && ! test -e /proc/self/fd/")
        + juce::String (leaked);
    Subprocess child;
    ASSERT_TRUE (child.start ({ "sh", "-c", script.toStdString() }, { "KO_TEST_ADDED=hello", "KO_TEST_REMOVED" }));
    EXPECT_EQ (child.waitForExit (5000), 0) << "descriptor " << leaked << " reached the child";
    EXPECT_EQ (child.output(), "out\nerr\nhello\nunset\n");

    ::close (leaked);
    ::unsetenv ("KO_TEST_REMOVED");

    Subprocess missing;
    EXPECT_FALSE (missing.start ({ "ko-no-such-program-anywhere" }));
    EXPECT_FALSE (missing.hasStarted());
}

TEST (Subprocess, WritesToTheChosenFile)
{
    TempHome home;
    const auto file = home.root().getChildFile ("logs/child.log");
    {
        Subprocess child;
        ASSERT_TRUE (child.start ({ "sh", "-c", "echo kept" }, {}, file));
        ASSERT_EQ (child.waitForExit (5000), 0);
        EXPECT_EQ (child.output(), "kept\n");
    }
    EXPECT_EQ (file.loadFileAsString(), "kept\n"); // a file the caller chose outlives the object
}

//==============================================================================
// Every test program that has a display fails a test that ends with a key or a button down
// on it, naming them; what is held on another display is not its business. Seen on a display
// of this case's own: the case runs itself again there (KO_TEST_DISPLAY), and that run
// presses a key and a button as real input and ends without letting them go. While they are
// held, a run handed that display the way a shared server handed its DISPLAY to every program
// runs on a display of its own and passes.
TEST (HeldInputGuard, ATestThatLeavesAKeyOrAButtonDownOnItsDisplayFailsNamingThem)
{
    const auto display = environmentValue ("DISPLAY");
    if (environmentValue ("KO_TEST_LEAVE_INPUT_HELD") == display)
    {
        Subprocess press;
        ASSERT_TRUE (press.start ({ "xdotool", "keydown", "Return", "mousedown", "1" }));
        ASSERT_EQ (press.waitForExit (20000), 0) << press.output();
        return;
    }
    if (environmentValue ("KO_TEST_LEAVE_INPUT_HELD") != "<unset>")
        return;

    PrivateDisplay own;
    ASSERT_TRUE (own.start (640, 480, PrivateDisplay::WindowManager::none)) << own.failure();
    // The helper points this process at its display; only the runs started below go there.
    ::setenv ("DISPLAY", display.toRawUTF8(), 1);

    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto name = juce::String (test->test_suite_name()) + "." + test->name();
    const auto self = juce::File ("/proc/self/exe").getLinkedTarget().getFullPathName().toStdString();
    const auto ownDisplay = own.name().toStdString();
    Subprocess run;
    ASSERT_TRUE (run.start ({ self, "--gtest_filter=" + name.toStdString() },
                            { "KO_TEST_DISPLAY=" + ownDisplay, "KO_TEST_LEAVE_INPUT_HELD=" + ownDisplay }));
    EXPECT_EQ (run.waitForExit (60000), std::optional<int> (1)) << run.output();
    EXPECT_TRUE (run.output().contains (name + " ends with input held down on the X display " + own.name()
                                        + ": key Return, button 1."))
        << run.output();
    EXPECT_TRUE (run.output().contains ("[  FAILED  ] " + name)) << run.output();
    EXPECT_EQ (heldInputOn (own.name()), juce::StringArray ("key Return", "button 1"));

    Subprocess elsewhere;
    ASSERT_TRUE (elsewhere.start ({ self, "--gtest_filter=" + name.toStdString() },
                                  { "DISPLAY=" + ownDisplay, "KO_TEST_LEAVE_INPUT_HELD=elsewhere" }));
    EXPECT_EQ (elsewhere.waitForExit (60000), std::optional<int> (0)) << elsewhere.output();
    EXPECT_FALSE (elsewhere.output().contains ("held down")) << elsewhere.output();

    Subprocess release;
    ASSERT_TRUE (release.start ({ "xdotool", "keyup", "Return", "mouseup", "1" }, { "DISPLAY=" + ownDisplay }));
    ASSERT_EQ (release.waitForExit (20000), 0) << release.output();
    EXPECT_EQ (heldInputOn (own.name()), juce::StringArray());
}

//==============================================================================
TEST (MessagePump, RunsAsyncCallsAndTimersUntilDoneOrTimeout)
{
    bool called = false;
    juce::MessageManager::callAsync ([&] { called = true; });
    EXPECT_TRUE (pumpUntil ([&] { return called; }, 5000));

    struct CountingTimer : juce::Timer
    {
        void timerCallback() override { ++ticks; }
        int ticks = 0;
    } timer;
    timer.startTimer (10);
    pumpMessagesFor (200);
    timer.stopTimer();
    EXPECT_GE (timer.ticks, 3);

    const auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_FALSE (pumpUntil ([] { return false; }, 50));
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - start, 50.0);
}

//==============================================================================
TEST (PluginPaths, PointAtTheRealPluginsTheHostAndTheBuild)
{
    EXPECT_EQ (zamPlugin ("ZaMaximX2"), juce::File ("/usr/lib/vst3/ZaMaximX2.vst3"));
    EXPECT_TRUE (zamPlugin ("ZaMaximX2").isDirectory());
    EXPECT_TRUE (
        fixturePlugin ("KOFixtureGain").getChildFile ("Contents/x86_64-linux/KOFixtureGain.so").existsAsFile());
    EXPECT_TRUE (fixturePlugin ("KOFixtureCrashOnLoad").isDirectory());
    EXPECT_TRUE (hostExecutable().existsAsFile());
    EXPECT_TRUE (buildFolder().getChildFile ("CMakeCache.txt").existsAsFile());
}

TEST (FixturePlugins, GainFixtureLoadsThroughVst3AndPassesAudioAtUnityGain)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, fixturePlugin ("KOFixtureGain").getFullPathName());
    ASSERT_EQ (types.size(), 1);
    EXPECT_EQ (types[0]->name, "KOFixtureGain");
    EXPECT_EQ (types[0]->manufacturerName, "KO Fixtures");

    juce::String error;
    auto instance = format.createInstanceFromDescription (*types[0], 48000.0, 256, error);
    ASSERT_NE (instance, nullptr) << error;
    EXPECT_EQ (instance->getTotalNumInputChannels(), 2);
    EXPECT_EQ (instance->getTotalNumOutputChannels(), 2);

    instance->prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < 256; ++i)
            buffer.setSample (channel, i, std::sin ((float) i * 0.05f + (float) channel) * 0.5f);

    const juce::AudioBuffer<float> original (buffer);
    juce::MidiBuffer midi;
    instance->processBlock (buffer, midi);
    instance->releaseResources();

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < 256; ++i)
            ASSERT_FLOAT_EQ (buffer.getSample (channel, i), original.getSample (channel, i)) << channel << ":" << i;
}
} // namespace
} // namespace ko::test
