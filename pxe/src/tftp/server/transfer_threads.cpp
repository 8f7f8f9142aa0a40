#include "tftp/server/transfer_threads.h"

#include <algorithm>

namespace kalvero_pxe::tftp {

namespace asio = boost::asio;

TransferThreads::TransferThreads(std::size_t count) {
    count = std::max<std::size_t>(count, 1);
    for (std::size_t i = 0; i < count; ++i) {
        // One thread per loop: the loop can skip the locking that several
        // threads of one loop would need.
        loops_.push_back(std::make_unique<asio::io_context>(1));
        guards_.push_back(asio::make_work_guard(*loops_.back()));
    }
    for (auto& loop : loops_) threads_.emplace_back([&io = *loop] { io.run(); });
}

TransferThreads::~TransferThreads() { stop(); }

std::vector<asio::any_io_executor> TransferThreads::executors() const {
    std::vector<asio::any_io_executor> executors;
    for (const auto& loop : loops_) executors.emplace_back(loop->get_executor());
    return executors;
}

void TransferThreads::stop() {
    guards_.clear();
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

std::size_t TransferThreads::default_count() {
    // Lock-step transfers are bound by round trips rather than by one core,
    // but several of them need several cores; more threads than eight only
    // add idle loops.
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 2, 8);
}

}  // namespace kalvero_pxe::tftp
