/*
 * Compares a rendered image pixel by pixel with a stored PNG, or stores it as the new PNG when the
 * environment asks for that. The checks run from cheap to costly: the reference must load, the
 * sizes must agree, and then the differing pixels are counted. A comparison that fails first
 * writes the image seen, so that the message can point to it.
 */
#include "Support/ReferenceImage.h"

#include <cstdlib>

namespace ko::test
{
namespace
{
juce::File referenceFolder()
{
    return juce::File (KO_TEST_SOURCE_DIR).getChildFile ("Tests/UI/reference");
}

bool writePng (const juce::Image& image, const juce::File& file)
{
    file.getParentDirectory().createDirectory();
    // FileOutputStream appends to a file that exists, so the old image has to go first or the new
    // one would land behind it.
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    return out.openedOk() && png.writeImageToStream (image, out);
}
} // namespace

::testing::AssertionResult matchesReferenceImage (const juce::Image& image, const juce::String& name)
{
    const auto reference = referenceFolder().getChildFile (name + ".png");

    // Update mode returns before anything is compared; a value other than exactly "1" leaves the
    // comparison on.
    if (const char* update = std::getenv ("KO_UPDATE_REFERENCE_IMAGES"); update != nullptr && juce::String (update) == "1")
    {
        if (! writePng (image, reference))
            return ::testing::AssertionFailure() << "could not write " << reference.getFullPathName();
        return ::testing::AssertionSuccess();
    }

    const auto actualFile = juce::File (KO_TEST_BUILD_DIR).getChildFile ("snapshots/" + name + "-actual.png");
    const auto expected = juce::ImageFileFormat::loadFrom (reference);
    if (! expected.isValid())
    {
        writePng (image, actualFile);
        return ::testing::AssertionFailure() << "no reference image " << reference.getFullPathName()
                                             << " (the image seen is " << actualFile.getFullPathName() << ")";
    }

    // The loop below uses one pair of coordinates for both images, so their sizes must be equal by
    // then.
    if (expected.getBounds() != image.getBounds())
    {
        writePng (image, actualFile);
        return ::testing::AssertionFailure() << name << ": size " << image.getWidth() << "x" << image.getHeight()
                                             << ", reference " << expected.getWidth() << "x" << expected.getHeight()
                                             << " (see " << actualFile.getFullPathName() << ")";
    }

    const juce::Image::BitmapData seen (image, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData want (expected, juce::Image::BitmapData::readOnly);
    int differing = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto a = seen.getPixelColour (x, y), b = want.getPixelColour (x, y);
            // A difference of 48 still passes and 49 counts. A pixel counts once however many
            // channels are off, and alpha is not looked at.
            if (std::abs (a.getRed() - b.getRed()) > 48 || std::abs (a.getGreen() - b.getGreen()) > 48
                || std::abs (a.getBlue() - b.getBlue()) > 48)
                ++differing;
        }

    // Integer division rounds down: 200 x 100 pixels allow 200 to differ, while an image of fewer
    // than 100 pixels allows none.
    const int allowed = image.getWidth() * image.getHeight() / 100;
    if (differing > allowed)
    {
        writePng (image, actualFile);
        return ::testing::AssertionFailure() << name << ": " << differing << " pixels differ from the reference (at most "
                                             << allowed << " may; see " << actualFile.getFullPathName() << ")";
    }
    return ::testing::AssertionSuccess();
}
} // namespace ko::test
