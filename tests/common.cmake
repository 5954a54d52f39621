# The common layer: local time and the table of Windows zone names, and the
# terminal-safe form of remote text.
hostedby_add_gtest(common_tests hostedby_common common/clock_test.cpp common/text_test.cpp)
# The socket layer against loopback peers that the tests start and stop
# themselves.
hostedby_add_gtest(net_tests hostedby_common common/net_test.cpp)
# The terminal-safe form's fuzz target, replaying its seed corpus.
hostedby_add_gtest(text_corpus_tests hostedby_common
  corpus/replay_test.cpp
  "${PROJECT_SOURCE_DIR}/fuzz/common/text_fuzz.cpp")
target_compile_definitions(text_corpus_tests PRIVATE HOSTEDBY_FUZZ_CORPUS="text")
target_include_directories(text_corpus_tests PRIVATE "${PROJECT_SOURCE_DIR}/fuzz")
