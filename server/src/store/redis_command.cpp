/*
 * Hands the arguments to hiredis as parallel arrays of pointers and lengths, then copies the
 * encoded bytes onto the end of the caller's string and frees hiredis's buffer.
 */
#include "store/redis_command.h"

#include <hiredis/hiredis.h>

#include <new>

namespace kalvero_server {

void append_redis_command(std::string& out, const RedisCommand& command) {
    if (command.empty()) return;
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    argv.reserve(command.size());
    lengths.reserve(command.size());
    for (const auto& argument : command) {
        argv.push_back(argument.data());
        lengths.push_back(argument.size());
    }
    char* encoded = nullptr;
    int length = redisFormatCommandArgv(&encoded, static_cast<int>(argv.size()), argv.data(),
                                        lengths.data());
    // A negative length means hiredis produced no buffer, so there is nothing to free here.
    if (length < 0) throw std::bad_alloc();
    out.append(encoded, static_cast<std::size_t>(length));
    redisFreeCommand(encoded);
}

}  // namespace kalvero_server
