#include "platform/files.h"

namespace kalvero_pxe::platform {

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

File::File(File&& other) noexcept : native_(other.native_) { other.native_ = invalid_native; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        native_ = other.native_;
        other.native_ = invalid_native;
    }
    return *this;
}

File::~File() { close(); }

}  // namespace kalvero_pxe::platform
