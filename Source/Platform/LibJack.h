#pragma once

#include <jack/types.h>

namespace ko::platform
{
// The few libjack functions the host calls itself. libjack is reached the way JUCE reaches
// it, through the one instance dlopen shares, so the host does not link it; a function that
// cannot be found stays null.
struct LibJack
{
    using OpenFn = jack_client_t* (*) (const char*, jack_options_t, jack_status_t*, ...);
    using CloseFn = int (*) (jack_client_t*);
    using SetSizeFn = int (*) (jack_client_t*, jack_nframes_t);
    using GetSizeFn = jack_nframes_t (*) (jack_client_t*);

    OpenFn open = nullptr;
    CloseFn close = nullptr;
    SetSizeFn setBufferSize = nullptr;
    GetSizeFn getBufferSize = nullptr;

    static const LibJack& get();

private:
    LibJack();
};
} // namespace ko::platform
