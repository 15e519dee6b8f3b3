// The input file of a measure child: read bounded from the log folder and parsed into the
// rate, the block size and the identifiers of the plugins to measure.

#include "FuzzSupport.h"

#include "App/MeasureChildFiles.h"
#include "Foundation/BoundedInput.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto file = ko::fuzz::writeInput ("measure-child-in-1.txt", data, size);
    const auto read = ko::BoundedInput::readTextFile (file, ko::MeasureChildFiles::maxInputBytes);
    if (! read.ok)
    {
        KO_FUZZ_CHECK (read.error.isNotEmpty(), "a refused input file says why");
        return 0;
    }

    const auto request = ko::MeasureChildFiles::parse (read.text);
    KO_FUZZ_CHECK (request.sampleRate > 0.0 && request.sampleRate <= ko::MeasureChildFiles::maxSampleRate,
                   "the rate is a usable one: " + juce::String (request.sampleRate));
    KO_FUZZ_CHECK (request.blockSize >= 1 && request.blockSize <= ko::MeasureChildFiles::maxBlockSize,
                   "the block size is a usable one: " + juce::String (request.blockSize));

    juce::String again;
    for (const auto& identifier : request.identifiers)
    {
        KO_FUZZ_CHECK (identifier.isNotEmpty() && identifier == identifier.trim(),
                       "an identifier is trimmed and not empty");
        KO_FUZZ_CHECK (! identifier.containsAnyOf ("\r\n"), "an identifier is one line");
        again << identifier << "\r\n";
    }

    // The identifiers written back the way the launcher writes them read the same.
    const auto reread = ko::MeasureChildFiles::parse ("48000 256\r\n" + again);
    KO_FUZZ_CHECK (reread.identifiers == request.identifiers, "the identifiers read back the same");
    return 0;
}
