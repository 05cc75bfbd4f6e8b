# The allowed-IPs trie is header-only; this target carries its dependencies.
add_library(orvane_allowed_ips INTERFACE)
target_link_libraries(orvane_allowed_ips INTERFACE orvane_base)

orvane_add_test(orvane_allowed_ips SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/allowed_ips_test.cpp
  DEPS Threads::Threads
)
orvane_add_benchmark(allowed_ips_benchmark
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/allowed_ips_benchmark.cpp
  DEPS orvane_allowed_ips
)
