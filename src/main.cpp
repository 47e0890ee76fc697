#include "core/log.h"

#include <cstdio>

int main() {
    if (auto installed = vorn::log::init(vorn::log::settings_from_env()); !installed) {
        std::fprintf(stderr, "cannot install logging: %s\n", installed.error().full().c_str());
        return 101;
    }
    return 0;
}
