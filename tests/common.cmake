# The common layer: local time and the table of Windows zone names, and the
# pieces a console is written in.
hostedby_add_gtest(common_tests hostedby_common common/clock_test.cpp common/text_test.cpp)
