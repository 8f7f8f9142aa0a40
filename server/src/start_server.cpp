#include "start_server.h"

#include "command_line.h"
#include "fatal.h"

namespace kalvero_server {

boost::asio::awaitable<void> start_server(std::vector<std::string> args) {
    auto options = parse_options(args);
    if (!options) fatal_stop("Can't parse options", options.error());
    co_await run_server(std::move(*options));
}

boost::asio::awaitable<void> run_server(Options options) {
    // The rest of start-up (geolocation, logging, mode, listeners) comes here.
    (void)options;
    co_return;
}

}  // namespace kalvero_server
