// Reading a small file whole with plain system calls, keeping the errno of
// the step that failed so callers can word the open and read failures apart.
#pragma once

#include <boost/system/result.hpp>

#include <string>

namespace kalvero_server {

struct FileFailure {
    bool at_open;  // false: the file opened but reading it failed
    int errnum;
};

// A directory counts as a file that cannot be opened (EISDIR).
boost::system::result<std::string, FileFailure> read_whole_file(const std::string& path);

}  // namespace kalvero_server
