// kalvero-server: the meeting point of the product's desktop peers.

#include "base/environment.h"
#include "base/fatal.h"
#include "runtime.h"
#include "start_server.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    kalvero_server::prepare_process();
    auto workers = kalvero_server::worker_count(kalvero_server::process_environment());
    if (!workers) {
        kalvero_server::write_fatal_message(workers.error());
        return kalvero_server::exit_status_fatal;
    }
    std::vector<std::string> args(argv, argv + argc);
    return kalvero_server::run_runtime(*workers, [args = std::move(args)](kalvero_server::Runtime& runtime) {
        return kalvero_server::start_server(args, runtime);
    });
}
