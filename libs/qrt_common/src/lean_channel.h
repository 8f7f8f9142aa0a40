// Asio channels that allocate nothing while empty.
//
// Asio's own channels keep their buffered values in a std::deque, which
// allocates a map and a 512-byte block as soon as it is constructed, even for
// a channel of capacity 0 that never buffers anything. A connection holds
// several channels for its whole life, most of them empty nearly all the
// time, so that block is paid once per channel per idle connection. These
// keep the values in a list instead: nothing while empty, one node per value
// while buffered.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/basic_channel.hpp>
#include <boost/asio/experimental/basic_concurrent_channel.hpp>
#include <boost/asio/experimental/channel_traits.hpp>

#include <list>

namespace qrt_common {

template <class... Signatures>
struct LeanChannelTraits : boost::asio::experimental::channel_traits<Signatures...> {
    template <class... NewSignatures>
    struct rebind {
        using other = LeanChannelTraits<NewSignatures...>;
    };

    template <class Element>
    struct container {
        using type = std::list<Element>;
    };
};

// Like asio::experimental::channel: for users on one strand or thread.
template <class... Signatures>
using LeanChannel =
    boost::asio::experimental::basic_channel<boost::asio::any_io_executor, LeanChannelTraits<>, Signatures...>;

// Like asio::experimental::concurrent_channel: safe from any thread.
template <class... Signatures>
using LeanConcurrentChannel =
    boost::asio::experimental::basic_concurrent_channel<boost::asio::any_io_executor, LeanChannelTraits<>,
                                                        Signatures...>;

}  // namespace qrt_common
