/*
 * Checks how a plugin's user default is named, written, read back and kept intact when a save
 * fails. Tests that need no installed plugin share one description, fixture, whose path comes from
 * PluginDefaultsManager::fileFor. writeDefaultFile plants a hand-made file at that path, the
 * manager loads it or saves over it, and savedXml or the raw text shows what ended up on disk.
 * StateFixture plays a plugin that gives state, gives none or faults, while the ZamComp test makes
 * the whole round trip between two loaded VST3 instances.
 */
#include <gtest/gtest.h>

#include "Foundation/SehGuard.h"
#include "Catalogue/PluginDefaultsManager.h"
#include "Support/HomeTest.h"
#include "Support/RealSignals.h"
#include "Support/TestProcessor.h"
#include "Support/LogCapture.h"
#include "Support/PluginPaths.h"
#include "VstLoader.h"

using ko::PluginDefaultsManager;

namespace
{
using ko::test::realSignalsAllowed;

juce::PluginDescription plugin (const juce::String& fmt, const juce::String& mfr, const juce::String& name, int uid)
{
    juce::PluginDescription d;
    d.pluginFormatName = fmt;
    d.manufacturerName = mfr;
    d.name = name;
    d.uniqueId = uid;
    return d;
}

// Appends the first byte in memory of each int, which is its low byte on a little-endian machine,
// so bytes ({ 1, 2, 3 }) yields 01 02 03. A value above 255 would lose its upper bits.
juce::MemoryBlock bytes (std::initializer_list<int> values)
{
    juce::MemoryBlock block;
    for (int v : values)
        block.append (&v, 1);
    return block;
}

// A plugin whose state capture does what we ask of it: give bytes, give nothing, or fault.
class StateFixture : public ko::test::TestProcessor<juce::AudioPluginInstance>
{
public:
    enum class Mode
    {
        bytes,
        empty,
        fault
    };

    explicit StateFixture (Mode m, juce::MemoryBlock s = bytes ({ 1, 2, 3 }))
        : mode (m),
          state (std::move (s))
    {
    }

    void getStateInformation (juce::MemoryBlock& dest) override
    {
        // The null write raises the fault inside the plugin's own call, before dest has been
        // touched.
        if (mode == Mode::fault)
            ko::test::writeThroughNull();
        // In empty mode dest stays as the caller passed it, which saveDefault has to take as
        // having no state to save.
        if (mode == Mode::bytes)
            dest = state;
    }

    void setStateInformation (const void*, int) override {}
    void fillInPluginDescription (juce::PluginDescription& d) const override { d.name = getName(); }
    const juce::String getName() const override { return "StateFixture"; }

    Mode mode;
    juce::MemoryBlock state;
};

class PluginDefaults : public ko::test::HomeTest
{
protected:
    // With this id the file becomes "VST3-KO Tests-StateFixture-4b4f0001.xml".
    const juce::PluginDescription fixture = plugin ("VST3", "KO Tests", "StateFixture", 0x4b4f0001);

    // Creates the parent folder first, because writing the file would fail without it. The
    // returned file lets a test compare the text before and after a save.
    juce::File writeDefaultFile (const juce::String& text)
    {
        const auto file = PluginDefaultsManager::fileFor (fixture);
        file.getParentDirectory().createDirectory();
        file.replaceWithText (text);
        return file;
    }

    // Gives null when the file is missing or is not well-formed XML, so callers assert on it
    // before reading attributes.
    std::unique_ptr<juce::XmlElement> savedXml() const
    {
        return juce::parseXML (PluginDefaultsManager::fileFor (fixture));
    }

    PluginDefaultsManager defaults;
};
} // namespace

//==============================================================================
TEST_F (PluginDefaults, FolderSitsBesideTheSettingsAndIsMadeByTheManager)
{
    EXPECT_EQ (PluginDefaultsManager::getDefaultsDir(), home.settingsFile().getSiblingFile ("plugin-defaults"));
    EXPECT_TRUE (PluginDefaultsManager::getDefaultsDir().isDirectory());
}

TEST_F (PluginDefaults, FileNamesComeFromFormatMakerNameAndIdAndStayInTheFolder)
{
    struct Case
    {
        juce::PluginDescription d;
        juce::String leaf;
    };
    // The id is printed as unsigned 32-bit hex without leading zeros, so -1 gives ffffffff and
    // 0x00ABC gives abc. Path separators and other awkward characters are dropped, not replaced:
    // "../../../etc/passwd" shrinks to "......etcpasswd" and can no longer climb out of the
    // folder. Empty fields keep their dashes, which is why "~root" is followed by three.
    const Case cases[] = {
        { plugin ("VST3", "Damien Zammit", "ZamComp", 0), "VST3-Damien Zammit-ZamComp-0.xml" },
        { plugin ("VST3", "M", "N", -1), "VST3-M-N-ffffffff.xml" },
        { plugin ("VST3", "M", "N", 0x00ABC), "VST3-M-N-abc.xml" },
        { plugin ("VST3", "A/B", "Ratio: 4\\1 \"x\" <y>?*|#@,;^", 1), "VST3-AB-Ratio 41 x y-1.xml" },
        { plugin ("VST3", "..", "../../../etc/passwd", 1), "VST3-..-......etcpasswd-1.xml" },
        { plugin ("~root", "", "", 1), "~root---1.xml" },
        { plugin ("", "", "..", 0), "--..-0.xml" },
    };

    const auto dir = PluginDefaultsManager::getDefaultsDir();
    for (const auto& c : cases)
    {
        const auto file = PluginDefaultsManager::fileFor (c.d);
        EXPECT_EQ (file.getFileName(), c.leaf);
        // The leaf alone would not show a separator that slipped through and moved the file into
        // another folder, so the parent is compared too.
        EXPECT_EQ (file.getParentDirectory(), dir) << file.getFullPathName();
    }

    // Over-long names are cut to the file system's comfort, still inside the folder.
    const auto longOne = PluginDefaultsManager::fileFor (
        plugin ("VST3", juce::String::repeatedString ("m", 100), juce::String::repeatedString ("n.", 150), 7));
    // Maker and name alone come to 400 characters here. The cut has to spare the extension,
    // otherwise the shortened name would no longer end in .xml.
    EXPECT_LE (longOne.getFileName().length(), 132);
    EXPECT_TRUE (longOne.getFileName().endsWith (".xml"));
    EXPECT_EQ (longOne.getParentDirectory(), dir);

    // Version, deprecated id and file do not make another default.
    auto other = plugin ("VST3", "M", "N", 5);
    // Copies the description and changes fields that take no part in the file name, so a plugin
    // that is updated or moved still finds its default.
    auto same = other;
    same.version = "9.9";
    same.deprecatedUid = 77;
    same.fileOrIdentifier = "/elsewhere/N.vst3";
    EXPECT_EQ (PluginDefaultsManager::fileFor (other), PluginDefaultsManager::fileFor (same));
}

//==============================================================================
TEST_F (PluginDefaults, ZamCompDefaultIsAppliedToTheNextInstance)
{
    const auto types = ko::test::describeVst3 (ko::test::zamPlugin ("ZamComp"));
    ASSERT_EQ (types.size(), 1);
    const auto& description = types[0];

    auto first = ko::test::loadVst3 (description);
    ASSERT_NE (first.instance, nullptr);
    first.instance->prepareToPlay (48000.0, 256);

    const auto factoryState = ko::test::stateOf (*first.instance);
    juce::AudioProcessorParameter* changed = nullptr;
    for (auto* p : first.instance->getParameters())
        if (p->getName (64) == "Attack")
            changed = p;
    ASSERT_NE (changed, nullptr);
    // Jumps to the far side of the middle so the value moves by at least 0.375 wherever it
    // started: 0.2 goes to 0.875, 0.7 goes to 0.125.
    const float newValue = changed->getValue() < 0.5f ? 0.875f : 0.125f;
    changed->setValueNotifyingHost (newValue);

    // One block carries the change from the controller into the processor.
    juce::AudioBuffer<float> buffer (
        juce::jmax (first.instance->getTotalNumInputChannels(), first.instance->getTotalNumOutputChannels()), 256);
    // A new AudioBuffer holds undefined samples, so it is silenced before use. It has the larger
    // of the two channel counts because processBlock reads its input from, and writes its output
    // to, the same buffer.
    buffer.clear();
    juce::MidiBuffer midi;
    first.instance->processBlock (buffer, midi);

    const auto userState = ko::test::stateOf (*first.instance);
    // Without a state that differs from the factory one, the comparisons below would hold even if
    // the default had no effect.
    ASSERT_NE (userState, factoryState);

    EXPECT_FALSE (defaults.hasDefault (description));
    // Width and height of 0 mean there is no editor size to record, so the loaded sizes are 0 and
    // the file has no window attributes.
    ASSERT_TRUE (defaults.saveDefault (description, *first.instance, 0, 0));
    first.instance->releaseResources();

    auto second = ko::test::loadVst3 (description);
    ASSERT_NE (second.instance, nullptr);
    ASSERT_TRUE (defaults.hasDefault (description));

    const auto data = defaults.loadDefaultData (description);
    EXPECT_EQ (data.state, userState);
    EXPECT_EQ (data.windowWidth, 0);
    EXPECT_EQ (data.windowHeight, 0);

    // The manager hands back data and leaves applying it to the caller, so the state is set on the
    // second instance here.
    second.instance->setStateInformation (data.state.getData(), (int) data.state.getSize());
    EXPECT_EQ (ko::test::stateOf (*second.instance), userState);
    // The parameter object belongs to the first instance, so its counterpart is found by index.
    // The tolerance leaves room for rounding on the way through the plugin's state.
    EXPECT_NEAR (second.instance->getParameters()[changed->getParameterIndex()]->getValue(), newValue, 1.0e-3);

    // The file is the documented form.
    const auto file = PluginDefaultsManager::fileFor (description);
    // The header and its CRLF are checked on the raw text, because parsing discards both.
    const auto text = file.loadFileAsString();
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n")) << text;

    const auto xml = juce::parseXML (file);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "KOPluginDefault");
    // The count is asserted before the loop so that each index is valid. Five attributes is the
    // whole set when no window size is known.
    const juce::StringArray expectedOrder { "schemaVersion", "plugin", "manufacturer", "format", "uniqueId" };
    ASSERT_EQ (xml->getNumAttributes(), expectedOrder.size());
    for (int i = 0; i < expectedOrder.size(); ++i)
        EXPECT_EQ (xml->getAttributeName (i), expectedOrder[i]);
    EXPECT_EQ (xml->getStringAttribute ("schemaVersion"), "2");
    EXPECT_EQ (xml->getStringAttribute ("plugin"), description.name);
    EXPECT_EQ (xml->getStringAttribute ("manufacturer"), description.manufacturerName);
    EXPECT_EQ (xml->getStringAttribute ("format"), "VST3");
    // The cast through uint32 keeps a negative id at eight hex digits. Widening the signed value
    // directly would turn -1 into sixteen f's.
    EXPECT_EQ (xml->getStringAttribute ("uniqueId"),
               juce::String::toHexString ((juce::int64) (juce::uint32) description.uniqueId));
    EXPECT_EQ (xml->getAllSubText(), juce::Base64::toBase64 (userState.getData(), userState.getSize()));
}

//==============================================================================
TEST_F (PluginDefaults, ReaderTakesWhatItCanAndIgnoresDamage)
{
    struct Case
    {
        const char* text;
        juce::MemoryBlock state;
        int width, height;
        // A missing or unusable window size stays silent. Undecodable state, a wrong root tag,
        // unclosed XML and an empty file are logged.
        bool logged;
    };

    // AQID decodes to 1, 2, 3 and AQI= to 1, 2. The root tag matches in any letter case, and
    // schema version 7 is still read. Whitespace around the state is trimmed but a space within it
    // spoils it, as does missing padding in AQIDBA. Window sizes outlive a bad state as long as
    // the XML parses and the root matches; "-3" and "x" both come back as 0.
    const Case cases[] = {
        { R"(<kopluginDEFAULT schemaVersion="7" windowWidth="800" windowHeight="600">AQID</kopluginDEFAULT>)",
          bytes ({ 1, 2, 3 }), 800, 600, false },
        { R"(<KOPluginDefault windowWidth="800" windowHeight="600"></KOPluginDefault>)", {}, 800, 600, false },
        { "<KOPluginDefault windowWidth=\"-3\" windowHeight=\"x\">\r\n  AQI=  \r\n</KOPluginDefault>", bytes ({ 1, 2 }),
          0, 0, false },
        { R"(<KOPluginDefault windowWidth="640">AQ*D</KOPluginDefault>)", {}, 640, 0, true },
        { R"(<KOPluginDefault windowHeight="480">AQIDBA</KOPluginDefault>)", {}, 0, 480, true },
        { R"(<KOPluginDefault>AQ ID</KOPluginDefault>)", {}, 0, 0, true },
        { R"(<Other windowWidth="800">AQID</Other>)", {}, 0, 0, true },
        { R"(<KOPluginDefault windowWidth="800">AQID)", {}, 0, 0, true },
        { "", {}, 0, 0, true },
    };

    for (const auto& c : cases)
    {
        // A capture per row keeps one row's messages from counting for the next.
        ko::test::LogCapture log;
        writeDefaultFile (c.text);
        const auto data = defaults.loadDefaultData (fixture);
        EXPECT_EQ (data.state, c.state) << c.text;
        EXPECT_EQ (data.windowWidth, c.width) << c.text;
        EXPECT_EQ (data.windowHeight, c.height) << c.text;
        EXPECT_EQ (! log.lines.isEmpty(), c.logged) << c.text;
        // Presence is judged by the file alone, so even an empty or damaged one counts as a
        // default.
        EXPECT_TRUE (defaults.hasDefault (fixture));
    }

    // The file has to go first, since a folder cannot be created while a file holds the same name.
    PluginDefaultsManager::fileFor (fixture).deleteFile();
    PluginDefaultsManager::fileFor (fixture).createDirectory();
    EXPECT_FALSE (defaults.hasDefault (fixture)) << "a folder of that name is no default";
    EXPECT_TRUE (defaults.loadDefaultData (fixture).state.isEmpty());
}

TEST_F (PluginDefaults, SavingWithoutAnEditorKeepsTheRecordedWindowSize)
{
    struct Case
    {
        const char* existing; // nullptr: no earlier default
        int width, height;
        juce::StringArray expected; // "windowWidth=..", "windowHeight=.." as written
    };

    // Each side is settled on its own: a positive size wins, while zero or a negative one falls
    // back to the recorded value. Saving 1024 by 0 over 800 by 600 gives 1024 by 600, and -5 by
    // 700 gives 800 by 700 even though that file's state is damaged. With neither source the
    // attribute is left out, which reads back as an empty string.
    const Case cases[] = {
        { R"(<KOPluginDefault windowWidth="800" windowHeight="600">AQID</KOPluginDefault>)", 0, 0, { "800", "600" } },
        { R"(<KOPluginDefault windowWidth="800" windowHeight="600">AQID</KOPluginDefault>)",
          1024,
          0,
          { "1024", "600" } },
        { R"(<KOPluginDefault windowWidth="800" windowHeight="600">AQ*D</KOPluginDefault>)",
          -5,
          700,
          { "800", "700" } },
        { R"(<KOPluginDefault windowWidth="800" windowHeight="600">AQID</KOPluginDefault>)",
          640,
          480,
          { "640", "480" } },
        { nullptr, 0, 0, { "", "" } },
        { nullptr, 640, 0, { "640", "" } },
    };

    for (const auto& c : cases)
    {
        // The file saved by the previous row would otherwise supply its window size to this one.
        PluginDefaultsManager::fileFor (fixture).deleteFile();
        if (c.existing != nullptr)
            writeDefaultFile (c.existing);

        StateFixture instance (StateFixture::Mode::bytes, bytes ({ 9, 8, 7, 6 }));
        ASSERT_TRUE (defaults.saveDefault (fixture, instance, c.width, c.height));

        const auto xml = savedXml();
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getStringAttribute ("windowWidth"), c.expected[0]) << c.width;
        EXPECT_EQ (xml->getStringAttribute ("windowHeight"), c.expected[1]) << c.height;
        // Window attributes follow uniqueId, width before height, so the last attribute tells
        // which of them were written.
        EXPECT_EQ (xml->getAttributeName (xml->getNumAttributes() - 1),
                   c.expected[1].isNotEmpty()       ? "windowHeight"
                       : c.expected[0].isNotEmpty() ? "windowWidth"
                                                    : "uniqueId");
        EXPECT_EQ (defaults.loadDefaultData (fixture).state, bytes ({ 9, 8, 7, 6 }));
    }
}

TEST_F (PluginDefaults, NothingIsWrittenWhenTheStateCannotBeHad)
{
    const auto file = writeDefaultFile (R"(<KOPluginDefault windowWidth="800">AQID</KOPluginDefault>)");
    const auto before = file.loadFileAsString();

    StateFixture empty (StateFixture::Mode::empty);
    // A refused save must leave the earlier default exactly as it was, window size included.
    EXPECT_FALSE (defaults.saveDefault (fixture, empty, 0, 0));
    EXPECT_EQ (file.loadFileAsString(), before);

    // Something in the file's place: the write fails and nothing else is left behind.
    file.deleteFile();
    // Creating a child also creates its parent, so the default's own path is now a folder with
    // something in it, which a file cannot replace.
    ASSERT_TRUE (file.getChildFile ("occupied").create().wasOk());
    StateFixture good (StateFixture::Mode::bytes);
    EXPECT_FALSE (defaults.saveDefault (fixture, good, 0, 0));
    // The count covers files directly in the folder, so "occupied", one level down, is not
    // included but a leftover temporary file would be.
    EXPECT_EQ (PluginDefaultsManager::getDefaultsDir().getNumberOfChildFiles (juce::File::findFiles), 0);
}

TEST_F (PluginDefaults, PluginFaultWhileSavingIsContainedAndLogged)
{
    if (! realSignalsAllowed)
        GTEST_SKIP() << "raises real signals; runs outside the sanitizer builds";
    // The handlers must be in place before the plugin is called, otherwise the null write would
    // end the whole test process.
    ko::SehGuard::installProcessFaultHandlers();

    const auto file = writeDefaultFile (R"(<KOPluginDefault windowWidth="800">AQID</KOPluginDefault>)");
    const auto before = file.loadFileAsString();

    ko::test::LogCapture log;
    StateFixture faulty (StateFixture::Mode::fault);
    EXPECT_FALSE (defaults.saveDefault (fixture, faulty, 0, 0));
    EXPECT_EQ (file.loadFileAsString(), before);

    // One fault gives one line. Its start and end are fixed, while the fault description between
    // them is left open. The size check also keeps the index below valid.
    ASSERT_EQ (log.lines.size(), 1) << log.lines.joinIntoString ("\n");
    EXPECT_TRUE (log.lines[0].startsWith (
        "[Watchdog] getStateInformation() crashed for 'StateFixture' while saving user default: "));
    EXPECT_TRUE (log.lines[0].endsWith (" - default NOT updated."));
}
