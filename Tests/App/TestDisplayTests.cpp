#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Support/HeldInput.h"
#include "Support/PrivateDisplay.h"
#include "Support/RealMouse.h"
#include "Support/Subprocess.h"
#include "Support/TestDisplay.h"
#include "Support/WaitFor.h"
#include "Support/WindowSystemView.h"
#include "Support/XDesktop.h"

#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// This program's tests use a display: each run of it has one of its own. Seen from outside,
// by runs of this program started the way CTest starts them.
namespace
{
using ko::test::Subprocess;

juce::String environmentValue (const char* name)
{
    const char* value = std::getenv (name);
    return value != nullptr ? juce::String (value) : juce::String();
}

std::string self()
{
    return juce::File ("/proc/self/exe").getLinkedTarget().getFullPathName().toStdString();
}

std::string thisTest()
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string (test->test_suite_name()) + "." + test->name();
}

juce::File socketOf (const juce::String& display)
{
    return juce::File ("/tmp/.X11-unix/X" + display.substring (1));
}

// Sets DISPLAY for the helpers that take the process's own, and puts it back.
class ScopedDisplayVariable
{
public:
    explicit ScopedDisplayVariable (const juce::String& name)
        : previous (environmentValue ("DISPLAY"))
    {
        ::setenv ("DISPLAY", name.toRawUTF8(), 1);
    }
    ~ScopedDisplayVariable() { ::setenv ("DISPLAY", previous.toRawUTF8(), 1); }

private:
    juce::String previous;
};
} // namespace

// Two runs at once, each handed the DISPLAY a shared server would have given them: each runs
// on a display of its own, not the one handed to it nor the other's, and the display ends
// with its run.
TEST (TestDisplay, EachRunOfADisplayProgramHasADisplayOfItsOwnThatEndsWithIt)
{
    if (const auto report = environmentValue ("KO_TEST_REPORT_DISPLAY"); report.isNotEmpty())
    {
        juce::File (report).replaceWithText (ko::test::testDisplayName() + "\n" + environmentValue ("DISPLAY") + "\n");
        ASSERT_TRUE (ko::test::waitFor ([&] { return juce::File (report + ".go").exists(); }, 60000));
        return;
    }

    const auto handed = ko::test::testDisplayName();
    ASSERT_TRUE (handed.isNotEmpty());
    juce::TemporaryFile folder;
    ASSERT_TRUE (folder.getFile().createDirectory());

    constexpr int runs = 2;
    std::vector<std::unique_ptr<Subprocess>> children;
    std::vector<juce::File> reports;
    for (int i = 0; i < runs; ++i)
    {
        reports.push_back (folder.getFile().getChildFile ("run" + juce::String (i)));
        children.push_back (std::make_unique<Subprocess>());
        ASSERT_TRUE (
            children.back()->start ({ self(), "--gtest_filter=" + thisTest() },
                                    { "DISPLAY=" + handed.toStdString(),
                                      "KO_TEST_REPORT_DISPLAY=" + reports.back().getFullPathName().toStdString() }));
    }

    std::vector<juce::String> names;
    for (int i = 0; i < runs; ++i)
    {
        const auto& report = reports[(size_t) i];
        ASSERT_TRUE (ko::test::waitFor ([&] { return report.loadFileAsString().endsWithChar ('\n'); }, 60000))
            << children[(size_t) i]->output();
        juce::StringArray lines;
        lines.addLines (report.loadFileAsString().trim());
        ASSERT_EQ (lines.size(), 2) << report.loadFileAsString();
        SCOPED_TRACE ("run " + std::to_string (i) + " on " + lines[0].toStdString());
        EXPECT_TRUE (lines[0].isNotEmpty());
        EXPECT_EQ (lines[1], lines[0]) << "the run's own processes are not pointed at its display";
        EXPECT_NE (lines[0], handed) << "the run took the display it was handed";
        EXPECT_EQ (ko::test::whyDisplayIsUnreachable (lines[0]), juce::String());
        for (const auto& other : names)
            EXPECT_NE (lines[0], other) << "two runs at once share a display";
        names.push_back (lines[0]);
    }

    for (int i = 0; i < runs; ++i)
        ASSERT_TRUE (reports[(size_t) i].getSiblingFile (reports[(size_t) i].getFileName() + ".go").create());
    for (int i = 0; i < runs; ++i)
        EXPECT_EQ (children[(size_t) i]->waitForExit (60000), std::optional<int> (0)) << children[(size_t) i]->output();

    for (const auto& name : names)
    {
        EXPECT_FALSE (socketOf (name).exists()) << name << " is left after its run";
        EXPECT_FALSE (juce::File ("/tmp/.X" + name.substring (1) + "-lock").exists()) << name << " is left locked";
    }
}

// A display that no server has, or whose server has ended: every helper that connects fails
// the test there, naming the display and why, and its waits end at once. A run told to use
// such a display (KO_TEST_DISPLAY) runs no test and says why.
TEST (TestDisplay, ADisplayThatCannotBeReachedFailsTheTestNamingItAndWhy)
{
    auto ended = std::make_unique<ko::test::PrivateDisplay>();
    ASSERT_TRUE (ended->start (320, 240, ko::test::PrivateDisplay::WindowManager::none)) << ended->failure();
    // The helper pointed this process at the display it started.
    ko::test::useTestDisplay (ko::test::testDisplayName());
    const auto endedName = ended->name();
    ended.reset();

    const auto never = ko::test::unusedDisplayName();
    for (const auto& [name, why] : { std::pair { never, juce::String ("no server listens on it") },
                                     std::pair { endedName, juce::String ("no server listens on it") } })
    {
        SCOPED_TRACE (name.toStdString());
        const auto named = "the X display " + name + " cannot be reached: " + why;

        const auto before = std::chrono::steady_clock::now();
        EXPECT_NONFATAL_FAILURE (
            {
                ko::test::XDesktop screen (name);
                EXPECT_FALSE (screen.isOpen());
                EXPECT_FALSE (screen.answerOnceShown ("Recover previous session?", 1, XK_Return));
                EXPECT_EQ (screen.waitForWindow ("KO Stagebay", 1), (::Window) None);
            },
            named.toStdString());
        EXPECT_LT (std::chrono::steady_clock::now() - before, std::chrono::seconds (2)) << "a wait went on";

        {
            const ScopedDisplayVariable variable (name);
            EXPECT_NONFATAL_FAILURE (ko::test::WindowSystemView view, named.toStdString());
            EXPECT_NONFATAL_FAILURE (EXPECT_FALSE (ko::test::xdotool ({ "key", "Return" })), named.toStdString());
        }

        juce::String unreachable;
        EXPECT_EQ (ko::test::heldInputOn (name, &unreachable), juce::StringArray());
        EXPECT_TRUE (unreachable.startsWith (named)) << unreachable;
    }

    Subprocess run;
    ASSERT_TRUE (run.start ({ self(), "--gtest_filter=" + thisTest() }, { "KO_TEST_DISPLAY=" + never.toStdString() }));
    EXPECT_EQ (run.waitForExit (30000), std::optional<int> (1)) << run.output();
    EXPECT_TRUE (run.output().contains ("KO_TEST_DISPLAY: the X display " + never + " cannot be reached"))
        << run.output();
    EXPECT_FALSE (run.output().contains ("[ RUN")) << run.output();
}
