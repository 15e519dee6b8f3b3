/*
 * Tests how the host fits into the desktop: its autostart entry, translations, interface scale,
 * plugin-server check, touch gestures and the start of a measure child. Most cases use a fixture
 * with a home of its own, write a setting or a file there, call the code under test, then read the
 * result back from the file, the log or process-wide JUCE state. The installed language and the
 * global scale outlive a test, so their fixtures put them back in destructors. Log checks filter
 * captured lines by tag, and the last test instead runs the real host and reads its log file.
 */
#include <gtest/gtest.h>

#include "App/DesktopEntryReader.h"
#include "App/GestureLogger.h"
#include "App/WindowsGestureHandler.h"
#include "Foundation/Localization.h"
#include "Foundation/SettingsOptions.h"
#include "Foundation/StartupOnBoot.h"
#include "Platform/ProcessTable.h"
#include "Scanning/LocalPluginServer.h"
#include "Support/HomeTest.h"
#include "Support/LogCapture.h"
#include "Support/PluginPaths.h"
#include "Support/Subprocess.h"
#include "UI/Main/UiScale.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;

// A settings store in the test's home, as the host opens it.
struct Settings
{
    // The storage parameters have to be set before the first getUserSettings call, which opens the
    // file from them.
    Settings() { properties.setStorageParameters (ko::settingsOptions()); }

    // The dereference rests on the constructor: an ApplicationProperties without storage
    // parameters has no user settings and gives null.
    juce::PropertiesFile& user() { return *properties.getUserSettings(); }

    // Its destructor closes the file and saves pending changes, so a value set through one
    // Settings can be read by the next one in the same test.
    juce::ApplicationProperties properties;
};

// The children of this process right now.
std::set<int> childrenOfThisProcess()
{
    std::set<int> children;
    // A process can end between being listed and being described; describe then has nothing to
    // give and the pid is skipped.
    for (const int pid : ko::platform::listAllPids())
        if (const auto info = ko::platform::describe (pid); info && info->parentPid == (int) ::getpid())
            children.insert (pid);
    return children;
}

// Keeps the order of the log and compares case-sensitively, so a tag such as "[touch]" picks one
// subsystem's lines out of whatever else was logged.
juce::StringArray linesStartingWith (const ko::test::LogCapture& log, const juce::String& prefix)
{
    juce::StringArray found;
    for (const auto& line : log.snapshot())
        if (line.startsWith (prefix))
            found.add (line);
    return found;
}
} // namespace

//==============================================================================
// Launch at login: the XDG autostart entry

using LaunchAtLogin = ko::test::HomeTest;

TEST_F (LaunchAtLogin, ExecutablePathsRoundTripThroughTheDesktopEntryRules)
{
    // Each special path holds characters that some layer of the format treats as its own: blanks,
    // quotes, dollars, backticks, backslashes, percents, tabs and line breaks. For a\$b the file
    // needs six backslashes before the dollar: string unescaping leaves three, and the quoting
    // rules turn those and the dollar back into \$.
    const char* const paths[] = {
        "/opt/Stage $HOME/KOStagebay",
        "/opt/back\\slash/KOStagebay",
        "/opt/\"quoted\" name/KOStagebay",
        "/opt/100% live/KOStagebay",
        "/opt/`tick`/a\\$b %f \\\\ \"x\"/KOStagebay",
        "/opt/tab\there/line\nbreak/KOStagebay",
        "/usr/bin/KOStagebay",
    };

    for (const auto* raw : paths)
    {
        const juce::String path (raw);
        const auto text = ko::StartupOnBoot::entryText (path);
        const auto exec = ko::test::desktopEntryValue (text, "Exec");

        // The raw value is checked before any unescaping. Quotes are expected even around the
        // plain last path, where nothing would need them.
        EXPECT_TRUE (exec.startsWithChar ('"') && exec.endsWithChar ('"')) << exec;
        // A raw line break would end the key's line, and the reader would see just the part before
        // it; both characters must arrive as escapes.
        EXPECT_FALSE (exec.containsChar ('\n') || exec.containsChar ('\t')) << exec;
        const auto arguments = ko::test::execArgumentsOf (text);
        // A blank that slipped outside the quotes would split the path into several arguments.
        ASSERT_EQ (arguments.size(), 1) << text;
        EXPECT_EQ (arguments[0], path) << text;
    }
}

TEST_F (LaunchAtLogin, SwitchingOnWritesAnEntryForThisExecutableAndOffDeletesIt)
{
    const auto entry = home.root().getChildFile (".config/autostart/com.corradine.kostagebay.desktop");
    ASSERT_EQ (ko::StartupOnBoot::getEntryFile(), entry);
    // The home starts without an entry, so the switch reads as off until the first setEnabled.
    EXPECT_FALSE (ko::StartupOnBoot::isEnabled());

    ko::StartupOnBoot::setEnabled (true);
    ASSERT_TRUE (entry.existsAsFile());
    EXPECT_TRUE (ko::StartupOnBoot::isEnabled());

    const auto text = entry.loadFileAsString();
    EXPECT_TRUE (text.startsWith ("[Desktop Entry]\n")) << text;
    EXPECT_EQ (ko::test::desktopEntryValue (text, "Type"), "Application");
    EXPECT_EQ (ko::test::desktopEntryValue (text, "Name"), "Corradine Stagebay");
    // On Linux this link names the binary of the running process, here the test program, which is
    // what the entry must start.
    const auto self = juce::File ("/proc/self/exe").getLinkedTarget().getFullPathName();
    // Joining the arguments compares the whole list at once: an extra argument would add a line
    // and fail.
    EXPECT_EQ (ko::test::execArgumentsOf (text).joinIntoString ("\n"), self) << text;

    // Switching on again replaces a stale entry rather than keeping it.
    entry.replaceWithText ("[Desktop Entry]\nType=Application\nExec=\"/old/place/KOStagebay\"\n");
    ko::StartupOnBoot::setEnabled (true);
    EXPECT_EQ (ko::test::execArgumentsOf (entry.loadFileAsString()).joinIntoString ("\n"), self);

    ko::StartupOnBoot::setEnabled (false);
    EXPECT_FALSE (entry.exists());
    EXPECT_FALSE (ko::StartupOnBoot::isEnabled());
    ko::StartupOnBoot::setEnabled (false); // already off: nothing to do, no failure
    EXPECT_FALSE (entry.exists());
}

TEST_F (LaunchAtLogin, EntryFollowsXdgConfigHome)
{
    const auto standard = home.root().getChildFile (".config/autostart/com.corradine.kostagebay.desktop");
    const auto elsewhere = home.root().getChildFile ("elsewhere");

    // nullopt: unset. Empty and relative values are ignored, as the base directory rules say.
    const std::pair<std::optional<juce::String>, juce::File> cases[] = {
        { elsewhere.getFullPathName(), elsewhere.getChildFile ("autostart/com.corradine.kostagebay.desktop") },
        { juce::String(), standard },
        { std::nullopt, standard },
        { juce::String ("relative/config"), standard },
    };

    for (const auto& [value, expected] : cases)
    {
        // An empty value and an unset variable are separate cases, hence the optional. The first
        // case leaves a usable folder in the variable, so a path remembered from then would fail
        // the cases after it.
        if (value)
            ::setenv ("XDG_CONFIG_HOME", value->toRawUTF8(), 1);
        else
            ::unsetenv ("XDG_CONFIG_HOME");

        EXPECT_EQ (ko::StartupOnBoot::getEntryFile(), expected) << value.value_or ("(unset)");
    }
}

TEST_F (LaunchAtLogin, AnEntryThatCannotBeWrittenLeavesTheSwitchOff)
{
    // A file where the autostart folder should be: nothing can be written below it.
    ASSERT_TRUE (home.root().getChildFile (".config/autostart").replaceWithText ("not a folder"));

    // The failed write must neither end the test nor count as success; the outcome is read back
    // through isEnabled.
    ko::StartupOnBoot::setEnabled (true);
    EXPECT_FALSE (ko::StartupOnBoot::isEnabled());
}

//==============================================================================
// Localisation

class LocalisationTest : public ko::test::HomeTest
{
protected:
    // The installed table is shared by the whole process. Resetting it in the destructor also
    // covers a test that an ASSERT left early, so later tests see untranslated texts.
    ~LocalisationTest() override { ko::Localization::installLanguage (ko::Localization::Language::English); }

    // A plain char literal given to juce::String is meant to be ASCII, so accented text has to be
    // marked as UTF-8. When adding texts, mind that a hex escape takes in as many hex digits as
    // follow: \xad before "tulo" ends properly, but before a letter from a to f it would not.
    static juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }
};

TEST_F (LocalisationTest, SpanishSettingInstallsTheTable)
{
    Settings settings;
    settings.user().setValue ("uiLanguage", "es");
    ASSERT_EQ (ko::Localization::getLanguage (settings.properties), ko::Localization::Language::Spanish);

    // Reading the setting and installing the table are separate steps; getLanguage alone changes
    // no text on screen.
    ko::Localization::installLanguage (ko::Localization::getLanguage (settings.properties));

    auto* mappings = juce::LocalisedStrings::getCurrentMappings();
    ASSERT_NE (mappings, nullptr);
    EXPECT_EQ (mappings->getLanguageName(), "Spanish");
    EXPECT_EQ (mappings->getCountryCodes().joinIntoString (" "), "es");

    EXPECT_EQ (TRANS ("Untitled"), utf8 ("Sin t\xc3\xadtulo"));
    EXPECT_EQ (TRANS ("Corradine Stagebay - Quit application?"),
               utf8 ("Corradine Stagebay - \xc2\xbfSalir de la aplicaci\xc3\xb3n?"));
    EXPECT_EQ (TRANS ("Are you sure you want to close Corradine Stagebay?\nAll audio processing will stop."),
               utf8 ("\xc2\xbfSeguro que quieres cerrar Corradine Stagebay?\n"
                     "Se detendr\xc3\xa1 todo el procesamiento de audio."));
    EXPECT_EQ (TRANS ("Cancel"), "Cancelar");
    // The line break is part of the key, so the table has to hold it in the same place.
    EXPECT_EQ (TRANS ("Mute\nEnable"), "Mute\nHabilitado");
    EXPECT_EQ (TRANS ("Corradine Stagebay"), "Corradine Stagebay");
    EXPECT_EQ (TRANS ("Note"), "Aviso");        // given twice: the last translation wins
    EXPECT_EQ (TRANS ("untitled"), "untitled"); // keys are case-sensitive
    // TRANS gives back the text it was handed when there is no entry, so a gap in the table shows
    // English rather than nothing.
    EXPECT_EQ (TRANS ("A text the table does not know"), "A text the table does not know");

    // The buffer note puts the audio system's name in place of "<driver>" after translating.
    EXPECT_TRUE (TRANS ("Your <driver> driver is running with a buffer size of").startsWith ("Tu driver <driver>"));

    // English has no table of its own: installing it removes the current mappings, and the keys
    // themselves are the English texts.
    ko::Localization::installLanguage (ko::Localization::Language::English);
    EXPECT_EQ (juce::LocalisedStrings::getCurrentMappings(), nullptr);
    EXPECT_EQ (TRANS ("Untitled"), "Untitled");
}

TEST_F (LocalisationTest, AnyOtherLanguageSettingFallsBackToEnglish)
{
    {
        juce::ApplicationProperties unopened; // no storage: no user settings
        EXPECT_EQ (ko::Localization::getLanguage (unopened), ko::Localization::Language::English);
    }

    // The match is exact: capitals or a trailing blank are enough to miss "es".
    for (const auto* value : { "ES", "en", "fr", "es ", "" })
    {
        Settings settings;
        settings.user().setValue ("uiLanguage", value);
        EXPECT_EQ (ko::Localization::getLanguage (settings.properties), ko::Localization::Language::English)
            << "'" << value << "'";
    }

    Settings unset;
    // Removes what the loop above may have left in the settings file, so the key is really absent
    // and not just empty.
    unset.user().removeValue ("uiLanguage");
    EXPECT_EQ (ko::Localization::getLanguage (unset.properties), ko::Localization::Language::English);
}

namespace
{
// Every string literal handed straight to TRANS or juce::translate in the sources,
// adjacent literals joined as the compiler joins them.
juce::StringArray translatedLiterals (const juce::File& sourceFolder)
{
    // A plain text search, not a parser: it finds a name, expects a bracket after it, and collects
    // the string literals that come first inside. A call whose first argument is a variable adds
    // nothing.
    juce::StringArray texts;

    for (const auto& entry : juce::RangedDirectoryIterator (sourceFolder, true, "*.cpp;*.h"))
    {
        const auto code = entry.getFile().loadFileAsString();
        for (const auto* call : { "TRANS", "translate" })
        {
            const juce::String name (call);
            // Moves on from one past the last hit; the continue statements below run this step
            // too, so a rejected hit does not stop the search.
            for (int at = code.indexOf (name); at >= 0; at = code.indexOf (at + 1, name))
            {
                // Rejects a hit inside a longer identifier, such as "my_translate". A colon before
                // the name passes, which lets juce::translate through.
                if (at > 0 && (juce::CharacterFunctions::isLetterOrDigit (code[at - 1]) || code[at - 1] == '_'))
                    continue;

                int i = at + name.length();
                // Reading at the end of a juce::String gives 0, which is neither a blank nor a
                // bracket, so a name that ends the file drops out here.
                while (juce::CharacterFunctions::isWhitespace (code[i]))
                    ++i;
                if (code[i] != '(')
                    continue;
                ++i;

                juce::String text;
                // Tells an empty literal from no literal at all; the text is empty in both cases.
                bool sawLiteral = false;
                // Each round takes one literal, so "Are you " "sure" becomes "Are you sure". The
                // first character that is neither blank nor a quote, such as a comma or the
                // closing bracket, ends the text.
                for (;;)
                {
                    while (juce::CharacterFunctions::isWhitespace (code[i]))
                        ++i;
                    if (code[i] != '"')
                        break;

                    sawLiteral = true;
                    for (++i; code[i] != 0 && code[i] != '"'; ++i)
                    {
                        if (code[i] != '\\')
                        {
                            text << code[i];
                            continue;
                        }
                        // Stepping onto the character after the backslash keeps an escaped quote
                        // from ending the literal: the default case adds it as it stands, and does
                        // the same for a doubled backslash.
                        switch (code[++i])
                        {
                            case 'n':
                                text << '\n';
                                break;
                            case 't':
                                text << '\t';
                                break;
                            default:
                                text << code[i];
                                break;
                        }
                    }
                    // Steps over the closing quote, so that the next round looks at what follows
                    // and not at the same quote again.
                    ++i;
                }

                if (sawLiteral)
                    texts.addIfNotAlreadyThere (text);
            }
        }
    }
    return texts;
}
} // namespace

TEST_F (LocalisationTest, EveryTranslatedTextOfTheSourcesHasASpanishEntry)
{
    // Not __FILE__: a compiler cache that shares objects across checkouts makes it relative.
    const auto sources = juce::File (KO_TEST_SOURCE_DIR).getChildFile ("Source");
    // A wrong folder would give an empty list, and an empty list has no missing entries.
    ASSERT_TRUE (sources.isDirectory()) << sources.getFullPathName();

    const auto texts = translatedLiterals (sources);
    // A text known to be in the sources shows that the scan found something before the result is
    // relied on.
    ASSERT_TRUE (texts.contains ("Corradine Stagebay - Quit application?")) << texts.joinIntoString ("\n");

    // A table of its own, not the installed one, so this test changes no process-wide state. The
    // false keeps keys case-sensitive.
    const juce::LocalisedStrings spanish (ko::Localization::spanishTableText(), false);
    juce::StringArray missing;
    // The empty second argument is what translate returns for an unknown key. That tells a missing
    // entry from one whose translation equals its key.
    for (const auto& text : texts)
        if (spanish.translate (text, {}).isEmpty())
            missing.add (text);

    EXPECT_TRUE (missing.isEmpty()) << "No Spanish entry for:\n" << missing.joinIntoString ("\n");
}

//==============================================================================
// UI scale

class UiScaleTest : public ko::test::HomeTest
{
protected:
    // The scale belongs to the one Desktop of the process, so it would carry over into later
    // tests.
    ~UiScaleTest() override { juce::Desktop::getInstance().setGlobalScaleFactor (1.0f); }

    static float current() { return juce::Desktop::getInstance().getGlobalScaleFactor(); }

    // Goes the same way as the host: store the percent, apply it from the settings, then read what
    // JUCE now uses.
    float applyPercent (int percent)
    {
        settings.user().setValue ("uiScalePercent", percent);
        ko::UiScale::apply (settings.properties);
        return current();
    }

    Settings settings;
};

TEST_F (UiScaleTest, StoredPercentSetsTheGlobalScaleWithinItsLimits)
{
    // Stored percents are held between 50 and 150: 200 and 151 both give 1.5, 30 and 1 give 0.5,
    // and 80 passes as 0.8. Zero is left out because it means automatic, as the next test shows.
    const std::pair<int, float> cases[] = { { 125, 1.25f }, { 100, 1.0f }, { 200, 1.5f }, { 151, 1.5f },
                                            { 30, 0.5f },   { 50, 0.5f },  { 1, 0.5f },   { 80, 0.8f } };

    for (const auto& [percent, expected] : cases)
        EXPECT_FLOAT_EQ (applyPercent (percent), expected) << percent << " %";
}

TEST_F (UiScaleTest, AutomaticFitsTheMainDisplayWhateverTheCurrentScale)
{
    // The baseline, taken while the global scale is still 1; the later automatic results are
    // compared with it.
    const auto fromUnit = applyPercent (0);
    EXPECT_FLOAT_EQ (fromUnit, ko::UiScale::automaticScale (ko::UiScale::mainDisplayUserArea()));
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        EXPECT_FLOAT_EQ (fromUnit, 1.0f);
    }

    // The display list shrinks with the scale itself; automatic must not depend on it.
    applyPercent (150);
    EXPECT_FLOAT_EQ (applyPercent (0), fromUnit);
    applyPercent (60);
    // A negative percent means automatic as well; it is not raised to the lower limit of 0.5.
    EXPECT_FLOAT_EQ (applyPercent (-5), fromUnit);

    // Without a settings file automatic applies too.
    applyPercent (150);
    juce::ApplicationProperties unopened;
    ko::UiScale::apply (unopened);
    EXPECT_FLOAT_EQ (current(), fromUnit);
}

TEST (UiScale, AutomaticScaleOfADisplayArea)
{
    // The expected scale is the smaller of width / 1440 and height / 820, kept between 0.6 and 1.
    // For 1280 x 775 that is 0.889 against 0.945, so the width decides; 800 x 480 gives 0.556
    // against 0.585, and the floor of 0.6 applies. This floor is not the 0.5 that limits a stored
    // percent.
    const std::pair<juce::Rectangle<int>, float> cases[] = {
        { { 0, 0, 1280, 775 }, 1280.0f / 1440.0f }, // width decides
        { { 0, 0, 1440, 700 }, 700.0f / 820.0f },   // height decides
        { { 0, 0, 800, 480 }, 0.6f },               // 0.556 raised to the floor
        { { 0, 0, 1440, 820 }, 1.0f },
        { { 0, 0, 3840, 2160 }, 1.0f }, // never enlarged
        { {}, 1.0f },                   // no display
    };

    for (const auto& [area, expected] : cases)
        EXPECT_NEAR (ko::UiScale::automaticScale (area), expected, 1.0e-6f) << area.toString();
}

//==============================================================================
// Local plugin-server kick-start

class PluginServerTest : public ko::test::HomeTest
{
protected:
    // A running process with an executable path of its own: a copy of sleep.
    bool startProbe()
    {
        // The pid in the name keeps the probe apart from that of another test process running at
        // the same time, since the search covers the processes of the whole system.
        probeBinary = home.root().getChildFile ("vendor").getChildFile ("KOProbeServer" + juce::String (::getpid()));
        probeBinary.getParentDirectory().createDirectory();
        // A real copy, because a symbolic link would run under the path of its target. This
        // overload throws if the copy fails.
        std::filesystem::copy_file ("/bin/sleep", probeBinary.getFullPathName().toStdString());
        return probe.start ({ probeBinary.getFullPathName().toStdString(), "60" });
    }

    // The leading slash makes the suffix cover the whole file name, so a longer name with the same
    // ending does not match.
    juce::String probeSuffix() const { return "/" + probeBinary.getFileName(); }

    bool probeIsListed() const
    {
        // Polls for up to five seconds, as the probe may not show under its own path the moment it
        // is started.
        for (int waited = 0; waited < 5000; waited += 10)
        {
            if (ko::wls::isProcessRunningWithPathSuffix (probeSuffix().toRawUTF8()))
                return true;
            std::this_thread::sleep_for (10ms);
        }
        return false;
    }

    // An installation whose server is the probe's binary.
    ko::wls::Installation installedProbe() const
    {
        // Call startProbe first: it sets probeBinary, from which the server path and the suffix
        // are taken. The launch agent is only named here, not created.
        ko::wls::Installation installation;
        installation.agentLabel = "com.example.probe";
        installation.launchAgent = home.root().getChildFile ("LaunchAgents/com.example.probe.plist");
        installation.serverExecutable = probeBinary;
        installation.processSuffix = probeSuffix();
        return installation;
    }

    juce::File probeBinary;
    ko::test::Subprocess probe;
};

TEST_F (PluginServerTest, ProcessIsFoundByTheEndOfItsExecutablePath)
{
    ASSERT_TRUE (startProbe());
    ASSERT_TRUE (probeIsListed());

    const auto full = probeBinary.getFullPathName();
    EXPECT_TRUE (ko::wls::isProcessRunningWithPathSuffix (full.toRawUTF8()));
    // The match is anchored at the end of the path, so a suffix that goes one character beyond it
    // must fail.
    EXPECT_FALSE (ko::wls::isProcessRunningWithPathSuffix ((probeSuffix() + "x").toRawUTF8()));
    EXPECT_FALSE (ko::wls::isProcessRunningWithPathSuffix ((probeSuffix() + "/").toRawUTF8()));
    // An empty string ends every path and would match any process, so it has to be refused
    // explicitly, as does null.
    EXPECT_FALSE (ko::wls::isProcessRunningWithPathSuffix (""));
    EXPECT_FALSE (ko::wls::isProcessRunningWithPathSuffix (nullptr));

    probe.terminate();
    // There is no polling here, so terminate must not return before the process has left the list.
    EXPECT_FALSE (ko::wls::isProcessRunningWithPathSuffix (probeSuffix().toRawUTF8()));
}

TEST_F (PluginServerTest, KickStartLogsOneStatusAndStartsNothing)
{
    ASSERT_TRUE (startProbe());
    ASSERT_TRUE (probeIsListed());

    // Two variants of the installed probe: the first keeps the server file but looks for a process
    // that does not exist, the second also loses the server file and has just the launch agent to
    // show that something is installed.
    auto notRunning = installedProbe();
    notRunning.processSuffix = "/KONoSuchServer";
    auto agentOnly = notRunning;
    agentOnly.serverExecutable = home.root().getChildFile ("missing/server");
    agentOnly.launchAgent.create();

    struct Case
    {
        const char* name;
        // nullopt removes the key. That case gets the same status as a key set to true, so an
        // absent key counts as switched on.
        std::optional<bool> autoStart;
        ko::wls::Installation installation;
        juce::String status;
    };
    // The second row fixes the order of the decisions: the probe is running, yet the status names
    // the settings key, so the switch is looked at before the process.
    const Case cases[] = {
        { "vendor not installed", std::nullopt, ko::wls::Installation::vendorDefault(),
          "not applicable here (no Waves local server installed)" },
        { "switched off while running", false, installedProbe(),
          "disabled by settings key 'wavesLocalServerAutoStart'" },
        { "running", true, installedProbe(), "WavesLocalServer already running - first Waves load will be fast" },
        { "installed, not running", std::nullopt, notRunning,
          "WavesLocalServer kickstart is not available on this platform - nothing started; first Waves load will pay "
          "the full server startup" },
        { "agent only, not running", true, agentOnly,
          "WavesLocalServer kickstart is not available on this platform - nothing started; first Waves load will pay "
          "the full server startup" },
    };

    for (const auto& c : cases)
    {
        Settings settings;
        if (c.autoStart)
            settings.user().setValue ("wavesLocalServerAutoStart", *c.autoStart);
        else
            settings.user().removeValue ("wavesLocalServerAutoStart");

        // The probe is itself a child of this process and appears in both sets; only a child
        // started by kickStart would make them differ.
        const auto before = childrenOfThisProcess();
        ko::test::LogCapture log;
        EXPECT_EQ (ko::wls::kickStart (settings.properties, c.installation), c.status) << c.name;

        // Comparing the joined lines checks the text and the number together: a second tagged line
        // would fail.
        EXPECT_EQ (linesStartingWith (log, "[WavesWLS]").joinIntoString ("\n"), "[WavesWLS] " + c.status) << c.name;
        EXPECT_EQ (childrenOfThisProcess(), before) << c.name;
    }
}

//==============================================================================
// Touch gestures

namespace
{
// The gesture handler on a content component with a child, fed one finger at a time.
class TouchGestures : public ::testing::Test
{
protected:
    // The child covers x 100 to 300 and y 50 to 250, so many of the touches below land on it
    // although the handler is attached to the content.
    TouchGestures()
    {
        content.setBounds (0, 0, 400, 300);
        child.setBounds (100, 50, 200, 200);
        content.addAndMakeVisible (child);
        handler.addListener (&logger);
    }

    // Times are passed in, not taken from a clock, so taps and pauses need no waiting and come out
    // the same on a slow machine.
    void down (int finger, float x, float y, juce::int64 ms) { handler.touchDown (finger, { x, y }, ms); }
    void move (int finger, float x, float y, juce::int64 ms) { handler.touchMoved (finger, { x, y }, ms); }
    void up (int finger, float x, float y, juce::int64 ms) { handler.touchUp (finger, { x, y }, ms); }

    // One line per gesture, joined for readable failures.
    juce::String touchLines() const { return linesStartingWith (log, "[touch]").joinIntoString ("\n"); }

    juce::Component content, child;
    ko::GestureLogger logger;
    ko::test::LogCapture log;
    // Declared last and so destroyed first, while the content and the logger it points to still
    // exist.
    ko::WindowsGestureHandler handler { &content };
};
} // namespace

TEST_F (TouchGestures, TwoFingerMotionLogsPanZoomAndRotation)
{
    // Pinch: the second finger moves from 100 to 150 units away.
    down (0, 150, 150, 0);
    down (1, 250, 150, 10);
    move (1, 300, 150, 60);
    up (1, 300, 150, 100);
    up (0, 150, 150, 110);
    // The midpoint moves from 200, 150 to 225, 150, which is the pan of 25, 0; the distance grows
    // from 100 to 150, which is the factor 1.5. The angle stays the same, so no rotation is
    // logged.
    EXPECT_EQ (touchLines(),
               "[touch] PAN  at 225, 150  delta 25, 0\n"
               "[touch] ZOOM at 225, 150  x1.500");
    log.lines.clear();

    // Turn: the second finger swings a quarter turn around the first at the same distance.
    down (0, 150, 150, 1000);
    down (1, 250, 150, 1010);
    move (1, 150, 250, 1060);
    up (1, 150, 250, 1100);
    up (0, 150, 150, 1110);
    // The midpoint goes from 200, 150 to 150, 200. The line between the fingers turns from
    // pointing right to pointing down, a quarter turn or 1.571 rad, positive because y grows
    // downwards. The distance stays 100, so there is no zoom line.
    EXPECT_EQ (touchLines(),
               "[touch] PAN  at 150, 200  delta -50, 50\n"
               "[touch] ROT  at 150, 200  rad 1.571");
    EXPECT_EQ (handler.getActiveTouchCount(), 0);
}

TEST_F (TouchGestures, TapsOfTwoFingersAndPressAndTap)
{
    // Both fingers down and up together, quickly, with a little tremble.
    down (0, 140, 100, 0);
    down (1, 240, 100, 20);
    up (0, 142, 101, 120);
    up (1, 240, 100, 150);

    // One finger rests, a second taps beside it.
    down (0, 120, 120, 1000);
    down (1, 220, 120, 1500);
    up (1, 220, 120, 1600);
    up (0, 120, 120, 1900);

    // The first tap is placed midway between the points where the fingers went down: 140 and 240
    // give 190. The lifted positions would give 191. Press-and-tap is placed at the resting
    // finger, not the tapping one.
    EXPECT_EQ (touchLines(),
               "[touch] TWO-FINGER TAP at 190, 100\n"
               "[touch] PRESS-AND-TAP at 120, 120");
}

TEST_F (TouchGestures, WhatIsNoGestureLogsNothing)
{
    // Too slow for a tap.
    down (0, 140, 100, 0);
    down (1, 240, 100, 20);
    // This lift comes 600 ms after the first touch; the accepted two-finger tap in the test above
    // is over after 150 ms.
    up (0, 140, 100, 600);
    up (1, 240, 100, 610);

    // One finger dragging: the interface's own business.
    down (0, 140, 100, 1000);
    move (0, 240, 180, 1050);
    up (0, 240, 180, 1100);

    // Three fingers tapping.
    down (0, 100, 100, 2000);
    down (1, 150, 100, 2010);
    down (2, 200, 100, 2020);
    up (0, 100, 100, 2100);
    up (1, 150, 100, 2110);
    up (2, 200, 100, 2120);

    // The tapping finger slid away before lifting.
    down (0, 120, 120, 3000);
    down (1, 220, 120, 3500);
    up (1, 260, 120, 3550);
    log.lines.clear(); // the slide itself is a two-finger pan and zoom
    up (0, 120, 120, 3900);

    EXPECT_EQ (touchLines(), "");
    EXPECT_EQ (handler.getActiveTouchCount(), 0);
}

TEST_F (TouchGestures, ListenersAreRegisteredOnceAndCanLeave)
{
    // The constructor has already added the logger. Adding it again must not double the lines, and
    // null must be ignored.
    handler.addListener (&logger);
    handler.addListener (nullptr);

    const auto tap = [this] (juce::int64 at)
    {
        down (0, 140, 100, at);
        down (1, 240, 100, at + 20);
        up (0, 140, 100, at + 120);
        up (1, 240, 100, at + 150);
    };

    tap (0);
    EXPECT_EQ (touchLines(), "[touch] TWO-FINGER TAP at 190, 100");

    // One removal is enough in spite of two adds. The log is not cleared, so the unchanged single
    // line shows that the second tap was not reported.
    handler.removeListener (&logger);
    tap (1000);
    EXPECT_EQ (touchLines(), "[touch] TWO-FINGER TAP at 190, 100");
}

TEST (TouchGestureHandler, OutlivesItsTarget)
{
    auto target = std::make_unique<juce::Component>();
    ko::WindowsGestureHandler handler (target.get());
    // The component goes first; the handler is then queried and finally destroyed without its
    // target.
    target.reset();
    EXPECT_EQ (handler.getActiveTouchCount(), 0);
}

//==============================================================================
// The shell in a measure child

using MeasureChildShell = ko::test::HomeTest;

TEST_F (MeasureChildShell, NeitherKickStartsThePluginServerNorWatchesGestures)
{
    ko::test::Subprocess host;
    ASSERT_TRUE (
        host.start ({ ko::test::hostExecutable().getFullPathName().toStdString(), "KOStagebayMeasureChild:pool7" },
                    home.environment()));

    // The child ends by itself after its start action (until measuring is built).
    ASSERT_TRUE (host.waitForExit (30000).has_value()) << host.output();

    // Read after the process has ended, so the log is complete.
    const auto log = home.logFolder().getChildFile ("app.log").loadFileAsString();
    // An empty or unread log would satisfy the two checks for absent lines below; this one makes
    // sure that the child got as far as its start action.
    ASSERT_TRUE (log.contains ("Start action: ")) << log << host.output();
    EXPECT_TRUE (log.contains ("AudioEngine constructed OK (measure-child, device-less)"));
    EXPECT_FALSE (log.contains ("[WavesWLS]"));
    EXPECT_FALSE (log.contains ("WindowsGestureHandler"));
}
