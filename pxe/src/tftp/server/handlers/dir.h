// The request handler that serves files below one root directory. A
// requested name is taken apart at both separators and every component is
// checked before it is joined to the root, so a request can only ever name
// a file below the root by plain names. File work runs on the given pool.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <boost/asio/thread_pool.hpp>
#include <boost/system/result.hpp>

#include "tftp/error.h"
#include "tftp/server/handler.h"

namespace kalvero_pxe::tftp {

// The full path of the requested file below root, or PermissionDenied.
OpenResult<std::filesystem::path> resolve_request_path(const std::filesystem::path& root, std::string_view requested);

class DirectoryHandler final : public RequestHandler {
public:
    enum class Mode { ReadOnly, WriteOnly, ReadWrite };

    // Io when root cannot be resolved, NotDir when it is not a directory.
    // The pool must outlive the handler and everything it hands out.
    static boost::system::result<std::shared_ptr<DirectoryHandler>, ServerError> create(
        const std::filesystem::path& root, Mode mode, boost::asio::thread_pool& pool);

    const std::filesystem::path& root() const { return root_; }

    boost::asio::awaitable<OpenResult<OpenedForRead>> open_for_read(const boost::asio::ip::udp::endpoint& peer,
                                                                   const std::string& path) override;
    boost::asio::awaitable<OpenResult<std::unique_ptr<ByteWriter>>> open_for_write(
        const boost::asio::ip::udp::endpoint& peer, const std::string& path,
        std::optional<std::uint64_t> size) override;

private:
    DirectoryHandler(std::filesystem::path root, bool serve_reads, bool serve_writes, boost::asio::thread_pool& pool)
        : root_(std::move(root)), serve_reads_(serve_reads), serve_writes_(serve_writes), pool_(pool) {}

    std::filesystem::path root_;  // canonical, absolute
    bool serve_reads_;
    bool serve_writes_;
    boost::asio::thread_pool& pool_;
};

}  // namespace kalvero_pxe::tftp
