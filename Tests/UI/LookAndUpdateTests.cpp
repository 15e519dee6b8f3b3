/*
 * Checks how the look-and-feel sizes and paints controls, how update versions and addresses are
 * judged, how a check behaves against small local servers, and how text and folders reach the
 * desktop's opener. Drawing tests read fonts directly or search rendered pixels. Update tests
 * point the checker's global feed address at a local port, start an asynchronous check and pump
 * the message loop, through which the answer arrives. Opener tests put a script named xdg-open
 * first on PATH and read back the arguments it recorded. The fixtures restore the feed address,
 * the SIGPIPE handler and PATH.
 */
#include <gtest/gtest.h>

#include "Platform/DesktopOpen.h"
#include "Platform/ProcessTable.h"
#include "Support/LocalHttpServer.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "Support/ThreadRefusal.h"
#include "Support/WaitFor.h"
#include "Support/X11Errors.h"
#include "Catalogue/LatencyDatabase.h"
#include "Foundation/SettingsOptions.h"
#include "Tuning/ResourceRegistry.h"
#include "UI/Main/KOLookAndFeel.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/UpdateChecker.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace ko
{
namespace
{
//==============================================================================
// Fonts

TEST (KOLookAndFeelFonts, TextButtonHeightsFollowPropertyLinesAndFloors)
{
    struct Case
    {
        const char* text;
        int height;
        // Empty means the button carries no font property and the height decides.
        std::optional<double> fontPt;
        float expected;
    };
    // The heights fit 0.45 of the button's height for one line, held between 14 and 17, and 0.36
    // for two lines, held between 12 and 15. So 36 gives 16.2 or 12.96, 24 gives 10.8 raised to
    // 14, and 48 gives 21.6 lowered to 17. A property wins over both rules and over the floor: 9.0
    // stays 9.0.
    const Case cases[] = {
        { "Bypass\nAll", 36, std::nullopt, 12.96f }, { "Bypass\nAll", 36, 13.7, 13.7f },
        { "Add", 24, std::nullopt, 14.0f },          { "Add", 36, std::nullopt, 16.2f },
        { "Add", 48, std::nullopt, 17.0f },          { "Two\nlines", 30, std::nullopt, 12.0f },
        { "Two\nlines", 44, std::nullopt, 15.0f },   { "Add", 48, 9.0, 9.0f },
    };

    KOLookAndFeel lf;
    for (const auto& c : cases)
    {
        juce::TextButton button (c.text);
        if (c.fontPt)
            button.getProperties().set ("koFontPt", *c.fontPt);
        EXPECT_NEAR (lf.getTextButtonFont (button, c.height).getHeight(), c.expected, 1e-3)
            << juce::String (c.text).replace ("\n", "\\n") << " at " << c.height;
    }
}

TEST (KOLookAndFeelFonts, FixedAndClampedSizes)
{
    KOLookAndFeel lf;

    const auto title = lf.getAlertWindowTitleFont();
    EXPECT_FLOAT_EQ (title.getHeight(), 22.0f);
    EXPECT_TRUE (title.isBold());
    EXPECT_FLOAT_EQ (lf.getAlertWindowMessageFont().getHeight(), 17.0f);
    EXPECT_FLOAT_EQ (lf.getAlertWindowFont().getHeight(), 17.0f);
    EXPECT_FLOAT_EQ (lf.getPopupMenuFont().getHeight(), 17.0f);

    // The sizes fit 0.55 of the box height, held between 14 and 17: 24 gives 13.2 and is raised,
    // 28 gives 15.4 as it is, and 40 gives 22 and is lowered.
    for (auto [height, expected] : { std::pair { 24, 14.0f }, { 28, 15.4f }, { 40, 17.0f } })
    {
        juce::ComboBox box;
        box.setSize (100, height);
        EXPECT_NEAR (lf.getComboBoxFont (box).getHeight(), expected, 1e-3) << "combo " << height;
    }

    // A label has a floor of 14, so 12 is raised, while the larger 20 passes through.
    for (auto [height, expected] : { std::pair { 12.0f, 14.0f }, { 20.0f, 20.0f } })
    {
        juce::Label label;
        label.setFont (juce::Font (height, juce::Font::bold));
        const auto font = lf.getLabelFont (label);
        EXPECT_FLOAT_EQ (font.getHeight(), expected) << "label " << height;
        EXPECT_TRUE (font.isBold()) << "the label's own style is kept";
    }

    juce::LookAndFeel_V4 framework;
    int width = 0, frameworkHeight = 0, height = 0;
    framework.getIdealPopupMenuItemSize ("Item", false, 24, width, frameworkHeight);
    // If the framework already gave 38 or more, the check below would not show that this
    // look-and-feel raises the height.
    ASSERT_LT (frameworkHeight, 38);
    lf.getIdealPopupMenuItemSize ("Item", false, 24, width, height);
    EXPECT_EQ (height, 38);

    framework.getIdealPopupMenuItemSize ({}, true, 24, width, frameworkHeight);
    lf.getIdealPopupMenuItemSize ({}, true, 24, width, height);
    EXPECT_EQ (height, frameworkHeight) << "separators keep the framework's height";
}

// Records where the tick box goes; the text is found in the rendered pixels.
struct TickRecordingLookAndFeel : KOLookAndFeel
{
    void drawTickBox (juce::Graphics& g, juce::Component& c, float x, float y, float w, float h, bool ticked,
                      bool enabled, bool highlighted, bool down) override
    {
        // Stored before the call is passed on, so the box is still painted as usual and the image
        // stays that of a real button.
        tick = { x, y, w, h };
        KOLookAndFeel::drawTickBox (g, c, x, y, w, h, ticked, enabled, highlighted, down);
    }
    // Overwritten by each paint, so it describes the latest snapshot.
    juce::Rectangle<float> tick;
};

// The starting values mean that no red pixel was found: the leftmost column stays at INT_MAX and
// the alpha at 0.
struct RedText
{
    int leftmost = INT_MAX;
    int strongestAlpha = 0;
};

// The button has a transparent background, so a pixel's alpha tells how strongly the text was
// drawn, while its colour still reads as full red.
RedText findRedText (const juce::Image& image)
{
    RedText found;
    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto c = pixels.getPixelColour (x, y);
            // Faint edge pixels, up to an alpha of 40, are ignored. Blue pixels of the tick box
            // fail the test for red.
            if (c.getAlpha() > 40 && c.getRed() > 200 && c.getGreen() < 60 && c.getBlue() < 60)
            {
                found.leftmost = std::min (found.leftmost, x);
                found.strongestAlpha = std::max (found.strongestAlpha, (int) c.getAlpha());
            }
        }
    return found;
}

TEST (KOLookAndFeelToggle, TickBoxAndTextPositionFollowHeight)
{
    struct Case
    {
        int height;
        juce::Rectangle<float> tick;
        int textX;
    };
    // The box is centred vertically: (20 - 15.4) / 2 = 2.3 and (40 - 18.7) / 2 = 10.65. It ends at
    // x = 19.4 or 22.7, and the text starts a few pixels further on, at 23 or 27.
    const Case cases[] = { { 20, { 4.0f, 2.3f, 15.4f, 15.4f }, 23 }, { 40, { 4.0f, 10.65f, 18.7f, 18.7f }, 27 } };

    for (const auto& c : cases)
    {
        TickRecordingLookAndFeel lf;
        juce::ToggleButton button ("Lock");
        button.setLookAndFeel (&lf);
        // Red text and a blue tick box let the pixel search tell the two apart.
        button.setColour (juce::ToggleButton::textColourId, juce::Colours::red);
        button.setColour (juce::ToggleButton::tickColourId, juce::Colours::blue);
        button.setColour (juce::ToggleButton::tickDisabledColourId, juce::Colours::blue);
        button.setBounds (0, 0, 200, c.height);

        // Taking the snapshot paints the button, and that is what fills lf.tick; the checks on the
        // box have to come after it.
        const auto enabled = findRedText (button.createComponentSnapshot (button.getLocalBounds()));
        EXPECT_NEAR (lf.tick.getX(), c.tick.getX(), 1e-3);
        EXPECT_NEAR (lf.tick.getY(), c.tick.getY(), 1e-3) << c.height;
        EXPECT_NEAR (lf.tick.getWidth(), c.tick.getWidth(), 1e-3) << c.height;
        EXPECT_GE (enabled.leftmost, c.textX) << c.height;
        // The first glyph's ink may begin a little to the right of the text's origin, so 3 pixels
        // are allowed.
        EXPECT_LE (enabled.leftmost, c.textX + 3) << c.height;
        EXPECT_GT (enabled.strongestAlpha, 240);

        button.setEnabled (false);
        const auto disabled = findRedText (button.createComponentSnapshot (button.getLocalBounds()));
        // Half of 255 is about 128, so 140 leaves some room for rounding, while the enabled text
        // above had to exceed 240.
        EXPECT_LT (disabled.strongestAlpha, 140) << "disabled text is drawn at half opacity";
        button.setLookAndFeel (nullptr);
    }
}

//==============================================================================
// Alert layout: the warning icon and the message must not share pixels columns.

struct AlertPixels
{
    int iconRight = -1;         // rightmost reddish icon pixel
    int textLeft = INT_MAX;     // leftmost light, grey text pixel above the buttons
};

// Paints an alert with the given look-and-feel and sorts its pixels by colour into icon and text.
// A result still at -1 or INT_MAX means that nothing of that kind was found.
AlertPixels renderAlert (juce::LookAndFeel& lf)
{
    // Long enough to wrap over several lines, so that there is text beside the icon and not just
    // above or below it.
    const juce::String message =
        "The session has unsaved changes. If you quit now, every change since the last save is lost: "
        "the channel order, the inserts and their settings, the routing and the MIDI assignments.";
    juce::AlertWindow alert ("Quit KO Stagebay?", message, juce::MessageBoxIconType::WarningIcon);
    alert.setLookAndFeel (&lf);
    alert.addButton ("Save", 1);
    alert.addButton ("Don't save", 2);
    alert.addButton ("Cancel", 0);

    const auto image = alert.createComponentSnapshot (alert.getLocalBounds());
    // Starts at the window's height and moves up to the top of the highest button, so that the
    // light button captions are not taken for message text.
    int buttonsTop = alert.getHeight();
    for (auto* child : alert.getChildren())
        if (dynamic_cast<juce::TextButton*> (child) != nullptr)
            buttonsTop = std::min (buttonsTop, child->getY());

    AlertPixels found;
    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
    // Two pixels are left out along each side, which keeps the window's outline out of the count.
    for (int y = 2; y < buttonsTop - 2; ++y)
        for (int x = 2; x < image.getWidth() - 2; ++x)
        {
            const auto c = pixels.getPixelColour (x, y);
            const int r = c.getRed(), g = c.getGreen(), b = c.getBlue();
            // A pixel like (230, 80, 60) is icon, since red leads both other channels by more than
            // 50. One like (220, 220, 225) is text, since its channels lie close together and are
            // bright. Blended pixels that fit neither rule are not counted.
            if (r - g > 50 && r - b > 50)
                found.iconRight = std::max (found.iconRight, x);
            else if (std::abs (r - g) < 25 && std::abs (g - b) < 25 && r > 170)
                found.textLeft = std::min (found.textLeft, x);
        }
    alert.setLookAndFeel (nullptr);
    return found;
}

TEST (KOLookAndFeelAlert, WarningIconStaysLeftOfTheMessage)
{
    // An AlertWindow puts itself on the desktop as it is built, so the X error handling has to be
    // in place first.
    test::tolerateXErrors();

    // The framework's own drawing overlaps, which shows the pixel check sees the fault.
    juce::LookAndFeel_V4 framework;
    const auto before = renderAlert (framework);
    ASSERT_GE (before.iconRight, 0);
    ASSERT_LT (before.textLeft, INT_MAX);
    EXPECT_GE (before.iconRight, before.textLeft);

    KOLookAndFeel lf;
    const auto after = renderAlert (lf);
    ASSERT_GE (after.iconRight, 0) << "the warning icon is still drawn";
    ASSERT_LT (after.textLeft, INT_MAX) << "the message is still drawn";
    // Demands a gap: with the icon ending at column 60, the text may start at 65 but not at 64.
    EXPECT_LT (after.iconRight + 4, after.textLeft);
}

//==============================================================================
// Update check

TEST (UpdateVersions, ComparesUpToFourBoundedParts)
{
    struct Case
    {
        const char* candidate;
        const char* current;
        bool newer;
    };
    // Missing parts count as zero, so "2" beats "1.9.9". A fifth part is ignored, which makes
    // "1.1.1.0.9" equal to "1.1.1". Surrounding blanks do no harm. An oversized number is held
    // within the int range: it still beats 1, but not 2147483647. The long text at the end starts
    // like a newer version and is turned down all the same.
    const Case cases[] = {
        { "1.1.2", "1.1.1", true },
        { "1.1.1", "1.1.1", false },
        { "1.1.0", "1.1.1", false },
        { "1.1.1.1", "1.1.1", true },
        { "2", "1.9.9", true },
        { " 1.2 ", "1.1.1", true },
        { "1.1.1.0.9", "1.1.1", false },
        { "1..5", "1.0.5", false },
        { "-3.0", "1.1.1", false },
        { "abc", "1.1.1", false },
        { "", "1.1.1", false },
        { "99999999999999999999999.0", "1.1.1", true },
        { "1.99999999999999999999999", "1.2147483647", false },
        { "1.1.1.1-but-then-a-very-long-tail-of-text-that-no-version-would-ever-carry", "1.1.1", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (UpdateChecker::isNewer (c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

// One version, set in one place: what the toolbar shows and the update check compares is
// what the start-up log, the latency records and the resource snapshots name.
TEST (UpdateVersions, EveryPlaceNamesTheOneVersion)
{
    juce::ApplicationProperties settings;
    // The options are set before the snapshot is read, since readSnapshot is given these settings.
    settings.setStorageParameters (settingsOptions());
    const auto version = juce::String (MainComponent::installedVersion);
    // The number is written out on purpose: a new version has to be entered here as well.
    EXPECT_EQ (version, "1.1.1");
    EXPECT_TRUE (LatencyDatabase().buildUserDocument().contains ("\"generator\": \"KO Stagebay " + version + "\","));
    EXPECT_EQ (ResourceRegistry::readSnapshot (settings, nullptr).host, version);
}

TEST (UpdateDownloadUrl, OnlyPlainHttpsAddressesOnTheMakersHostSurvive)
{
    const juce::String site = UpdateChecker::makerSiteUrl();
    // The part after the scheme, so the cases below can rebuild the address with other schemes,
    // ports and prefixes.
    const juce::String host = site.fromFirstOccurrenceOf ("://", false, false);
    struct Case
    {
        juce::String address;
        juce::String expected; // empty: refused
    };
    // Accepted addresses come back in one form: scheme and host as in the site address, the
    // default port 443 dropped, and an empty path turned into "/". The others differ in host,
    // scheme or port, carry a user part, hold characters such as quotes or a semicolon, have a
    // broken percent escape ("%zz", "%2"), or are too long with a path of 600 letters. Those give
    // an empty string.
    const Case cases[] = {
        { site + "/descargas/KO-1.2.zip", site + "/descargas/KO-1.2.zip" },
        { "HTTPS://" + host.toUpperCase() + "/d?v=1.2&os=linux#x", site + "/d?v=1.2&os=linux#x" },
        { "https://" + host + ":443/d", site + "/d" },
        { "https://" + host, site + "/" },
        { "https://" + host + "/a%20b", site + "/a%20b" },
        { "https://evil.example/descargas/x", {} },
        { "https://" + host + ".evil.example/x", {} },
        { "https://evil.example/" + host, {} },
        { "https://user:pw@" + host + "/x", {} },
        { "https://evil.example@" + host + "/x", {} },
        { "https://" + host + ":8443/x", {} },
        { "http://" + host + "/x", {} },
        { "javascript://" + host + "/x", {} },
        { "https://" + host + "/x;rm -rf ~", {} },
        { "https://" + host + "/$(touch /tmp/x)", {} },
        { "https://" + host + "/`id`", {} },
        { "https://" + host + "/a'b", {} },
        { "https://" + host + "/a\"b", {} },
        { "https://" + host + "/a|b", {} },
        { "https://" + host + "/a%zz", {} },
        { "https://" + host + "/a%2", {} },
        { "https://" + host + "/" + juce::String::repeatedString ("a", 600), {} },
        { {}, {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ (UpdateChecker::checkedMakerUrl (c.address), c.expected) << c.address;
}

using LocalServer = test::LocalHttpServer;

struct UpdateCheck : ::testing::Test
{
    UpdateCheck() { previousPipe = std::signal (SIGPIPE, SIG_IGN); } // the server writes to closed peers
    ~UpdateCheck() override
    {
        // The feed address is shared by the whole process; clearing it keeps later tests away from
        // a server that has gone.
        UpdateChecker::setFeedUrlForTesting ({});
        std::signal (SIGPIPE, previousPipe);
    }

    // Runs one check against the server and returns every delivery it made.
    std::vector<UpdateInfo> check (const LocalServer& server)
    {
        std::vector<UpdateInfo> results;
        // Set before the check starts, because the check has to find the local server's address
        // when it asks.
        UpdateChecker::setFeedUrlForTesting (server.url (UpdateChecker::feedPath));
        // The callback runs on the message thread, which is also the thread that waits below, so
        // the vector needs no lock.
        UpdateChecker::checkAsync ("1.1.1", [&results] (UpdateInfo info) {
            EXPECT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());
            results.push_back (std::move (info));
        });
        // The answer arrives through the message loop, so the loop has to be pumped; sleeping here
        // would hold the delivery back.
        EXPECT_TRUE (test::pumpUntil ([&] { return ! results.empty(); }, 20000));
        test::pumpMessagesFor (200); // a second delivery would arrive here
        return results;
    }

    using Handler = void (*) (int);
    Handler previousPipe = SIG_DFL;
};

TEST_F (UpdateCheck, NewerVersionIsDeliveredOnceWithItsCheckedAddress)
{
    const auto site = UpdateChecker::makerSiteUrl();
    struct Case
    {
        juce::String url;
        juce::String expected;
    };
    // An address that passes the check is delivered as it is. An empty or refused one is replaced
    // by the product page, and the notice itself is still given.
    const Case cases[] = {
        { site + "/descargas/KO-1.2.zip", site + "/descargas/KO-1.2.zip" },
        { "", UpdateChecker::productPageUrl() },
        { "https://evil.example/KO.zip", UpdateChecker::productPageUrl() },
        { site + "/x;$(reboot)", UpdateChecker::productPageUrl() },
    };
    for (const auto& c : cases)
    {
        // The var made from this pointer below takes a counted reference, so the object is freed
        // along with it.
        auto* feed = new juce::DynamicObject();
        // The blanks around the number have to be gone from the delivered version.
        feed->setProperty ("version", " 1.2.0 ");
        feed->setProperty ("url", c.url);
        const auto json = juce::JSON::toString (juce::var (feed));
        LocalServer server ([json] (juce::StreamingSocket& s) { LocalServer::sendJson (s, json); });
        ASSERT_TRUE (server.ok());

        const auto results = check (server);
        ASSERT_EQ (results.size(), 1u) << c.url;
        EXPECT_TRUE (results[0].available);
        EXPECT_EQ (results[0].latestVersion, "1.2.0");
        EXPECT_EQ (results[0].downloadUrl, c.expected) << c.url;
        // One check asks the server once.
        EXPECT_EQ (server.requests(), 1);
    }
}

TEST_F (UpdateCheck, UnusableAnswersGiveNoNotice)
{
    // None of these holds a usable newer version: it is equal, older, not a number, empty or
    // absent, or the answer is not a JSON object. The last one nests 100000 brackets, which would
    // cost a recursive parser a stack frame for each level.
    const juce::String answers[] = {
        R"({"version":"1.1.1","url":""})",
        R"({"version":"1.0.9"})",
        R"j({"version":"garbage; $(rm -rf ~)"})j",
        R"({"version":""})",
        R"({"url":"https://example.com"})",
        "<html><body>Not found</body></html>",
        R"(["2.0"])",
        juce::String::repeatedString ("[", 100000) + "\"9.9\"" + juce::String::repeatedString ("]", 100000),
    };
    for (const auto& answer : answers)
    {
        LocalServer server ([answer] (juce::StreamingSocket& s) { LocalServer::sendJson (s, answer); });
        ASSERT_TRUE (server.ok());
        const auto results = check (server);
        // An unusable answer is still delivered, once, with no update and both strings empty, so
        // the caller is not left waiting.
        ASSERT_EQ (results.size(), 1u) << answer.substring (0, 60);
        EXPECT_FALSE (results[0].available) << answer.substring (0, 60);
        EXPECT_TRUE (results[0].latestVersion.isEmpty());
        EXPECT_TRUE (results[0].downloadUrl.isEmpty());
    }
}

TEST_F (UpdateCheck, HugeBodyIsCutOffWithoutHarm)
{
    // Valid JSON with a newer version, so only the size cap can turn it down.
    const juce::String head = R"({"version":"9.9.9","pad":")";
    const juce::String tail = "\"}";
    constexpr juce::int64 total = 10 * 1024 * 1024;
    // The handler refers to the locals above. They are declared before the server, so they are
    // still there while it is being destroyed.
    LocalServer server ([&] (juce::StreamingSocket& s) {
        LocalServer::send (s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                  + juce::String (total) + "\r\nConnection: close\r\n\r\n" + head);
        juce::HeapBlock<char> chunk (64 * 1024);
        std::fill (chunk.get(), chunk.get() + 64 * 1024, 'a');
        // The head has already been sent and counts towards the announced length.
        juce::int64 sent = head.length();
        while (sent < total - tail.length())
        {
            // The last chunk is cut so that head, filler and tail add up to the total exactly. The
            // head has 26 characters and the tail 2, which leaves 10485732 bytes of filler: 159
            // full chunks of 65536 and one of 65508.
            const int n = (int) std::min<juce::int64> (64 * 1024, total - tail.length() - sent);
            if (! LocalServer::writeAll (s, chunk.get(), n))
                return; // the client hung up: expected
            sent += n;
        }
        LocalServer::send (s, tail);
    });
    ASSERT_TRUE (server.ok());

    const auto results = check (server);
    ASSERT_EQ (results.size(), 1u);
    // Taking in the whole body would have reported 9.9.9 as available.
    EXPECT_FALSE (results[0].available);
}

TEST_F (UpdateCheck, RedirectIsFollowedOnlyToHttps)
{
    auto* feed = new juce::DynamicObject();
    // The target offers a much newer version, so following the redirect would show in the result
    // as well as in the request count.
    feed->setProperty ("version", "9.0");
    const auto json = juce::JSON::toString (juce::var (feed));
    LocalServer target ([json] (juce::StreamingSocket& s) { LocalServer::sendJson (s, json); });
    const auto location = target.url (UpdateChecker::feedPath);
    LocalServer redirect ([location] (juce::StreamingSocket& s) {
        LocalServer::send (s, "HTTP/1.1 302 Found\r\nLocation: " + location
                                  + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    ASSERT_TRUE (target.ok() && redirect.ok());

    const auto results = check (redirect);
    ASSERT_EQ (results.size(), 1u);
    EXPECT_FALSE (results[0].available);
    EXPECT_EQ (redirect.requests(), 1);
    EXPECT_EQ (target.requests(), 0) << "an http redirect target is never asked";
}

TEST_F (UpdateCheck, NoServerStillAnswersOnce)
{
    int port = 0;
    {
        juce::StreamingSocket probe;
        // Port 0 lets the system choose a free one. The number is kept and the socket closes at
        // the end of the block, so the connection attempt below is refused.
        ASSERT_TRUE (probe.createListener (0, "127.0.0.1"));
        port = probe.getBoundPort();
    } // closed: nothing listens there now

    std::vector<UpdateInfo> results;
    UpdateChecker::setFeedUrlForTesting ("http://127.0.0.1:" + juce::String (port) + "/descargas/latest.json");
    UpdateChecker::checkAsync ("1.1.1", [&results] (UpdateInfo info) { results.push_back (info); });
    ASSERT_TRUE (test::pumpUntil ([&] { return ! results.empty(); }, 20000));
    // Leaves time for a second delivery, which the count below would catch.
    test::pumpMessagesFor (200);
    ASSERT_EQ (results.size(), 1u);
    EXPECT_FALSE (results[0].available);
}

// A check whose thread cannot be started still answers, once, and leaves nothing for a
// quit to wait for.
TEST_F (UpdateCheck, ACheckWithoutAThreadStillAnswersOnce)
{
    std::vector<UpdateInfo> results;
    // The check is started where new threads are refused. Its answer is collected later, from the
    // message loop, which is why the vector is declared out here.
    const auto refused = test::runWhereThreadsCannotStart ([&results] {
        UpdateChecker::checkAsync ("1.1.1", [&results] (UpdateInfo info) { results.push_back (info); });
    });
    if (! refused)
        GTEST_SKIP() << "the kernel takes no seccomp filter here";

    // With a wait of 0 this can succeed only if no check is running at this moment.
    EXPECT_TRUE (UpdateChecker::stopPendingChecks (0)) << "no check is left running";
    ASSERT_TRUE (test::pumpUntil ([&] { return ! results.empty(); }, 5000));
    test::pumpMessagesFor (200);
    ASSERT_EQ (results.size(), 1u);
    EXPECT_FALSE (results[0].available);
}

// A server that takes the connection and never answers keeps a check waiting with no end;
// quitting must still be able to cut it short, since exit unloads the network library
// under a thread left inside it.
TEST_F (UpdateCheck, StoppingCutsShortACheckWaitingOnASilentServer)
{
    // The kernel completes the connection for a listening socket even though accept is not called,
    // so the client gets as far as waiting for a reply.
    juce::StreamingSocket silent;
    ASSERT_TRUE (silent.createListener (0, "127.0.0.1")); // connections queue, none is served

    std::vector<UpdateInfo> results;
    UpdateChecker::setFeedUrlForTesting ("http://127.0.0.1:" + juce::String (silent.getBoundPort())
                                         + "/descargas/latest.json");
    UpdateChecker::checkAsync ("1.1.1", [&results] (UpdateInfo info) { results.push_back (info); });
    test::pumpMessagesFor (500); // connected and waiting for an answer

    // True means that the check ended within the 5 seconds, although the server is still silent.
    EXPECT_TRUE (UpdateChecker::stopPendingChecks (5000));
    // A check that was cut short still delivers its answer, and that answer reports no update.
    ASSERT_TRUE (test::pumpUntil ([&] { return ! results.empty(); }, 2000));
    EXPECT_FALSE (results[0].available);
}

//==============================================================================
// Opening addresses and folders

struct DesktopOpen : ::testing::Test
{
    DesktopOpen()
    {
        // This call only picks an unused name; the folder itself is made on the next line.
        folder = juce::File::createTempFile ("ko-open");
        folder.createDirectory();
        fakeBin = folder.getChildFile ("bin");
        fakeBin.createDirectory();
        argvFile = folder.getChildFile ("argv");

        // Writes its arguments NUL-separated, renamed into place so the test never reads half.
        const auto script = fakeBin.getChildFile ("xdg-open");
        // The last arguments ask for plain text without a byte order mark and with LF line ends.
        // JUCE would otherwise write CRLF, and the carriage return would become part of the
        // interpreter's name in the first line.
        script.replaceWithText ("#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + argvFile.getFullPathName() + ".tmp'\nmv '"
                                + argvFile.getFullPathName() + ".tmp' '" + argvFile.getFullPathName() + "'\n",
                                false, false, "\n");
        // The search along PATH needs an executable file; without the permission the script would
        // not be run.
        script.setExecutePermission (true);

        const char* path = std::getenv ("PATH");
        // Copied into a string, since the pointer from getenv may not survive the setenv that
        // follows.
        oldPath = path != nullptr ? path : "";
        // Placed in front, so the script is found before an installed opener. The old entries stay
        // because the script itself needs mv.
        setPath (fakeBin.getFullPathName() + ":" + oldPath);
    }

    ~DesktopOpen() override
    {
        setPath (oldPath);
        folder.deleteRecursively();
    }

    static void setPath (const juce::String& value) { ::setenv ("PATH", value.toRawUTF8(), 1); }

    // The arguments the fake opener received, once it has run.
    std::optional<juce::StringArray> received()
    {
        // The file appears by a rename, so once it exists it is complete. No file within 5 seconds
        // means that the opener did not run.
        if (! test::waitFor ([&] { return argvFile.existsAsFile(); }, 5000))
            return std::nullopt;
        juce::MemoryBlock bytes;
        argvFile.loadFileAsData (bytes);
        // Removed after reading, so the next call waits for a new run and does not return the old
        // arguments.
        argvFile.deleteFile();
        juce::StringArray arguments;
        const auto* data = static_cast<const char*> (bytes.getData());
        size_t start = 0;
        // Each NUL ends one argument: "a", NUL, "b", NUL gives two. Blanks and line breaks inside
        // an argument are kept, and two NULs in a row give an empty argument.
        for (size_t i = 0; i < bytes.getSize(); ++i)
            if (data[i] == '\0')
            {
                arguments.add (juce::String::fromUTF8 (data + start, (int) (i - start)));
                start = i + 1;
            }
        return arguments;
    }

    // State Z marks a child that has exited but has not been waited for. The parent is compared as
    // well, so other programs' processes do not count.
    static bool zombieChildLeft()
    {
        for (const int pid : platform::listAllPids())
            if (const auto info = platform::describe (pid); info && info->parentPid == ::getpid() && info->state == 'Z')
                return true;
        return false;
    }

    juce::File folder, fakeBin, argvFile;
    juce::String oldPath;
};

TEST_F (DesktopOpen, TextArrivesAsOneVerbatimArgument)
{
    // Three of the texts would create this file if a shell evaluated them.
    const auto canary = folder.getChildFile ("canary");
    const juce::String texts[] = {
        "https://example.com/a?b=1&c=2",
        "it's a \"quoted\" name",
        "$(touch " + canary.getFullPathName() + ")",
        "`touch " + canary.getFullPathName() + "`",
        "x; touch " + canary.getFullPathName(),
        "a | b > c",
        "/tmp/folder with blanks/and ünïcode",
    };
    for (const auto& text : texts)
    {
        ASSERT_TRUE (platform::openWithDesktop (text)) << text;
        const auto arguments = received();
        ASSERT_TRUE (arguments.has_value()) << text;
        // The comparison is with a list of one element, so text that was split at its blanks or
        // lost its quotes fails here.
        EXPECT_EQ (*arguments, juce::StringArray (text));
    }
    EXPECT_FALSE (canary.exists()) << "no shell ran the text";
    // The opener can end a little after its file appears, so reaping it is given some time.
    EXPECT_TRUE (test::waitFor ([] { return ! zombieChildLeft(); }, 5000)) << "the opener is reaped";
}

TEST_F (DesktopOpen, RefusalsAreLoggedAndStartNothing)
{
    // Installed before the first call, so that it catches the messages of the refusals below.
    test::LogCapture log;

    // Text that begins with a dash would reach the opener as an option, so it is refused, as is an
    // empty text.
    EXPECT_FALSE (platform::openWithDesktop ("--help"));
    EXPECT_FALSE (platform::openWithDesktop ({}));

    EXPECT_FALSE (platform::revealFolder (folder.getChildFile ("missing")));
    EXPECT_TRUE (log.contains ("no such folder"));

    const auto emptyBin = folder.getChildFile ("empty");
    emptyBin.createDirectory();
    // PATH now names one empty folder, so no opener can be found. The fixture's destructor puts
    // the old value back.
    setPath (emptyBin.getFullPathName());
    EXPECT_FALSE (platform::openWithDesktop ("https://example.com"));
    EXPECT_TRUE (log.contains ("xdg-open is not installed"));

    // An opener started by mistake would need a moment to write its file, so the check waits
    // before looking.
    juce::Thread::sleep (300);
    EXPECT_FALSE (argvFile.exists());
}

TEST_F (DesktopOpen, RevealHandsAnExistingFolderOver)
{
    // The name contains blanks, so the full path has to arrive as a single argument.
    const auto logs = folder.getChildFile ("KO Stagebay Logs");
    ASSERT_TRUE (logs.createDirectory());
    ASSERT_TRUE (platform::revealFolder (logs));
    const auto arguments = received();
    ASSERT_TRUE (arguments.has_value());
    EXPECT_EQ (*arguments, juce::StringArray (logs.getFullPathName()));
}
} // namespace
} // namespace ko
