// Builds DHCP datagrams byte by byte, as a client would send them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace kalvero_pxe::dhcp::testing {

class DatagramBuilder {
public:
    DatagramBuilder() : bytes_(240, 0) {
        bytes_[0] = 1;  // BOOTREQUEST
        bytes_[1] = 1;
        bytes_[2] = 6;
        bytes_[236] = 99;
        bytes_[237] = 130;
        bytes_[238] = 83;
        bytes_[239] = 99;
    }

    DatagramBuilder& at(std::size_t offset, std::initializer_list<std::uint8_t> values) {
        std::size_t i = offset;
        for (auto v : values) {
            bytes_[i++] = v;
        }
        return *this;
    }

    DatagramBuilder& option(std::uint8_t code, std::initializer_list<std::uint8_t> data) {
        return option(code, std::vector<std::uint8_t>(data));
    }
    DatagramBuilder& option(std::uint8_t code, std::string_view text) {
        return option(code, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    DatagramBuilder& option(std::uint8_t code, const std::vector<std::uint8_t>& data) {
        bytes_.push_back(code);
        bytes_.push_back(static_cast<std::uint8_t>(data.size()));
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    DatagramBuilder& raw(std::initializer_list<std::uint8_t> data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    std::vector<std::uint8_t> end() const {
        auto out = bytes_;
        out.push_back(255);
        return out;
    }
    const std::vector<std::uint8_t>& unterminated() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace kalvero_pxe::dhcp::testing
