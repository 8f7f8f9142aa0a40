// Whether a read transfer polls its socket for a while before it sleeps in
// the event loop for the next ACK.
//
// A lock-step transfer waits for an ACK after every block. On a fast link
// the ACK comes within microseconds, and sleeping for it costs more than the
// wait itself: the thread leaves its core, and the peer's send must wake it
// on another. Polling the socket for a short while takes the ACK without that
// wake-up. Where ACKs come later than the poll lasts (a slow client, a real
// network), each miss costs the whole poll in processor time, so misses in a
// row turn polling off for a stretch of waits that doubles with each further
// run of misses, and one ACK caught while polling turns it fully on again.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kalvero_pxe::tftp {

// How long one wait polls before it sleeps: longer than a client on the
// same machine needs to answer even a 64 KiB block, far shorter than any
// time-out.
inline constexpr std::chrono::microseconds ack_poll_time{200};

class AckSpin {
public:
    // Misses in a row that turn polling off.
    static constexpr std::uint32_t misses_to_pause = 4;
    // Waits without polling after the first run of misses, and at most.
    static constexpr std::uint32_t first_pause_waits = 16;
    static constexpr std::uint32_t longest_pause_waits = 1024;

    // Whether the wait starting now polls first; a wait that does not poll
    // counts towards the end of a pause.
    bool begin_wait() {
        if (paused_waits_ == 0) return true;
        --paused_waits_;
        return false;
    }

    // A datagram came while the wait polled.
    void caught() {
        misses_ = 0;
        next_pause_waits_ = first_pause_waits;
    }

    // The wait polled for its whole time and then had to sleep.
    void missed() {
        if (++misses_ < misses_to_pause) return;
        misses_ = 0;
        paused_waits_ = next_pause_waits_;
        next_pause_waits_ = std::min(next_pause_waits_ * 2, longest_pause_waits);
    }

private:
    std::uint32_t misses_ = 0;
    std::uint32_t paused_waits_ = 0;
    std::uint32_t next_pause_waits_ = first_pause_waits;
};

}  // namespace kalvero_pxe::tftp
