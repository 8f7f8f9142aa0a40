// The proxy address of a connection (its URL, as a user types it) and the URL
// reader under it.
//
// Checks: a URL with a host reads back the same from its own serialised form
// (scheme, host, port, path); a proxy address either parses or fails with a
// Common error; the readable form of a proxy setting never shows its password
// (it is the same whatever the password).
#include "support/fuzz_support.h"

#include "stream/websocket.h"

using kalvero_fuzz::check;
using namespace qrt_common;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalvero_fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kalvero_fuzz::as_text(data, size);

    if (auto url = detail::parse_url(text); url && url->host) {
        std::string again = url->scheme + "://" + *url->host;
        if (url->port) again += ":" + std::to_string(*url->port);
        again += url->path_and_query;
        auto reread = detail::parse_url(again);
        check(reread.has_value(), "serialised URL does not parse");
        check(reread->scheme == url->scheme && reread->host == url->host && reread->port == url->port &&
                  reread->path_and_query == url->path_and_query,
              "serialised URL reads differently");
    }

    if (auto address = parse_proxy_address(text); !address) {
        check(address.error().kind() == CommonError::Kind::Common, "proxy address error is not Common");
    }

    // The readable form does not depend on the password at all (searching
    // it for the password's text would also find an escaped address that
    // happens to spell it).
    ClientProxy proxy;
    proxy.proxy = std::string(text);
    proxy.username = "user";
    proxy.password = "never-shown-password";
    const std::string shown = proxy.readable();
    proxy.password = "another-secret";
    check(proxy.readable() == shown, "readable proxy setting shows the password");
    return 0;
}
