// Under AddressSanitizer the window tests run Mesa's plain software renderer
// with full stack walks, so that the one known leak inside the driver can be
// told apart by its caller (see tests/lsan.supp). Launchers started by the
// tests inherit the same settings through the environment.

#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VORN_ASAN 1
#endif

#ifdef VORN_ASAN

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

// The same entries as tests/lsan.supp, for this process itself.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:ImGui_ImplOpenGL3_RenderDrawData\nleak:glfwCreateWindow\n";
}

namespace {

const bool ENVIRONMENT_READY = [] {
    setenv("GALLIUM_DRIVER", "softpipe", 0);
    setenv("DRAW_USE_LLVM", "0", 0);
    setenv("ASAN_OPTIONS", "fast_unwind_on_malloc=0", 0);
    setenv("LSAN_OPTIONS", "suppressions=" VORN_TEST_SOURCE_DIR "/tests/lsan.supp:print_suppressions=0", 0);
    return true;
}();

}  // namespace

#endif
