// The address texts that come from outside: x-real-ip (a trusted proxy's
// client address) and the KALVERO_TRUSTED_PROXIES list.
//
// Input: byte 0 picks the parser (bit 0), the rest is the text. Checks: a
// parsed address formats to a text that parses to the same address; a refusal
// says why; a proxy list never trusts an address the list does not name
// beyond loopback, and trusts loopback always.
#include "support/fuzz_support.h"

#include "base/socket_addr.h"
#include "http/trusted_proxies.h"

#include <algorithm>

using kalvero_fuzz::check;
using namespace kalvero_server;
namespace ip = boost::asio::ip;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalvero_fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text = kalvero_fuzz::as_text(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        std::string why;
        const auto parsed = parse_socket_addr(text, &why);
        if (!parsed) {
            check(!why.empty(), "refused without a reason");
            return 0;
        }
        const std::string formatted = format_socket_addr(*parsed);
        const auto again = parse_socket_addr(formatted);
        check(again && *again == *parsed, "formatted address does not parse back");
        return 0;
    }
    std::vector<std::string> bad;
    const TrustedProxies trusted = TrustedProxies::parse(text, &bad);
    check(trusted.is_trusted(ip::make_address("127.0.0.1")), "loopback v4 not trusted");
    check(trusted.is_trusted(ip::make_address("::1")), "loopback v6 not trusted");
    std::size_t items = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.empty()) continue;
        ++items;
        if (std::find(bad.begin(), bad.end(), item) != bad.end()) continue;
        // An accepted item trusts the address it names (the network's own
        // address with a prefix).
        boost::system::error_code ec;
        const auto addr = ip::make_address(std::string(item.substr(0, item.find('/'))), ec);
        check(!ec, "accepted an item whose address does not parse");
        check(trusted.is_trusted(addr), "accepted item does not trust its own address");
    }
    if (bad.size() == items) {
        check(!trusted.is_trusted(ip::make_address("203.0.113.9")), "only bad items, yet an outside v4 trusted");
        check(!trusted.is_trusted(ip::make_address("2001:db8::9")), "only bad items, yet an outside v6 trusted");
    }
    return 0;
}
