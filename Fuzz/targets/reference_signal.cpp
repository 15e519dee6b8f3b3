// The reference signal a measurement run plays: the WAV file decoded whole into memory
// within the size caps, or refused with its code and nothing kept.

#include "FuzzSupport.h"

#include "Bench/ReferenceSignal.h"

// Stores the input under a fixed WAV name, loads it into a new ReferenceSignal and checks that
// return value, info and buffer agree. A refused input ends there; a loaded one goes on to the
// hash, shape and size checks.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Being static, this makes the folder on the first input only; later inputs reuse the result.
    static const bool folder = ko::fuzz::workFolder().getChildFile ("Bench/Signals").createDirectory().wasOk();
    KO_FUZZ_CHECK (folder, "the signals folder is made");
    const auto file = ko::fuzz::writeInput ("Bench/Signals/pink.wav", data, size);

    ko::ReferenceSignal signal;
    const bool loaded = signal.load (file);
    const auto& info = signal.info;
    KO_FUZZ_CHECK (loaded == info.loaded, "the result and the info agree");
    KO_FUZZ_CHECK (info.file == "Bench/Signals/pink.wav", "the file is named from the Bench folder on");

    if (! loaded)
    {
        KO_FUZZ_CHECK (info.error.isNotEmpty(), "a refused signal gives its code");
        // Either count at zero is enough, so a buffer with channels but no samples passes.
        KO_FUZZ_CHECK (signal.buffer.getNumChannels() == 0 || signal.buffer.getNumSamples() == 0,
                       "a refused signal keeps no samples");
        return 0;
    }

    // SHA-256 gives 32 bytes, hence 64 hex digits.
    KO_FUZZ_CHECK (info.error.isEmpty() && info.sha256.length() == 64, "a loaded signal has its hash");
    KO_FUZZ_CHECK (signal.buffer.getNumChannels() == info.channels && signal.buffer.getNumSamples() == info.frames,
                   "the buffer holds every frame of every channel");
    // Counted as floats whatever the WAV's bit depth: 48000 stereo frames make 384000 bytes.
    KO_FUZZ_CHECK (info.frames * info.channels * (std::int64_t) sizeof (float) <= ko::ReferenceSignal::maxDecodedBytes,
                   "the decoded samples stay within the cap");
    return 0;
}
