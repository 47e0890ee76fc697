# The third-party libraries of the Windows build, as tools/build-windows
# leaves them in VORN_WINDOWS_DEPS: static libraries built from Debian's
# source packages, and header-only use of Debian's fmt, spdlog and
# nlohmann-json headers. The targets carry the names the Linux build's
# packages give them, so the rest of the build is the same for both.
if(NOT VORN_WINDOWS_DEPS)
  message(FATAL_ERROR "The Windows build is made by tools/build-windows, which sets VORN_WINDOWS_DEPS")
endif()
set(VORN_HEADER_ONLY ${VORN_WINDOWS_DEPS}/include/header-only)

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VORN_HEADER_ONLY}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(spdlog::spdlog INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog PROPERTIES INTERFACE_LINK_LIBRARIES fmt::fmt)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VORN_HEADER_ONLY})

find_package(CURL CONFIG REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)

# Wide-character Win32 calls throughout; the windows.h macros min and max
# would break std::min and std::max in every file that sees them.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 WINVER=0x0A00)
# Windows' own SHA-256 (CNG); the shell, COM and window calls of the platform layer.
set(VORN_SYSTEM_LIBRARIES bcrypt)
set(VORN_PLATFORM_LIBRARIES shell32 ole32 uuid user32)
