#include "http/any_stream.h"

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>

namespace kalvero_server {

void AnyStream::start_write(ConstBuffers b, IoHandler h) {
    if (discard_writes_) {
        const std::size_t n = boost::asio::buffer_size(b);
        boost::asio::post(impl_->executor(), boost::asio::append(std::move(h), error_code{}, n));
        return;
    }
    impl_->write(std::move(b), std::move(h));
}

void teardown(boost::beast::role_type, AnyStream& s, error_code& ec) {
    ec = {};
    s.close();
}

}  // namespace kalvero_server
