# Every dependency comes from Debian packages (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CLI11 REQUIRED)
find_package(CURL REQUIRED)
# The fibers' stack switch (fcontext).
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS context)
find_package(OpenSSL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
# Metrics: prometheus-cpp's registry and pull exposer, and the CivetWeb server the
# exposer runs on (its request hook answers the health and readiness paths).
find_package(prometheus-cpp CONFIG REQUIRED)
find_package(civetweb CONFIG REQUIRED)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
# sd_notify and sd_watchdog_enabled: readiness and watchdog pings under systemd.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# The kernel's submission and completion rings, for the fiber loop's waits.
pkg_check_modules(LIBURING REQUIRED IMPORTED_TARGET liburing)
find_program(FENNICK_PROTOC protoc REQUIRED)
find_program(FENNICK_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
if(FENNICK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(FENNICK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
