/*
 * Ends a WebSocket's transport synchronously by closing it, reporting no error.
 */
#include "http/any_stream.h"


namespace kalvero_server {

void teardown(boost::beast::role_type, AnyStream& s, error_code& ec) {
    ec = {};
    s.close();
}

}  // namespace kalvero_server
