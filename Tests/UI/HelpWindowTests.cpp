/*
 * Builds help windows and checks their topics, language, layout, colours and reaction to clicks
 * and keys. The fixture makes the program's look-and-feel the process-wide default before a test
 * body runs, so text is measured and painted with the fonts the user sees. The layout test paints
 * the whole text label into an image and counts rows holding bright pixels, so cut text shows up
 * as ink inside a border. The click test needs a real desktop window, because its mouse events
 * enter through the native peer. The installed language is global and is read when a window is
 * built, so tests install it first and the fixture puts English back.
 */
#include <gtest/gtest.h>

#include "Foundation/Localization.h"
#include "Support/MessagePump.h"
#include "Support/X11Errors.h"
#include "UI/Main/KOLookAndFeel.h"
#include "UI/Settings/HelpWindow.h"

#include <utility>
#include <vector>

namespace ko
{
namespace
{
using Language = Localization::Language;

// The program draws with its own look-and-feel; the text must fit as it draws it.
struct HelpWindowTest : ::testing::Test
{
    HelpWindowTest() { juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel); }

    ~HelpWindowTest() override
    {
        Localization::installLanguage (Language::English);
        // The members die after this body, so the default has to let go of the object here, while
        // it still exists.
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    KOLookAndFeel lookAndFeel;
};

// Antialiased edges count as soon as one channel passes 0x50 (80). The background's brightest
// channel is 0x1C (28), well below that.
bool isInk (juce::Colour c)
{
    // White text on 0xFF14141C: anything clearly brighter than the background is a glyph.
    return c.getRed() > 0x50 || c.getGreen() > 0x50 || c.getBlue() > 0x50;
}

// Counts rows, not pixels: the first ink found in a row ends the scan of that row. An area wholly
// outside the image gives 0.
int inkRowsIn (const juce::Image& image, juce::Rectangle<int> area)
{
    int rows = 0;
    area = area.getIntersection (image.getBounds());

    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (isInk (image.getPixelAt (x, y)))
            {
                ++rows;
                break;
            }

    return rows;
}

juce::String describe (Language language, int topic, juce::Point<int> size)
{
    return juce::String (language == Language::Spanish ? "es" : "en") + " topic " + juce::String (topic + 1) + " at "
        + juce::String (size.x) + "x" + juce::String (size.y);
}

//==============================================================================
TEST_F (HelpWindowTest, LanguageFollowsTheTranslationInstalledWhenTheWindowIsBuilt)
{
    // The literals below pin both titles, so the later comparisons cannot pass merely because the
    // two lists hold the same text.
    const auto englishTitle = HelpWindow::englishSections()[0].title;
    const auto spanishTitle = HelpWindow::spanishSections()[0].title;
    ASSERT_EQ (englishTitle, "1. Overview");
    ASSERT_EQ (spanishTitle, juce::String::fromUTF8 ("1. Visión general"));

    Localization::installLanguage (Language::Spanish);
    HelpWindow spanish;
    EXPECT_EQ (spanish.getSections()[0].title, spanishTitle);

    // A switch back to English applies to the next window at once, not to one already open.
    Localization::installLanguage (Language::English);
    HelpWindow english;
    EXPECT_EQ (english.getSections()[0].title, englishTitle);
    EXPECT_EQ (spanish.getSections()[0].title, spanishTitle);

    // Another installed language is not Spanish; the name is compared without regard to case.
    juce::LocalisedStrings::setCurrentMappings (
        new juce::LocalisedStrings ("language: French\n\"Help\" = \"Aide\"", false));
    // There are texts in two languages only, so a French table falls back to the English ones.
    EXPECT_EQ (HelpWindow().getSections()[0].title, englishTitle);
    // The table passes into JUCE's ownership. Its name is in upper case and carries a suffix, and
    // still has to select Spanish.
    juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings ("language: SPANISH (es)\n", false));
    EXPECT_EQ (HelpWindow().getSections()[0].title, spanishTitle);
}

TEST_F (HelpWindowTest, FifteenTopicsInBothLanguagesWithTheirTitles)
{
    const std::vector<std::pair<const char*, const char*>> titles {
        { "1. Overview", "1. Visión general" },
        { "2. The signal chain of a channel", "2. La cadena de un canal" },
        { "3. Watchdogs (important!)", "3. Watchdogs (¡importante!)" },
        { "4. PANIC button", "4. Botón PANIC" },
        { "5. Meters", "5. Medidores" },
        { "6. CPU and latency", "6. CPU y latencia" },
        { "7. Auto-save", "7. Auto-guardado" },
        { "8. Channel routing", "8. Routing de canales" },
        { "9. Device recovery", "9. Recuperación de dispositivo" },
        { "10. Presets and sessions", "10. Presets y sesiones" },
        { "11. Buffer and sample rate", "11. Buffer y sample rate" },
        { "12. CPU compatibility", "12. Compatibilidad del procesador" },
        { "13. Pre-flight subprocess validation", "13. Validación previa por subproceso" },
        { "14. Corrupted plugin audio (NaN/Inf)", "14. Audio corrupto del plugin (NaN/Inf)" },
        { "15. Performance settings: when to touch them", "15. Ajustes de rendimiento: cuándo tocarlos" },
    };

    const auto english = HelpWindow::englishSections();
    const auto spanish = HelpWindow::spanishSections();
    // These are assertions because the loop indexes the titles by topic number: a longer section
    // list would read past the end of the vector.
    ASSERT_EQ (english.size(), (int) titles.size());
    ASSERT_EQ (spanish.size(), (int) titles.size());

    for (int i = 0; i < english.size(); ++i)
    {
        EXPECT_EQ (english[i].title, juce::String::fromUTF8 (titles[(size_t) i].first));
        EXPECT_EQ (spanish[i].title, juce::String::fromUTF8 (titles[(size_t) i].second));
        EXPECT_TRUE (english[i].body.containsChar ('\n') && spanish[i].body.containsChar ('\n')) << i;
        EXPECT_NE (english[i].body, spanish[i].body) << i;

        // This host runs on JACK or ALSA: no topic may send the user to a macOS facility
        // as if it were here.
        for (const auto* body : { &english.getReference (i).body, &spanish.getReference (i).body })
            for (const auto* foreign : { "ASIO", "Core Audio", "Activity Monitor", "Finder" })
                EXPECT_FALSE (body->contains (foreign)) << i << ": " << foreign;
    }
}

// The text label used to be sized from a character count, which ignores line breaks
// and cut the end of the longer topics. Every topic, in both languages, at small, usual
// and large window sizes, must end above the label's bottom border and wrap inside its
// right border; the label must also be reachable whole through the text view.
TEST_F (HelpWindowTest, NoTopicIsCutAtAnyWindowSize)
{
    // The text starts at x = 240 at the default size (see the last test). Were that so at a width
    // of 280, at most 40 pixels would be left for it, which is where the minimum label width and
    // the horizontal scroll bar matter.
    const std::vector<juce::Point<int>> sizes { { 900, 600 }, { 1600, 1000 }, { 640, 360 }, { 280, 500 } };

    for (const auto language : { Language::English, Language::Spanish })
    {
        Localization::installLanguage (language);
        HelpWindow window;
        auto& label = window.getTextLabel();
        auto& view = window.getTextView();
        const auto border = label.getBorderSize();

        for (const auto size : sizes)
        {
            window.setSize (size.x, size.y);

            for (int topic = 0; topic < window.getSections().size(); ++topic)
            {
                window.showSection (topic);
                const auto what = describe (language, topic, size);

                ASSERT_EQ (label.getText(), window.getSections()[topic].body) << what;
                EXPECT_GE (label.getWidth(), HelpWindow::minimumLabelWidth) << what;
                EXPECT_GE (label.getHeight(), view.getHeight()) << what;

                // A label wider than the view is acceptable only while a scroll bar lets the user
                // reach its right end.
                const bool fitsAcross = label.getWidth() <= view.getMaximumVisibleWidth();
                EXPECT_TRUE (fitsAcross || view.getHorizontalScrollBar().isVisible()) << what;

                // The snapshot takes the label's full bounds, not just the part the view shows, so
                // the last lines of a long topic are in the image.
                const auto image = label.createComponentSnapshot (label.getLocalBounds(), true, 1.0f);
                const auto bounds = image.getBounds();
                // Ink is required near the top; otherwise a label that painted nothing would pass
                // the two checks for empty borders.
                EXPECT_GT (inkRowsIn (image, bounds.withHeight (border.getTop() + 40)), 0) << what;
                // The first border row is tolerated. With a height of 600 and a border of 10, rows
                // 591 to 599 must be empty.
                EXPECT_EQ (inkRowsIn (image, bounds.withTop (bounds.getBottom() - border.getBottom() + 1)), 0) << what;

                // With a width of 600 and a border of 10 this covers columns 592 to 598: two
                // columns of tolerance beside the text, and the outermost column left out.
                const auto rightBorder
                    = bounds.withLeft (bounds.getRight() - border.getRight() + 2).withTrimmedRight (1);
                EXPECT_EQ (inkRowsIn (image, rightBorder.withTrimmedTop (1).withTrimmedBottom (1)), 0) << what;
            }
        }
    }
}

//==============================================================================
// A desktop window, so that clicks take JUCE's whole mouse path into the index.
struct Desktop : juce::Component
{
    explicit Desktop (HelpWindow& help)
    {
        test::tolerateXErrors();
        setBounds (20, 20, 700, 360); // short enough for the longer topics to scroll
        addAndMakeVisible (help);
        help.setBounds (getLocalBounds());
        addToDesktop (0);
        setVisible (true);
        test::pumpMessagesFor (100);
    }

    // The help window belongs to the test body. Detaching it here leaves no parent pointer to this
    // component once it is gone.
    ~Desktop() override
    {
        removeFromDesktop();
        removeAllChildren();
    }

    void click (juce::Component& target, juce::Rectangle<int> area)
    {
        // A failed assertion returns from this method only; the calling test goes on to its own
        // checks.
        ASSERT_NE (getPeer(), nullptr);
        // The peer expects positions relative to the desktop window, so the centre is converted
        // from the target's coordinates.
        const auto at = getLocalPoint (&target, area.getCentre()).toFloat();
        const auto mouse = juce::MouseInputSource::InputSourceType::mouse;
        const auto pressure = juce::MouseInputSource::defaultPressure;
        getPeer()->handleMouseEvent (mouse, at, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), pressure,
                                     0.0f, juce::Time::currentTimeMillis());
        // The release is the same event with no button held, stamped 20 ms later, so the pair
        // counts as one short click.
        getPeer()->handleMouseEvent (mouse, at, juce::ModifierKeys(), pressure, 0.0f,
                                     juce::Time::currentTimeMillis() + 20);
        test::pumpMessagesFor (20);
    }
};

TEST_F (HelpWindowTest, ClickShowsATopicFromTheTopWhileKeysOnlyMoveTheHighlight)
{
    HelpWindow help;
    Desktop desktop (help);
    auto& index = help.getIndexList();
    auto& view = help.getTextView();

    EXPECT_EQ (help.getCurrentSection(), 0);
    EXPECT_EQ (index.getSelectedRow(), 0);

    // A long topic, scrolled down, then another topic chosen: it starts at its top.
    help.showSection (2);
    view.setViewPosition (0, 200);
    // If the topic had not scrolled, finding the view at 0 after the click would prove nothing.
    ASSERT_GT (view.getViewPositionY(), 0);

    desktop.click (index, index.getRowPosition (4, true));
    EXPECT_EQ (help.getCurrentSection(), 4);
    EXPECT_EQ (index.getSelectedRow(), 4);
    EXPECT_EQ (help.getTextLabel().getText(), help.getSections()[4].body);
    EXPECT_EQ (view.getViewPositionY(), 0);

    // Called directly, so the list does not need the keyboard focus. The highlight goes from 4 to
    // 5 while topic 4 stays on show.
    index.keyPressed (juce::KeyPress (juce::KeyPress::downKey));
    EXPECT_EQ (index.getSelectedRow(), 5);
    EXPECT_EQ (help.getCurrentSection(), 4);
    EXPECT_EQ (help.getTextLabel().getText(), help.getSections()[4].body);

    // One before the first topic and one past the last: both requests are ignored and the shown
    // topic stays.
    for (const auto outside : { -1, help.getSections().size() })
    {
        help.showSection (outside);
        EXPECT_EQ (help.getCurrentSection(), 4) << outside;
        EXPECT_EQ (help.getTextLabel().getText(), help.getSections()[4].body) << outside;
    }
}

TEST_F (HelpWindowTest, PaintsTheDarkThemeAndHighlightsTheChosenTopic)
{
    HelpWindow help;
    help.showSection (1);
    const auto image = help.createComponentSnapshot (help.getLocalBounds(), true, 1.0f);

    EXPECT_EQ (help.getWidth(), 900);
    EXPECT_EQ (help.getHeight(), 600);
    EXPECT_EQ (image.getPixelAt (4, 4), juce::Colour (0xff1e1e2e));

    const auto index = help.getIndexList().getBounds();
    EXPECT_EQ (index.getWidth(), 220);
    // Near the right end of each row, clear of the title text.
    const auto rowPixel
        = [&] (int row) { return image.getPixelAt (index.getRight() - 30, index.getY() + row * 32 + 3); };
    // Rows are taken as 32 pixels high and sampled 3 pixels down, so row 1 is read 35 pixels below
    // the top of the list. Its neighbours must keep the plain row colour.
    EXPECT_EQ (rowPixel (0), juce::Colour (0xff1a1a26));
    EXPECT_EQ (rowPixel (1), juce::Colour (0xff3a8ca8));
    EXPECT_EQ (rowPixel (2), juce::Colour (0xff1a1a26));

    const auto text = help.getTextView().getBounds();
    // A margin of 12, the list's 220 and a gap of 8 put the text view at x = 240.
    EXPECT_EQ (text.getX(), 12 + 220 + 8);
    EXPECT_EQ (image.getPixelAt (text.getX() + 4, text.getY() + 4), juce::Colour (0xff14141c));
}
} // namespace
} // namespace ko
