#pragma once

namespace ko::platform
{

/** Membership of a worker thread in an audio workgroup: while a token holds a
    membership, the thread counts as part of the audio device's deadline work.
    Linux has no audio workgroups, so a token never holds anything; reset()
    leaves nothing. It is kept so the hand-over path stays the same on every
    system. */
class WorkgroupToken
{
public:
    WorkgroupToken() = default;
    WorkgroupToken (const WorkgroupToken&) = delete;
    WorkgroupToken& operator= (const WorkgroupToken&) = delete;

    void reset() noexcept {}
    bool isHoldingMembership() const noexcept { return false; }
};

/** The audio device's workgroup as the device hands it over. Linux has none:
    every value is the empty, invalid workgroup and joining always fails. The
    worker pool still stores it, counts hand-overs and lets its workers "join"
    at their next wake, so the code path is the one a system with workgroups
    would run. */
class AudioWorkgroup
{
public:
    AudioWorkgroup() = default;

    bool isValid() const noexcept { return false; }
    explicit operator bool() const noexcept { return isValid(); }

    /** Adds the calling thread to this workgroup, held by the token. Always
        false here; the token is left empty. */
    bool join (WorkgroupToken& token) const noexcept
    {
        token.reset();
        return false;
    }

    void erase() noexcept {}

    bool operator== (const AudioWorkgroup&) const noexcept { return true; }
    bool operator!= (const AudioWorkgroup& other) const noexcept { return ! (*this == other); }
};

} // namespace ko::platform
