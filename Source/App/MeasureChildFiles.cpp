#include "App/MeasureChildFiles.h"

#include "Foundation/TextNumbers.h"

namespace ko
{
namespace
{
juce::String suffixFor (const juce::String& poolId)
{
    return poolId.isEmpty() ? juce::String() : "-" + poolId;
}
} // namespace

juce::File MeasureChildFiles::inputFile (const juce::File& logFolder, const juce::String& poolId)
{
    return logFolder.getChildFile ("measure-child-in" + suffixFor (poolId) + ".txt");
}

juce::File MeasureChildFiles::outputFile (const juce::File& logFolder, const juce::String& poolId)
{
    return logFolder.getChildFile ("measure-child-out" + suffixFor (poolId) + ".txt");
}

MeasureChildFiles::Request MeasureChildFiles::parse (const juce::String& text)
{
    Request request;
    const auto lines = juce::StringArray::fromLines (text);

    if (! lines.isEmpty())
    {
        // Every blank splits: the launcher writes exactly one, so anything else is not
        // guessed at.
        juce::StringArray tokens;
        const auto& first = lines[0];
        for (int start = 0;;)
        {
            const int blank = first.indexOfChar (start, ' ');
            tokens.add (first.substring (start, blank < 0 ? first.length() : blank));
            if (blank < 0)
                break;
            start = blank + 1;
        }

        if (tokens.size() >= 2)
        {
            // JUCE's number readers overflow a signed int on a long exponent or a long run of
            // digits. The launcher writes a plain decimal rate, so a rate with an exponent is
            // not read at all, and the block size is read held to int's range.
            const auto rate = tokens[0].containsAnyOf ("eE") ? 0.0 : leadingDouble (tokens[0]);
            const auto block = leadingInteger (tokens[1]);
            // Written so that a rate that is not a number fails the test too.
            request.sampleRate = (rate > 0.0 && rate <= maxSampleRate) ? rate : 48000.0;
            request.blockSize = (block >= 1 && block <= maxBlockSize) ? block : 256;
        }
    }

    for (int i = 1; i < lines.size(); ++i)
        if (const auto identifier = lines[i].trim(); identifier.isNotEmpty())
            request.identifiers.add (identifier);

    return request;
}

bool MeasureChildFiles::appendResult (const juce::File& output, const juce::String& identifier, int samples)
{
    juce::FileOutputStream out (output, 16384);
    if (! out.openedOk())
        return false;

    out << identifier << "\t" << juce::String (samples) << "\r\n";
    out.flush();
    return out.getStatus().wasOk();
}
} // namespace ko
