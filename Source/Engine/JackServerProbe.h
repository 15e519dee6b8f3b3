#pragma once

#include <memory>

namespace ko
{
/** Asks the JACK server that JUCE's JACK devices use whether it answers, without
    keeping the caller waiting longer than it allows. Every libjack request waits for
    the server's reply, with no time limit: a frozen server (stopped, or stuck) would
    otherwise hold the message thread in the first call that closes or scans a JACK
    device. The question is asked on a helper thread of its own; a probe that is still
    waiting for a frozen server is waited on again rather than joined by another. */
class JackServerProbe
{
public:
    enum class Answer
    {
        answers, ///< a client could connect
        absent,  ///< refused at once: no server (or no JACK library)
        silent   ///< no reply within the time allowed: the server is frozen
    };

    JackServerProbe() = default;
    ~JackServerProbe();

    Answer ask (int timeoutMs);

private:
    struct Probe;
    std::shared_ptr<Probe> pending;

    JackServerProbe (const JackServerProbe&) = delete;
    JackServerProbe& operator= (const JackServerProbe&) = delete;
};
} // namespace ko
