# The common layer: local time and the table of Windows zone names.
hostedby_add_gtest(common_tests hostedby_common common/clock_test.cpp)
