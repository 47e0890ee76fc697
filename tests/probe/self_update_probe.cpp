// Runs the launcher's update check against a site named on the command line,
// so that tests can watch a whole check, hand-over included, from outside.
//
//   self_update_probe SITE_BASE CA_FILE [TIMEOUT_MS [DOWNLOAD_TIMEOUT_MS [MAX_DOWNLOAD_BYTES]]]
//
// Exit code 0: the check handed over and ended the process; PROBE_RETURNED:
// the check returned.
#include "core/log.h"
#include "core/self_update.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr int PROBE_RETURNED = 3;
constexpr int PROBE_USAGE = 2;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 6) {
        std::fprintf(stderr, "usage: %s SITE_BASE CA_FILE [TIMEOUT_MS [DOWNLOAD_TIMEOUT_MS [MAX_DOWNLOAD_BYTES]]]\n",
                     argv[0]);
        return PROBE_USAGE;
    }
    std::ifstream ca(argv[2], std::ios::binary);
    std::stringstream pem;
    pem << ca.rdbuf();
    vorn::Site site{argv[1], pem.str()};

    vorn::SelfUpdateOptions options;
    if (argc >= 4) options.client.timeout = std::chrono::milliseconds(std::stoll(argv[3]));
    if (argc >= 5) options.download_timeout = std::chrono::milliseconds(std::stoll(argv[4]));
    if (argc >= 6) options.max_download_bytes = std::stoull(argv[5]);

    vorn::log::Settings settings;
    settings.color = false;
    settings.filter = *vorn::log::parse_filter("launcher=debug");
    if (auto installed = vorn::log::init(settings); !installed) {
        std::fprintf(stderr, "cannot install logging: %s\n", installed.error().full().c_str());
        return PROBE_USAGE;
    }

    vorn::check_for_update(site, options);
    std::fflush(stdout);
    return PROBE_RETURNED;
}
