// The slave's link to its master: log in with the installation's API key,
// forward the session reports of the link queue, read the master's answers,
// and after any failure wait 5 seconds and connect again, for the life of
// the process.
#pragma once

#include "master/link_queue.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace kalvero_server {

// `certificate` is the PEM text of the installation's CA: the master's
// certificate must be issued by it and name the URL's host, or the login
// (with the key) is never sent.
boost::asio::awaitable<void> run_master_link(std::string url, std::string certificate, std::string api_key,
                                             LinkReceiver queue);

}  // namespace kalvero_server
