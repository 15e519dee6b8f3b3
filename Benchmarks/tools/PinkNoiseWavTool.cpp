// Writes the bench's 48 kHz pink-noise reference signal, for scripts that measure the host
// from a fresh checkout: ko_pink_noise_wav <file.wav> [seconds (default 30)] [rate (default 48000)]

#include "Bench/PinkNoiseWav.h"

#include <cstdio>
#include <cstdlib>

int main (int argc, char** argv)
{
    if (argc < 2 || argc > 4)
    {
        std::fprintf (stderr, "usage: %s <file.wav> [seconds] [rate]\n", argv[0]);
        return 2;
    }
    const auto seconds = argc >= 3 ? std::atof (argv[2]) : 30.0;
    const auto rate = argc >= 4 ? std::atof (argv[3]) : 48000.0;
    if (! (seconds > 0.0 && seconds <= 600.0) || ! (rate >= 8000.0 && rate <= 384000.0))
    {
        std::fprintf (stderr, "seconds must be in (0, 600] and rate in [8000, 384000]\n");
        return 2;
    }

    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    if (! ko::bench::writePinkNoiseWav (file, rate, 1, (int) (seconds * rate)))
    {
        std::fprintf (stderr, "could not write %s\n", file.getFullPathName().toRawUTF8());
        return 1;
    }
    std::printf ("%s\n", file.getFullPathName().toRawUTF8());
    return 0;
}
