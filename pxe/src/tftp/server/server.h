// The TFTP service: one UDP socket that takes requests, and one task per
// accepted request with a socket of its own, so that every transfer has its
// own transfer identifier. Built by TftpServiceBuilder.
//
// The receive loop, the request tasks and the set of active peers run on one
// strand, so the set needs no lock of its own. A task hands its transfer to
// one of the transfer executors for as long as the transfer runs and takes
// it back on the strand at its end, so that transfers run side by side on
// several threads while opens and the set stay on the strand.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "tftp/error.h"
#include "tftp/server/handler.h"
#include "tftp/server/settings.h"

namespace kalvero_pxe::tftp {

// Transfers running at once. Each holds a socket and a file, and a request
// costs a spoofer one datagram, so without a cap forged requests could use
// up every descriptor of the process. A request beyond it gets an ERROR.
inline constexpr std::size_t max_active_transfers = 50;

class HandlerSlot;
class TransferLoops;
using ActivePeers = std::unordered_set<boost::asio::ip::udp::endpoint>;

class TftpService {
public:
    TftpService(TftpService&&) = default;
    ~TftpService();

    // Receives requests until the socket reports a receive error, which it
    // gives back (Io). Must run on the service's executor.
    boost::asio::awaitable<ServerError> serve();

    const boost::asio::strand<boost::asio::any_io_executor>& executor() const { return strand_; }
    boost::asio::ip::udp::endpoint local_endpoint() const;

private:
    friend class TftpServiceBuilder;
    TftpService(boost::asio::strand<boost::asio::any_io_executor> strand, boost::asio::ip::udp::socket socket,
                std::shared_ptr<RequestHandler> handler, ServiceSettings settings,
                boost::asio::ip::address local_ip, std::vector<boost::asio::any_io_executor> transfer_executors);

    void accept(const boost::asio::ip::udp::endpoint& peer, TftpPacket&& request);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::ip::udp::socket socket_;
    std::shared_ptr<HandlerSlot> handler_;
    std::shared_ptr<ActivePeers> active_peers_;
    std::shared_ptr<TransferLoops> transfer_loops_;
    ServiceSettings settings_;
    boost::asio::ip::address local_ip_;
};

// Sends one ERROR for error to peer from a fresh socket on local_ip, never
// resent; gives what went wrong, if anything.
boost::asio::awaitable<std::optional<ServerError>> send_error_reply(const boost::asio::any_io_executor& executor,
                                                                    const ServerError& error,
                                                                    const boost::asio::ip::udp::endpoint& peer,
                                                                    const boost::asio::ip::address& local_ip);

// The program's TFTP server: the files below tftp_home, read-only, on UDP
// port 69 of every interface, until the process ends. Failures to start are
// fatal stops.
void run_tftp_server(const std::string& tftp_home);

}  // namespace kalvero_pxe::tftp
