# Sets velm_sim_httplib to the cpp-httplib target: its CMake package where one is installed (vcpkg),
# else the Debian package through pkg-config. Included by velm-sim and by the tests that drive it.
find_package(httplib CONFIG QUIET)
if(TARGET httplib::httplib)
  set(velm_sim_httplib httplib::httplib)
else()
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  set(velm_sim_httplib PkgConfig::HTTPLIB)
endif()
