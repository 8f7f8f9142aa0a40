// The threads that run TFTP transfers: each has an event loop of its own,
// so that transfers run side by side on several cores while each transfer,
// kept on one loop for its whole life, needs no strand.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kalvero_pxe::tftp {

class TransferThreads {
public:
    // At least one thread.
    explicit TransferThreads(std::size_t count);
    TransferThreads(const TransferThreads&) = delete;
    TransferThreads& operator=(const TransferThreads&) = delete;
    // Stops the loops and waits for their threads.
    ~TransferThreads();

    // One executor per thread, for TftpServiceBuilder::transfer_executors.
    std::vector<boost::asio::any_io_executor> executors() const;

    // Stops the loops and waits for their threads; what they still held is
    // released with this object.
    void stop();

    // The count that suits this machine: one per core, within bounds.
    static std::size_t default_count();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
};

}  // namespace kalvero_pxe::tftp
