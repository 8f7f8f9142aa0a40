/*
 * Checks that error codes from the standard library and from Boost are sorted into the same kinds,
 * and that their text is the plain system description.
 */
#include "platform/system.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <future>

namespace kalvero_pxe::platform {
namespace {

TEST(Platform, ClassifiesSystemErrorsOfBothLibraries) {
    struct Case {
        int value;
        IoErrorKind kind;
    };
    // EADDRINUSE stands for system errors without a kind of their own, which give OtherSystem.
    const Case cases[] = {
        {ENOENT, IoErrorKind::NotFound},       {EACCES, IoErrorKind::PermissionDenied},
        {EEXIST, IoErrorKind::AlreadyExists},  {ENOSPC, IoErrorKind::DiskFull},
        {EADDRINUSE, IoErrorKind::OtherSystem},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_io_error(std::error_code(c.value, std::system_category())), c.kind);
        EXPECT_EQ(classify_io_error(std::error_code(c.value, std::generic_category())), c.kind);
        EXPECT_EQ(classify_io_error(boost::system::error_code(c.value,
                                                              boost::system::system_category())),
                  c.kind);
    }
    // These two codes belong to categories of their own, so their numbers must not be read as
    // errno values. They give Other, not OtherSystem.
    EXPECT_EQ(classify_io_error(boost::asio::error::make_error_code(boost::asio::error::eof)),
              IoErrorKind::Other);
    EXPECT_EQ(classify_io_error(std::make_error_code(std::future_errc::broken_promise)),
              IoErrorKind::Other);
}

TEST(Platform, ErrorTextIsTheSystemDescriptionOnOneLine) {
    std::string text = error_text(std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(text, "No such file or directory");
    // On this platform asio's access_denied is EACCES in the system category, hence the same
    // wording.
    EXPECT_EQ(error_text(boost::asio::error::make_error_code(boost::asio::error::access_denied)),
              "Permission denied");
}

}  // namespace
}  // namespace kalvero_pxe::platform
